// The SDK host's restart delay.
#include "paradox/panel/restart_delay.hpp"

#include <algorithm>

namespace paradox {

void RestartDelay::ended(Clock::time_point now) {
    // A host that ran at least the quiet time before ending resets the delay to the first pace; a
    // shorter run keeps the grown delay.
    if (started_at_ && now - *started_at_ >= paces_.quiet) delay_ = paces_.first;
    started_at_.reset();
    wait(now);
}

void RestartDelay::start_afresh() {
    // The latest wait's start: a wait of 8 s ending at t=20 began at t=12, so restarting from the
    // first delay of 1 s makes the next start t=13.
    const Clock::time_point waited_from = next_start_ - last_wait_;
    const bool waiting = last_wait_ > Clock::duration::zero();
    delay_ = paces_.first;
    if (waiting) wait(waited_from);
}

void RestartDelay::wait(Clock::time_point now) {
    last_wait_ = delay_;
    next_start_ = now + delay_;
    // Doubling capped at the longest pace: 1, 2, 4, … 32 s, then 60 s.
    delay_ = std::min<Clock::duration>(delay_ * 2, paces_.longest);
}

}  // namespace paradox
