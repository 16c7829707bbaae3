// The files' paths, until the program sets them beside itself.
#include "paradox/config/file_paths.hpp"

namespace paradox {

std::wstring log_path = L"alvorin.log";
std::wstring settings_path = L"connection.ini";

}  // namespace paradox
