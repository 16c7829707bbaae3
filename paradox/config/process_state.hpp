// Process-wide values shared by the service host and the panel session.
#pragma once
#include <atomic>
#include <string>

namespace paradox {

// Set once by the stop sequence; the panel worker ends when it sees it.
extern std::atomic<bool> stop_requested;
// Full paths of "alvorin.log" and "connection.ini" beside the program.
extern std::wstring log_path;
extern std::wstring settings_path;

}  // namespace paradox
