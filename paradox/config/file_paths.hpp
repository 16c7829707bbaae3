// Where the service's files are: the settings file and the log beside the program. (The run state
// of the process is in paradox/run_state/.)
#pragma once
#include <string>

namespace paradox {

// Full paths of "alvorin.log" and "connection.ini" beside the program.
extern std::wstring log_path;
extern std::wstring settings_path;

}  // namespace paradox
