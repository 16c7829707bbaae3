// A panel SDK library whose ConnectPanel takes as long as ALVORIN_TEST_CONNECT_DELAY_MS says
// (a negative value: it never returns) and then fails, so the tests can play a slow panel and a
// worker stuck for good inside the SDK. Each call prints "connecting" on standard output first.
// With ALVORIN_TEST_CONTROL_DELAY_MS set, the connection succeeds instead and every ControlArea
// takes that long: a panel kept busy by a server's commands.
#include "sdk_api/paradox_api.h"

#include <cstdio>
#include <cstdlib>

#include "tests/foundation/told_delay.hpp"

extern "C" {

PARADOX_API_EXPORT int32_t PARADOX_API_CALL ConnectPanel(uint32_t, sdk_char*, int32_t) {
    std::puts("connecting");
    std::fflush(stdout);
    testing_support::sleep_as_told("ALVORIN_TEST_CONNECT_DELAY_MS");
    return std::getenv("ALVORIN_TEST_CONTROL_DELAY_MS") ? 0 : -1;
}

PARADOX_API_EXPORT int32_t PARADOX_API_CALL ControlArea(uint32_t, sdk_char*) {
    testing_support::sleep_as_told("ALVORIN_TEST_CONTROL_DELAY_MS");
    return 0;
}

}  // extern "C"
