// Wall clock in microseconds, for the trouble-poll interval and time stamps.
#pragma once
#include <cstdint>

namespace util {

// Current UTC time as microseconds since the epoch; only differences of two readings matter.
uint64_t utc_now_us();

}  // namespace util
