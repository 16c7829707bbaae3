// The alarm on Windows: a thread-pool timer, whose callback runs on a pool thread.
#include "paradox/platform/alarm.hpp"

#include <windows.h>

namespace platform {

namespace {

class PoolAlarm : public Alarm {
  public:
    explicit PoolAlarm(std::function<void()> ring) : ring_(std::move(ring)) {}
    // Stops the timer, then waits for any callback already running and cancels queued ones (TRUE),
    // so ring_ never runs on a destroyed alarm.
    ~PoolAlarm() override {
        if (timer_ == nullptr) return;
        SetThreadpoolTimer(timer_, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer_, TRUE);
        CloseThreadpoolTimer(timer_);
    }
    // Must succeed before arm or call_off, which use timer_ unchecked; make_alarm makes sure of
    // this.
    bool open() {
        timer_ = CreateThreadpoolTimer(&PoolAlarm::on_timer, this, nullptr);
        return timer_ != nullptr;
    }

    void arm(std::chrono::milliseconds after) override {
        // A negative due time is relative, in units of 100 ns.
        ULARGE_INTEGER due;
        // Milliseconds times 10000 gives 100 ns units, negated so the time is relative: 50 ms
        // gives -500001, and 0 ms gives -1, which is still relative.
        due.QuadPart = static_cast<ULONGLONG>(-(static_cast<LONGLONG>(after.count()) * 10000 + 1));
        FILETIME when{due.LowPart, due.HighPart};
        // Period 0 rings once; arming again replaces the earlier due time.
        SetThreadpoolTimer(timer_, &when, 0, 0);
    }
    // A null due time stops the timer without waiting for a callback already running.
    void call_off() override { SetThreadpoolTimer(timer_, nullptr, 0, 0); }

  private:
    static void CALLBACK on_timer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
        static_cast<PoolAlarm*>(context)->ring_();
    }

    const std::function<void()> ring_;
    PTP_TIMER timer_ = nullptr;
};

}  // namespace

std::unique_ptr<Alarm> make_alarm(std::function<void()> ring) {
    auto alarm = std::make_unique<PoolAlarm>(std::move(ring));
    if (!alarm->open()) return nullptr;
    return alarm;
}

}  // namespace platform
