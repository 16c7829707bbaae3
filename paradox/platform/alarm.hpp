// A one-shot alarm that runs a function on a thread of its own. Arming it and calling it off are
// system calls that wake no thread, so a guard that must act only when something takes too long
// costs nothing while everything is quick.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class Alarm {
  public:
    virtual ~Alarm() = default;
    // Rings once, `after` from now, unless it is called off or armed again first.
    virtual void arm(std::chrono::milliseconds after) = 0;
    virtual void call_off() = 0;
};

// `ring` runs on the alarm's own thread. Null when the system gives no timer.
std::unique_ptr<Alarm> make_alarm(std::function<void()> ring);

}  // namespace platform
