// The program's own path from the module file name, and where the panel SDK library may come
// from: beside the program, then the system folder. A bare name would also be searched for in the
// working directory and every PATH folder, where any user may plant a library that the service
// would then run as the local system account.
#include "paradox/platform/program.hpp"

#include <windows.h>

#include "src/pe_header.hpp"

namespace platform {

namespace {

// Longer paths are cut by the system and used as they come back.
constexpr DWORD program_path_capacity = 4096;

constexpr const wchar_t* sdk_library_name = L"ParadoxAPI.dll";

std::filesystem::path system_folder(UINT(WINAPI* get)(LPWSTR, UINT) = GetSystemDirectoryW) {
    wchar_t buffer[MAX_PATH];
    UINT length = get(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::filesystem::path(std::wstring(buffer, length));
}

// The host of this program's own kind, and the x86 host that the x64 package carries beside it
// for a 32-bit library.
constexpr const wchar_t* own_host_name = L"alvorin-sdk-host.exe";
constexpr const wchar_t* x86_host_name = L"alvorin-sdk-host-x86.exe";
#if defined(_WIN64)
constexpr uint16_t own_machine = util::pe_machine_x64;
#else
constexpr uint16_t own_machine = util::pe_machine_x86;
#endif

// Where a host may find the library: the candidates, and for the x64 program also the folder that
// a 32-bit host sees as its system folder.
std::vector<std::filesystem::path> libraries_any_host_may_load() {
    std::vector<std::filesystem::path> libraries = panel_sdk_library_candidates();
    std::filesystem::path wow64 = system_folder(GetSystemWow64DirectoryW);
    if (own_machine == util::pe_machine_x64 && !wow64.empty())
        libraries.push_back(wow64 / sdk_library_name);
    return libraries;
}

}  // namespace

std::wstring program_path() {
    std::wstring buffer(program_path_capacity, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), program_path_capacity);
    buffer.resize(length);
    return buffer;
}

std::filesystem::path sdk_host_program(std::string& unloadable) {
    const std::filesystem::path folder = std::filesystem::path(program_path()).parent_path();
    for (const std::filesystem::path& library : libraries_any_host_may_load()) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(library, error)) continue;
        const std::optional<uint16_t> machine = util::pe_machine(library);
        if (machine == own_machine) return folder / own_host_name;
        if (machine == util::pe_machine_x86) return folder / x86_host_name;
        unloadable = library.string() + " is built for " + util::pe_machine_name(machine);
        break;
    }
    return folder / own_host_name;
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
