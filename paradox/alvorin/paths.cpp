// Paths beside the program file; both separators count, so Windows paths cut the same way.
#include "paradox/alvorin/paths.hpp"

namespace paradox {

std::wstring path_beside_program(const std::wstring& program_path, const std::wstring& file_name) {
    size_t separator = program_path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return file_name;
    return program_path.substr(0, separator + 1) + file_name;
}

}  // namespace paradox
