// A panel SDK library whose ConnectPanel takes as long as ALVORIN_TEST_CONNECT_DELAY_MS says
// (a negative value: it never returns) and then fails, so the tests can play a slow panel and a
// worker stuck for good inside the SDK. Each call prints "connecting" on standard output first.
#include "paradox/sdk_api/paradox_api.h"

#include <cstdio>

#include "tests/foundation/told_delay.hpp"

extern "C" {

PARADOX_API_EXPORT int32_t PARADOX_API_CALL ConnectPanel(uint32_t, sdk_char*, int32_t) {
    std::puts("connecting");
    std::fflush(stdout);
    testing_support::sleep_as_told("ALVORIN_TEST_CONNECT_DELAY_MS");
    return -1;
}

}  // extern "C"
