// The service's log: one time-stamped, flushed entry per call, from any thread.
#pragma once
#include <string>

namespace paradox {

// Opens the log for appending; a log that cannot be opened drops every later line silently.
void open_log(const std::wstring& path);

// Closes the log (tests; the service keeps it open until the process ends).
void close_log();

// printf-style; the format carries its own line end. Wide text is passed with "%ls".
// A message of 1024 bytes or more is cut to 1022 bytes and keeps its line end.
void log_line(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace paradox
