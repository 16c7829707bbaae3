// When an SDK host may start again: 1 s after it ended or failed to start, doubling at each end or
// failed start up to a minute. The delay starts afresh only when a host that ran quietly for ten
// minutes ends, so a host that cannot start at all is not retried every second, however long the
// one before it ran.
#pragma once
#include <chrono>
#include <optional>

namespace paradox {

class RestartDelay {
  public:
    using Clock = std::chrono::steady_clock;
    struct Paces {
        Clock::duration first = std::chrono::seconds(1);
        Clock::duration longest = std::chrono::minutes(1);
        Clock::duration quiet = std::chrono::minutes(10);
    };
    explicit RestartDelay(Paces paces) : paces_(paces), delay_(paces.first) {}

    // A host started and greeted.
    void started(Clock::time_point now) { started_at_ = now; }
    // The host that started ended; or a host could not be started, or did not greet.
    void ended(Clock::time_point now);
    void failed_start(Clock::time_point now) { wait(now); }
    // The fault that grew the delay has gone elsewhere: the latest wait becomes the first delay,
    // and the delay grows from there again.
    void start_afresh();

    bool may_start(Clock::time_point now) const { return now >= next_start_; }
    Clock::time_point next_start() const { return next_start_; }
    // The wait that the latest end or failed start called for.
    Clock::duration last_wait() const { return last_wait_; }

  private:
    void wait(Clock::time_point now);

    Paces paces_;
    Clock::duration delay_;
    Clock::duration last_wait_{};
    Clock::time_point next_start_{};
    std::optional<Clock::time_point> started_at_;
};

}  // namespace paradox
