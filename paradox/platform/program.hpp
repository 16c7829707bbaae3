// The running program's own file and the panel SDK library's candidate names.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Full path of the running program file (wide text).
std::wstring program_path();

// Library files to try for the panel SDK, in order.
std::vector<std::string> panel_sdk_library_candidates();

}  // namespace platform
