// Whether the threads that could hang for good (the panel worker inside the closed SDK library,
// the I/O thread) still move: the one place that decides it, for the pings to the service manager
// and for the service's own watchdog. Where no service manager watches (Windows), the own watchdog
// ends a service whose thread is stuck for good, so that its recovery actions restart it.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace paradox {

class ProgressWatch {
  public:
    using Clock = std::chrono::steady_clock;
    // limit: how long a thread may go without moving before it counts as stalled.
    ProgressWatch(std::chrono::milliseconds limit, Clock::time_point now);
    // Takes note of the threads' counters at `now`. A panel worker asleep until its next due time
    // (worker_waiting) is waiting, not stuck: it counts as moving.
    void look(uint64_t panel_worker, bool worker_waiting, uint64_t io_thread,
              Clock::time_point now);
    // Both threads were seen moving after `then`.
    bool both_moved_after(Clock::time_point then) const;
    // The name of a thread that has not moved for the limit, or null.
    const char* stalled(Clock::time_point now) const;

  private:
    struct Watched {
        uint64_t seen = 0;
        // When a look last found it moving; none before the first time.
        std::optional<Clock::time_point> moved;
    };
    static void note(Watched& thread, uint64_t counter, bool moving, Clock::time_point now);
    bool stuck(const Watched& thread, Clock::time_point now) const;

    std::chrono::milliseconds limit_;
    Clock::time_point since_;
    Watched panel_worker_;
    Watched io_thread_;
};

// The service's own watchdog: logs the stalled thread, writes the event and ends the service with
// the watchdog's code; returns when no thread is stalled.
void end_if_stalled(const ProgressWatch& threads, ProgressWatch::Clock::time_point now);

}  // namespace paradox
