// Wall clock in microseconds.
#include "src/clock.hpp"

#include <chrono>

namespace util {

uint64_t utc_now_us() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace util
