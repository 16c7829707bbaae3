// Assertion that stays in release builds: prints where it failed and ends the process.
#pragma once

namespace util {

[[noreturn]] void assertion_failed(const char* file, int line, const char* expression);

}  // namespace util

#define ALVORIN_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::util::assertion_failed(__FILE__, __LINE__, #expr))
