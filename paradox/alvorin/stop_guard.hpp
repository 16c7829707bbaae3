// The stop's bound. A panel worker stuck inside the closed SDK library, or a library that never
// ends loading at start-up, would hold the stop for good; the guard keeps the service manager told
// that the stop is moving and, past the limit, names the step that is stuck so that the service
// can end itself.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace paradox {

class StopGuard {
  public:
    using Clock = std::chrono::steady_clock;
    // Called once, on the guard's thread, with the step that has not finished within the limit.
    using StuckHandler = std::function<void(const std::string& step)>;
    // How often the service manager hears that the stop is still moving (it asks for at least one
    // report a second).
    static constexpr std::chrono::milliseconds report_period{500};
    // Where the guard reads the time, and how long it waits between looks at it: tests pass a
    // clock they move by hand and a short wait instead of letting the limit pass.
    struct Timing {
        std::function<Clock::time_point()> now = &Clock::now;
        std::chrono::milliseconds report_period = StopGuard::report_period;
    };

    // The guard sleeps until start(), so that it can be made before any stop and bound one that
    // comes during start-up. Returns once its thread runs: on Windows a thread that begins while
    // another loads a library waits for that loading to end.
    StopGuard(std::chrono::milliseconds limit, StuckHandler on_stuck);
    StopGuard(std::chrono::milliseconds limit, StuckHandler on_stuck, Timing timing);
    // The sequence has ended: no more reports.
    ~StopGuard();
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

    // The stop has begun: reports from now on, and the limit counts from now. Later calls change
    // nothing. Any thread.
    void start();
    // The step that now runs, named in the log should it stick.
    void step(const std::string& name);

  private:
    void watch();

    const std::chrono::milliseconds limit_;
    const StuckHandler on_stuck_;
    const Timing timing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool watching_ = false;
    bool started_ = false;
    bool ended_ = false;
    Clock::time_point started_at_;
    std::string step_;
    std::thread watcher_;
};

}  // namespace paradox
