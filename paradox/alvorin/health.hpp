// What the service shows its manager while it runs: a status line of its panels and servers,
// watchdog pings while the panel worker and the I/O thread both make progress (or, where no
// manager watches, the service's own watchdog), and the panel links' event log entries.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "paradox/alvorin/watchdog.hpp"

namespace paradox {

// The status line: "2 of 3 panels connected, 4 servers logged in".
std::string activity_text(size_t connected_panels, size_t panels, size_t logged_in_servers);
// The status line as it is now.
std::string current_activity();

class HealthReport {
  public:
    using Clock = std::chrono::steady_clock;
    // watch_threads false: nothing runs that could hang (start-up gave up), so every check pings.
    explicit HealthReport(bool watch_threads);
    // Called on every pass of the service thread's wait; gives the time of the next check.
    Clock::time_point check(Clock::time_point now = Clock::now());

  private:
    void ping_if_alive(Clock::time_point now);
    void update_activity(Clock::time_point now);
    bool threads_progressed();
    void check_own_watchdog(Clock::time_point now);
    void note_link_changes(Clock::time_point now);

    bool watch_threads_;
    std::chrono::microseconds ping_spacing_;
    Clock::duration check_period_;
    Clock::time_point last_ping_{};
    Clock::time_point last_activity_check_{};
    uint64_t seen_worker_ = 0;
    uint64_t seen_io_ = 0;
    std::string activity_;
    std::optional<ProgressWatch> own_watchdog_;
    LinkEvents link_events_;
};

}  // namespace paradox
