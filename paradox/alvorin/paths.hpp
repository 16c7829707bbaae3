// Where the service's files lie: beside the program file.
#pragma once
#include <string>

namespace paradox {

// The program path up to and including its last slash or backslash, followed by file_name;
// file_name alone when the program path holds neither.
std::wstring path_beside_program(const std::wstring& program_path, const std::wstring& file_name);

}  // namespace paradox
