// The program's own path from the module file name, and where the panel SDK library may come
// from: beside the program, then the system folder. A bare name would also be searched for in the
// working directory and every PATH folder, where any user may plant a library that the service
// would then run as the local system account.
#include "paradox/platform/program.hpp"

#include <windows.h>

namespace platform {

namespace {

// Longer paths are cut by the system and used as they come back.
constexpr DWORD program_path_capacity = 4096;

constexpr const wchar_t* sdk_library_name = L"ParadoxAPI.dll";

std::filesystem::path system_folder() {
    wchar_t buffer[MAX_PATH];
    UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

std::wstring program_path() {
    std::wstring buffer(program_path_capacity, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), program_path_capacity);
    buffer.resize(length);
    return buffer;
}

std::filesystem::path sdk_host_program() {
    return std::filesystem::path(program_path()).parent_path() / L"alvorin-sdk-host.exe";
}

std::vector<std::filesystem::path> panel_sdk_library_candidates() {
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path program(program_path());
    if (program.has_parent_path()) candidates.push_back(program.parent_path() / sdk_library_name);
    std::filesystem::path system = system_folder();
    if (!system.empty()) candidates.push_back(system / sdk_library_name);
    return candidates;
}

unsigned panel_sdk_dependency_search() {
    return LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
}

uintmax_t own_log_rotation_size() {
    // Windows has no logrotate: the service keeps its log to a few files of this size.
    return 10 * 1024 * 1024;
}

}  // namespace platform
