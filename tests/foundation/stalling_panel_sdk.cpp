// A panel SDK library whose ConnectPanel takes as long as ALVORIN_TEST_CONNECT_DELAY_MS says
// (a negative value: it never returns) and then fails, so the tests can play a slow panel and a
// worker stuck for good inside the SDK.
#include "paradox/sdk_api/paradox_api.h"

#include <chrono>
#include <cstdlib>
#include <thread>

extern "C" {

PARADOX_API_EXPORT int32_t PARADOX_API_CALL ConnectPanel(uint32_t, sdk_char*, int32_t) {
    const char* setting = std::getenv("ALVORIN_TEST_CONNECT_DELAY_MS");
    long delay = setting ? std::atol(setting) : 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay < 0 ? 1000 : delay));
    } while (delay < 0);
    return -1;
}

}  // extern "C"
