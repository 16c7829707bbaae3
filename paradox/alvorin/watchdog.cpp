// Whether the watched threads move, and the service's own watchdog.
#include "paradox/alvorin/watchdog.hpp"

#include <string>

#include "paradox/alvorin/service.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/event_log.hpp"

namespace paradox {

ProgressWatch::ProgressWatch(std::chrono::milliseconds limit, Clock::time_point now)
    : limit_(limit), since_(now) {}

void ProgressWatch::look(uint64_t panel_worker, bool worker_waiting, uint64_t io_thread,
                         Clock::time_point now) {
    note(panel_worker_, panel_worker, worker_waiting, now);
    note(io_thread_, io_thread, false, now);
}

// A thread counts as moving when its counter differs from the last one seen, or when `moving` is
// set; e.g. with seen 7, a counter of 7 leaves `moved` alone and 8 sets it to now. A first counter
// of 0 matches the initial `seen`.
void ProgressWatch::note(Watched& thread, uint64_t counter, bool moving, Clock::time_point now) {
    if (counter == thread.seen && !moving) return;
    thread.seen = counter;
    thread.moved = now;
}

bool ProgressWatch::both_moved_after(Clock::time_point then) const {
    // A thread never seen moving has no `moved` and counts as not after.
    auto after = [then](const Watched& thread) { return thread.moved && *thread.moved > then; };
    return after(panel_worker_) && after(io_thread_);
}

// The panel worker is checked first, so it is the one named when both are stuck.
const char* ProgressWatch::stalled(Clock::time_point now) const {
    if (stuck(panel_worker_, now)) return "panel worker";
    if (stuck(io_thread_, now)) return "I/O thread";
    return nullptr;
}

bool ProgressWatch::stuck(const Watched& thread, Clock::time_point now) const {
    // Until a first move, the limit counts from construction; e.g. limit 120 s, moved at 10 s:
    // stuck from 130 s.
    return now - thread.moved.value_or(since_) >= limit_;
}

void end_if_stalled(const ProgressWatch& threads, ProgressWatch::Clock::time_point now) {
    const char* stalled = threads.stalled(now);
    if (stalled == nullptr) return;
    // Whole seconds, truncated down.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(service_limits.watchdog);
    log_line("Watchdog: the %s has made no progress for %lld s\n", stalled,
             static_cast<long long>(seconds.count()));
    platform::write_event(platform::ServiceEvent::watchdog_fired,
                          {stalled, std::to_string(seconds.count())});
    end_for_fault(std::string("the watchdog found the ") + stalled + " stuck",
                  fault_codes::watchdog);
}

}  // namespace paradox
