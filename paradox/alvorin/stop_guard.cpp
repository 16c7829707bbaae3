// The stop's bound: check points while it runs, the stuck step named past the limit.
#include "paradox/alvorin/stop_guard.hpp"

#include <algorithm>

#include "paradox/platform/service_manager.hpp"

namespace paradox {

StopGuard::StopGuard(std::chrono::milliseconds limit, StuckHandler on_stuck)
    : StopGuard(limit, std::move(on_stuck), Timing{}) {}

StopGuard::StopGuard(std::chrono::milliseconds limit, StuckHandler on_stuck, Timing timing)
    : limit_(limit),
      on_stuck_(std::move(on_stuck)),
      timing_(std::move(timing)),
      watcher_([this] { watch(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return watching_; });
}

StopGuard::~StopGuard() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void StopGuard::start() {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        started_at_ = timing_.now();
    }
    changed_.notify_all();
}

void StopGuard::step(const std::string& name) {
    std::lock_guard lock(mutex_);
    step_ = name;
}

// Each report's wait hint reaches the limit, past which the service ends itself anyway: it covers
// whatever step runs, and the next report comes long before it runs out.
void StopGuard::watch() {
    std::unique_lock lock(mutex_);
    watching_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return started_ || ended_; });
    while (!changed_.wait_for(lock, timing_.report_period, [this] { return ended_; })) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_at_ + limit_ -
                                                                          timing_.now());
        if (left.count() <= 0) {
            std::string stuck = step_;
            lock.unlock();
            on_stuck_(stuck);
            return;
        }
        platform::report_stop_progress(std::max(left, std::chrono::milliseconds(1000)));
    }
}

}  // namespace paradox
