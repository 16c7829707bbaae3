// Secret files on Windows: a file created under Program Files inherits read access for the Users
// group, so the service sets its own protected access list instead, the Windows form of 0600.
#include "paradox/platform/secret_file.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

namespace platform {

namespace {

// Protected (P): nothing inherited from the folder. Full file access (FA) for the local system
// account (SY) and the Administrators group (BA) only.
constexpr const wchar_t* secret_file_access = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Everyone, Users, Authenticated Users, Interactive.
constexpr std::array<WELL_KNOWN_SID_TYPE, 4> user_groups{
    WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid, WinInteractiveSid};

bool is_user_group(PSID sid) {
    for (WELL_KNOWN_SID_TYPE group : user_groups) {
        if (IsWellKnownSid(sid, group)) return true;
    }
    return false;
}

// Whether an allow entry gives one of the user groups any of the access in mask.
bool grants_to_users(PACL list, ACCESS_MASK mask) {
    // A missing list (a null DACL) lets everyone in.
    if (list == nullptr) return true;
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(list, index, &entry)) continue;
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & mask) != 0 && is_user_group(&allowed->SidStart)) return true;
    }
    return false;
}

}  // namespace

// SetFileSecurityW takes the whole descriptor, its "protected" mark included. (Wine's
// SetNamedSecurityInfoW reports success on a file but leaves its access as it was.)
bool close_to_others(const std::filesystem::path& file) {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(secret_file_access, SDDL_REVISION_1,
                                                              &made, nullptr)) {
        return false;
    }
    std::unique_ptr<void, LocalFreer> descriptor(made);
    return SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, made) != FALSE;
}

namespace {

// Whether the file's access list gives one of the user groups any of the access in mask; false
// when the list cannot be read.
bool file_grants_to_users(const std::filesystem::path& file, ACCESS_MASK mask) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR got = nullptr;
    std::wstring name = file.wstring();
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &list, nullptr, &got) != ERROR_SUCCESS) {
        return false;
    }
    std::unique_ptr<void, LocalFreer> descriptor(got);
    return grants_to_users(list, mask);
}

}  // namespace

bool readable_by_users(const std::filesystem::path& file) {
    return file_grants_to_users(file, FILE_READ_DATA | GENERIC_READ | GENERIC_ALL);
}

bool writable_by_all(const std::filesystem::path& file) {
    return file_grants_to_users(
        file, FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC);
}

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string error_text(DWORD error) {
    return "error " + std::to_string(error);
}

Handle opened(HANDLE handle) {
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Why an opened file is not one of its own, or nothing.
std::optional<std::string> not_its_own(const BY_HANDLE_FILE_INFORMATION& seen) {
    if ((seen.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a link";
    if ((seen.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "it is not a file";
    if (seen.nNumberOfLinks != 1) return "it has another hard link";
    return std::nullopt;
}

// The file's access list with its "protected" mark, as SetFileSecurityW takes it back.
std::optional<std::vector<char>> access_list_of(const std::filesystem::path& file) {
    DWORD needed = 0;
    GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<char> descriptor(needed);
    if (needed == 0 || !GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                                         needed, &needed)) {
        return std::nullopt;
    }
    return descriptor;
}

std::filesystem::path replacement_beside(const std::filesystem::path& file) {
    std::random_device random;
    return file.wstring() + L".new-" + std::to_wstring(random());
}

bool write_whole(HANDLE file, const std::string& text) {
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size() && FlushFileBuffers(file);
}

}  // namespace

std::optional<std::string> read_secret_file(const std::filesystem::path& file, uintmax_t largest,
                                            std::string& fault) {
    Handle handle =
        opened(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION seen{};
    if (!handle || !GetFileInformationByHandle(handle.get(), &seen)) {
        fault = error_text(GetLastError());
        return std::nullopt;
    }
    const uintmax_t size = (uintmax_t{seen.nFileSizeHigh} << 32) | seen.nFileSizeLow;
    if (std::optional<std::string> why = not_its_own(seen)) {
        fault = *why;
        return std::nullopt;
    }
    if (size > largest) {
        fault = "it is larger than " + std::to_string(largest) + " bytes";
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(size), '\0');
    DWORD got = 0;
    if (!ReadFile(handle.get(), text.data(), static_cast<DWORD>(size), &got, nullptr)) {
        fault = error_text(GetLastError());
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

bool replace_secret_file(const std::filesystem::path& file, const std::string& text,
                         std::string& fault) {
    std::optional<std::vector<char>> access = access_list_of(file);
    if (!access) {
        fault = "can't read its access list: " + error_text(GetLastError());
        return false;
    }
    const std::filesystem::path made = replacement_beside(file);
    Handle handle = opened(CreateFileW(made.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        fault = "can't write beside it: " + error_text(GetLastError());
        return false;
    }
    // The old file's list before any byte is written: the new one may have inherited Users' read.
    const bool written =
        SetFileSecurityW(made.c_str(), DACL_SECURITY_INFORMATION, access->data()) &&
        write_whole(handle.get(), text);
    DWORD error = written ? 0 : GetLastError();
    handle.reset();
    if (written && MoveFileExW(made.c_str(), file.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    fault = error_text(written ? GetLastError() : error);
    DeleteFileW(made.c_str());
    return false;
}

}  // namespace platform
