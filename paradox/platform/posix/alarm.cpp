// The alarm on Linux: a timerfd that the alarm's thread waits on beside an eventfd that ends it.
#include "paradox/platform/alarm.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace platform {

namespace {

class TimerAlarm : public Alarm {
  public:
    TimerAlarm(int timer, int stop, std::function<void()> ring)
        : timer_(timer), stop_(stop), ring_(std::move(ring)), thread_([this] { wait(); }) {}
    ~TimerAlarm() override {
        const uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(timer_);
        ::close(stop_);
    }

    void arm(std::chrono::milliseconds after) override {
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000);
        // A zero time would call the alarm off.
        when.it_value.tv_nsec = static_cast<long>(after.count() % 1000) * 1000000 + 1;
        ::timerfd_settime(timer_, 0, &when, nullptr);
    }
    void call_off() override {
        const itimerspec never{};
        ::timerfd_settime(timer_, 0, &never, nullptr);
    }

  private:
    void wait() {
        pollfd waited[2] = {{timer_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (::poll(waited, 2, -1) < 0) continue;
            if (waited[1].revents != 0) return;
            uint64_t rings = 0;
            // Called off or armed again after it woke this thread: nothing to read, no ring.
            if (::read(timer_, &rings, sizeof rings) == sizeof rings && rings > 0) ring_();
        }
    }

    const int timer_;
    const int stop_;
    const std::function<void()> ring_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Alarm> make_alarm(std::function<void()> ring) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) return nullptr;
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        ::close(timer);
        return nullptr;
    }
    return std::make_unique<TimerAlarm>(timer, stop, std::move(ring));
}

}  // namespace platform
