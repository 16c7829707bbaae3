// The program's own path from /proc/self/exe, and where the panel SDK library is looked for.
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

std::vector<std::string> panel_sdk_library_candidates() {
    // The library beside the program first, then the dynamic linker's default search.
    std::vector<std::string> candidates;
    std::filesystem::path program = program_file();
    if (program.has_parent_path()) {
        candidates.push_back((program.parent_path() / "libParadoxAPI.so").string());
    }
    candidates.push_back("libParadoxAPI.so");
    return candidates;
}

}  // namespace platform
