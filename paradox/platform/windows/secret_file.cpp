// Secret files on Windows: a file created under Program Files inherits read access for the Users
// group, so the service sets its own protected access list instead, the Windows form of 0600.
#include "paradox/platform/secret_file.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <memory>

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

}  // namespace platform
