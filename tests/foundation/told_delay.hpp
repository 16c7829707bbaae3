// The delay of the test libraries that play a slow or stuck panel SDK, told by an environment
// variable, since they are loaded by the service and take no other input.
#pragma once
#include <chrono>
#include <cstdlib>
#include <thread>

namespace testing_support {

// Sleeps as many milliseconds as the variable says; a negative value: for good. Nothing when the
// variable is not set.
inline void sleep_as_told(const char* variable) {
    const char* setting = std::getenv(variable);
    long delay = setting ? std::atol(setting) : 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay < 0 ? 1000 : delay));
    } while (delay < 0);
}

}  // namespace testing_support
