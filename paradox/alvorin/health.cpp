// The status line and the watchdog pings. A thread stuck for good (the panel worker inside the
// closed SDK library, or the I/O thread) stops its progress counter; the pings then stop, and the
// service manager restarts the service once its watchdog interval has passed.
#include "paradox/alvorin/health.hpp"

#include <algorithm>

#include "paradox/alvorin/service.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/event_log.hpp"
#include "paradox/platform/service_manager.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/server/connection_registry.hpp"

namespace paradox {

namespace {

// The status line changes at most this often.
constexpr auto activity_period = std::chrono::seconds(1);
// The longest wait between checks when neither pings nor a status line are due.
constexpr auto longest_check_period = std::chrono::hours(1);

std::string counted(size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

size_t connected_panels() {
    return static_cast<size_t>(
        std::count_if(connection_list.begin(), connection_list.end(),
                      [](const auto& entry) { return entry.connected.load(); }));
}

size_t logged_in_servers() {
    return select_connections([](const KestrumConnection& c) { return c.authorized(); }).size();
}

}  // namespace

std::string activity_text(size_t connected_panels, size_t panels, size_t logged_in_servers) {
    return std::to_string(connected_panels) + " of " + counted(panels, "panel") + " connected, " +
           counted(logged_in_servers, "server") + " logged in";
}

// Checks come only as often as a ping or the status line may be due: an idle service sleeps.
HealthReport::HealthReport(bool watch_threads)
    : watch_threads_(watch_threads),
      ping_spacing_(platform::watchdog_interval() / 4),
      check_period_(longest_check_period) {
    if (ping_spacing_.count() != 0)
        check_period_ = std::min<Clock::duration>(ping_spacing_, check_period_);
    if (watch_threads_) check_period_ = std::min<Clock::duration>(activity_period, check_period_);
    if (watch_threads && platform::watches_itself()) {
        own_watchdog_.emplace(service_limits.watchdog, Clock::now());
    }
}

HealthReport::Clock::time_point HealthReport::check(Clock::time_point now) {
    ping_if_alive(now);
    if (watch_threads_) {
        update_activity(now);
        check_own_watchdog(now);
        note_link_changes(now);
    }
    return now + check_period_;
}

// Where no service manager watches the threads, a stuck one ends the service, so that its
// recovery actions restart it.
void HealthReport::check_own_watchdog(Clock::time_point now) {
    if (!own_watchdog_) return;
    const char* stalled = own_watchdog_->stalled(
        progress.panel_worker, progress.panel_worker_waiting, progress.io_thread, now);
    if (stalled == nullptr) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(service_limits.watchdog);
    log_line("Watchdog: the %s has made no progress for %lld s\n", stalled,
             static_cast<long long>(seconds.count()));
    platform::write_event(platform::ServiceEvent::watchdog_fired,
                          {stalled, std::to_string(seconds.count())});
    end_for_fault(std::string("the watchdog found the ") + stalled + " stuck",
                  fault_codes::watchdog);
}

void HealthReport::note_link_changes(Clock::time_point now) {
    for (size_t index = 0; index < connection_list.size(); ++index) {
        std::optional<bool> back =
            link_events_.update(index, connection_list[index].connected, now);
        if (!back) continue;
        platform::write_event(*back ? platform::ServiceEvent::panel_link_back
                                    : platform::ServiceEvent::panel_link_lost,
                              {std::to_string(connection_list[index].panel_id)});
    }
}

// Pings often enough that a late one never lets the interval pass, and only while both threads
// have moved since the last ping.
void HealthReport::ping_if_alive(Clock::time_point now) {
    if (ping_spacing_.count() == 0 || now - last_ping_ < ping_spacing_) return;
    if (watch_threads_ && !threads_progressed()) return;
    last_ping_ = now;
    platform::report_alive();
}

// A panel worker asleep until its next due time is waiting, not stuck.
bool HealthReport::threads_progressed() {
    uint64_t worker = progress.panel_worker;
    uint64_t io = progress.io_thread;
    bool worker_moved = worker != seen_worker_ || progress.panel_worker_waiting;
    if (!worker_moved || io == seen_io_) return false;
    seen_worker_ = worker;
    seen_io_ = io;
    return true;
}

void HealthReport::update_activity(Clock::time_point now) {
    if (now - last_activity_check_ < activity_period) return;
    last_activity_check_ = now;
    std::string text =
        activity_text(connected_panels(), connection_list.size(), logged_in_servers());
    if (text == activity_) return;
    activity_ = text;
    platform::report_activity(text);
}

}  // namespace paradox
