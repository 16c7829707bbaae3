// The service's log: one time-stamped, flushed entry per call, from any thread.
#pragma once
#include <cstdint>
#include <string>

namespace paradox {

// Opens the log for appending; a log that cannot be opened drops every later line silently.
void open_log(const std::wstring& path);

// Rotates the log by size, where no system tool does it: once the file passes size bytes it
// becomes "<name>.1", older ones move up a number and at most keep are kept, and a new file is
// started. Rotation falls between entries, so none is lost or split. size 0: never (the default).
void rotate_log_at(uintmax_t size, int keep);

// Closes the log (tests; the service keeps it open until the process ends).
void close_log();

// printf-style; the format carries its own line end. Wide text is passed with "%ls".
// A message of 1024 bytes or more is cut to 1022 bytes and keeps its line end.
void log_line(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace paradox
