// What the service shows its manager while it runs, on one schedule: watchdog pings while the
// panel worker and the I/O thread both move, and, while they run, the status line, the service's
// own watchdog (where no manager watches), the panel links' event log entries, and the memory of a
// busy spell given back once it has calmed.
#pragma once
#include <chrono>

#include "paradox/alvorin/link_events.hpp"
#include "paradox/alvorin/status_line.hpp"
#include "paradox/alvorin/watchdog.hpp"
#include "paradox/server/memory_trim.hpp"

namespace paradox {

class HealthReport {
  public:
    using Clock = std::chrono::steady_clock;
    // watch_threads false: nothing runs that could hang (start-up gave up), so every check pings.
    explicit HealthReport(bool watch_threads);
    // Called on every pass of the service thread's wait; gives the time of the next check.
    Clock::time_point check(Clock::time_point now = Clock::now());

  private:
    void ping_if_alive(Clock::time_point now);

    bool watch_threads_;
    bool own_watchdog_;
    std::chrono::microseconds ping_spacing_;
    Clock::duration check_period_;
    Clock::time_point last_ping_{};
    ProgressWatch threads_;
    StatusLine status_line_;
    LinkEvents link_events_;
    BusySpell busy_spell_;
};

}  // namespace paradox
