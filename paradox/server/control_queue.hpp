// Commands from the servers, waiting for the panel worker.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace paradox {

class ConnectionLines;

// One control command as a server sent it.
struct ControlCommand {
    int32_t type = 0;      // 1 area, 4 PGM output; others are dropped
    int32_t number = 0;    // area or output number
    int32_t panel_id = 0;  // as received
    bool on = false;       // arm, or switch on
    // When queue_command took it; a command that waited too long is not run.
    std::chrono::steady_clock::time_point queued_at{};
    // The bounded lines of the server that sent it, for the lines its execution writes; none for
    // commands that no server sent.
    std::shared_ptr<ConnectionLines> lines{};
};

// A server's control text "type:action:panel:number", read as the C library's scanning function
// reads "%d:%d:%d:%d" (numbers it does not get to stay 0, characters after the reading stops are
// ignored). No command when not even the type is there, or when a number that is read lies
// outside the signed 32-bit range, where that function's result is undefined.
struct ControlText {
    std::optional<ControlCommand> command;
    bool out_of_range = false;
};
ControlText parse_control_text(std::string_view text);

// At most this many commands wait per panel; a server that sends faster than the panel obeys
// loses the surplus instead of filling memory with commands that would run minutes late.
constexpr size_t commands_per_panel = 64;

// First in, first out; the I/O thread appends, the panel worker takes from the front.
extern std::deque<ControlCommand> control_queue;
extern std::mutex control_queue_mutex;
// Signalled on every append, so an idle panel worker wakes at once instead of polling.
extern std::condition_variable control_queue_signal;

// Stamps and appends under the mutex and wakes the panel worker; a command beyond the panel's
// bound is dropped and reported.
void queue_command(const ControlCommand& command);

// Removes the oldest command; the caller executes it after the mutex is released, so a slow
// panel never holds up the I/O thread's appends.
std::optional<ControlCommand> take_command();

// Counts a command dropped for reason (a fixed text) and logs the count of such drops at most
// once a second per panel and reason, so a flood of commands cannot flood the log.
void report_dropped_command(int32_t panel_id, const char* reason);
// Logs the drops counted since the last line once their second is over (called each pass).
void flush_dropped_commands();

}  // namespace paradox
