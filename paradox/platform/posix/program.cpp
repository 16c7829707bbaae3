// The program's own path from /proc/self/exe, and where the panel SDK library is looked for.
#include "paradox/platform/program.hpp"

#include <filesystem>
#include <system_error>

namespace platform {

std::wstring program_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return L"";
    return path.wstring();
}

std::vector<std::string> panel_sdk_library_candidates() {
    // The library beside the program first, then the dynamic linker's default search.
    std::vector<std::string> candidates;
    std::filesystem::path program(program_path());
    if (program.has_parent_path()) {
        candidates.push_back((program.parent_path() / "libParadoxAPI.so").string());
    }
    candidates.push_back("libParadoxAPI.so");
    return candidates;
}

}  // namespace platform
