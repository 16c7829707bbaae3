// A panel SDK library whose loading takes as long as ALVORIN_TEST_LOAD_DELAY_MS says (a negative
// value: it never ends), so that the tests can stop the service while the library still loads. It
// prints "loading" on standard output once its loading has begun. It exports no entry point.
#include <cstdio>

#include "tests/foundation/told_delay.hpp"

namespace {

struct SlowLoading {
    SlowLoading() {
        std::puts("loading");
        std::fflush(stdout);
        testing_support::sleep_as_told("ALVORIN_TEST_LOAD_DELAY_MS");
    }
};

const SlowLoading slow_loading;

}  // namespace
