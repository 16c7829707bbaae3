// The watchdog pings and the schedule of the checks. A thread stuck for good (the panel worker
// inside the closed SDK library, or the I/O thread) stops its progress counter; the pings then
// stop, and the service manager restarts the service once its watchdog interval has passed.
#include "paradox/alvorin/health.hpp"

#include <algorithm>

#include "paradox/alvorin/service.hpp"
#include "paradox/platform/service_manager.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/server/server_figures.hpp"

namespace paradox {

namespace {

// The longest wait between checks when neither pings nor a status line are due.
constexpr auto longest_check_period = std::chrono::hours(1);

}  // namespace

// Checks come only as often as a ping or the status line may be due: an idle service sleeps.
HealthReport::HealthReport(bool watch_threads)
    : watch_threads_(watch_threads),
      own_watchdog_(watch_threads && platform::watches_itself()),
      ping_spacing_(platform::watchdog_interval() / 4),
      check_period_(longest_check_period),
      threads_(service_limits.watchdog, Clock::now()) {
    if (ping_spacing_.count() != 0)
        check_period_ = std::min<Clock::duration>(ping_spacing_, check_period_);
    if (watch_threads_)
        check_period_ = std::min<Clock::duration>(StatusLine::period, check_period_);
}

HealthReport::Clock::time_point HealthReport::check(Clock::time_point now) {
    if (watch_threads_) {
        threads_.look(progress.panel_worker, progress.panel_worker_waiting, progress.io_thread,
                      now);
    }
    ping_if_alive(now);
    if (watch_threads_) {
        status_line_.update(now);
        if (own_watchdog_) end_if_stalled(threads_, now);
        link_events_.write_changes(now);
        return_memory_after_busy_spell(busy_spell_, server_figures.frames_sent.load());
    }
    return now + check_period_;
}

// Pings often enough that a late one never lets the interval pass, and only while both threads
// have moved since the last ping.
void HealthReport::ping_if_alive(Clock::time_point now) {
    if (ping_spacing_.count() == 0 || now - last_ping_ < ping_spacing_) return;
    if (watch_threads_ && !threads_.both_moved_after(last_ping_)) return;
    last_ping_ = now;
    platform::report_alive();
}

}  // namespace paradox
