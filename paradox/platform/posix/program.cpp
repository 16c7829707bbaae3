// The program's own path from /proc/self/exe, where the panel SDK library is looked for, and the
// log left to logrotate.
#include "paradox/platform/program.hpp"

#include <filesystem>
#include <system_error>

#include "src/text.hpp"

namespace platform {

namespace {

std::filesystem::path program_file() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace

std::wstring program_path() {
    try {
        return util::wide_from_path(program_file());
    } catch (const std::exception&) {
        // A folder name that is not UTF-8 has no wide form: the files then lie in the working
        // directory, as for a program path without any folder.
        return L"";
    }
}

std::vector<std::filesystem::path> panel_sdk_library_candidates() {
    // The library beside the program first, then the dynamic linker's default search.
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path program = program_file();
    if (program.has_parent_path()) candidates.push_back(program.parent_path() / "libParadoxAPI.so");
    candidates.push_back("libParadoxAPI.so");
    return candidates;
}

std::filesystem::path sdk_host_program(std::string& /*unloadable*/) {
    return program_file().parent_path() / "alvorin-sdk-host";
}

unsigned panel_sdk_dependency_search() {
    return 0;
}

uintmax_t own_log_rotation_size() {
    // The package's logrotate rule rotates the log.
    return 0;
}

}  // namespace platform
