// Commands from the servers, waiting for the panel worker.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace paradox {

class ConnectionLines;

// One control command as a server sent it.
struct ControlCommand {
    int32_t type = 0;      // 1 area, 4 PGM output; others are dropped
    int32_t number = 0;    // area or output number
    int32_t panel_id = 0;  // as received
    bool on = false;       // arm, or switch on
    // When it was queued, on the panel worker's clock; a command that waited too long is not run.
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

// Commands waiting for the panel worker, first in, first out: the I/O thread pushes, the worker
// takes. Every command the service holds waits here until the worker runs it, so the bound per
// panel counts them all. The mutex is private, so no caller can hold it while it runs a command:
// a slow panel never holds up the I/O thread's pushes.
class ControlQueue {
  public:
    using Clock = std::chrono::steady_clock;
    // Whether commands for a panel id go ahead (its panel answers in time); called under the
    // queue's mutex, so it may only read.
    using PanelFilter = std::function<bool(int32_t panel_id)>;

    // Stamps the command with `now` (the panel worker's clock), appends it and wakes the worker; a
    // command beyond its panel's bound is dropped and reported.
    void push(ControlCommand command, Clock::time_point now);
    // The oldest command for a panel that goes ahead, else the oldest of all (every panel goes
    // ahead without a filter); the caller executes it after the mutex is released.
    std::optional<ControlCommand> take(const PanelFilter& goes_ahead = {});
    // Every waiting command, oldest first, of the panels `of` picks (all without it); the others
    // stay.
    std::vector<ControlCommand> take_all(const PanelFilter& of = {});

    // Sleeps for at most `longest` of real time, or until a push, a wake or a stop. `asleep` is
    // true only while it sleeps with nothing to do, so a watchdog, or a test that moved the
    // worker's clock, can tell a waiting worker from a busy or stuck one.
    void wait(Clock::duration longest, std::atomic<bool>& asleep);
    // Ends the current wait, or the next one at once: a change (a stop, a lost link) that the
    // worker must look at.
    void wake();

  private:
    struct Waiting {
        uint64_t order;  // arrival, across panels
        ControlCommand command;
    };
    bool has_work() const;

    // Per panel id, oldest first: the bound is a size, and a pick looks at one front per panel.
    std::map<int32_t, std::deque<Waiting>> by_panel_;
    uint64_t arrivals_ = 0;
    bool woken_ = false;
    mutable std::mutex mutex_;
    std::condition_variable signal_;
};

// The one queue between the servers and the panel worker.
extern ControlQueue control_queue;

// Queues a server's command, stamped with the panel worker's clock.
void queue_command(const ControlCommand& command);

// Counts a command dropped for reason (a fixed text) and logs the count of such drops at most
// once a second (of the panel worker's clock) per panel, reason and server; the server's lines
// (none for a command no server sent) bound them further, so a flood of commands cannot flood the
// log.
void report_dropped_command(const ControlCommand& command, const char* reason);
// Logs the drops counted since the last line once their second is over (called each pass).
void flush_dropped_commands();

// Drops the waiting commands of the panels `of` picks, each reported as dropped for reason: their
// servers were logged out (a reload removed the panel or changed its credentials), and a command
// must not outlive the login it came with.
void drop_waiting_commands(const ControlQueue::PanelFilter& of, const char* reason);

}  // namespace paradox
