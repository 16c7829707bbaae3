// The service's own watchdog and the panel links' event log entries.
#include "paradox/alvorin/watchdog.hpp"

namespace paradox {

ProgressWatch::ProgressWatch(std::chrono::milliseconds limit, Clock::time_point now)
    : limit_(limit), panel_worker_{0, now}, io_thread_{0, now} {}

const char* ProgressWatch::stalled(uint64_t panel_worker, bool worker_waiting, uint64_t io_thread,
                                   Clock::time_point now) {
    if (worker_waiting) panel_worker_ = {panel_worker, now};
    if (stuck(panel_worker_, panel_worker, now)) return "panel worker";
    if (stuck(io_thread_, io_thread, now)) return "I/O thread";
    return nullptr;
}

bool ProgressWatch::stuck(Watched& thread, uint64_t counter, Clock::time_point now) const {
    if (counter != thread.seen) {
        thread.seen = counter;
        thread.moved = now;
        return false;
    }
    return now - thread.moved >= limit_;
}

std::optional<bool> LinkEvents::update(uint32_t panel_id, bool connected, Clock::time_point now) {
    Panel& panel = panels_[panel_id];
    Written state = connected ? Written::up : Written::down;
    if (panel.written == Written::nothing) {
        if (connected) panel.written = Written::up;
        return std::nullopt;
    }
    if (state == panel.written) return std::nullopt;
    if (panel.at && now - *panel.at < spacing) return std::nullopt;
    panel.written = state;
    panel.at = now;
    return connected;
}

}  // namespace paradox
