// A panel SDK library whose ConnectPanel takes as long as ALVORIN_TEST_CONNECT_DELAY_MS says
// (a negative value: it never returns) and then fails, so the tests can play a slow panel and a
// worker stuck for good inside the SDK. With ALVORIN_TEST_CONTROL_DELAY_MS set, the connection
// succeeds instead and every ControlArea takes that long: a panel kept busy by a server's commands.
#include "paradox/sdk_api/paradox_api.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

long setting_ms(const char* name) {
    const char* setting = std::getenv(name);
    return setting ? std::atol(setting) : 0;
}

}  // namespace

extern "C" {

PARADOX_API_EXPORT int32_t PARADOX_API_CALL ConnectPanel(uint32_t, sdk_char*, int32_t) {
    const long delay = setting_ms("ALVORIN_TEST_CONNECT_DELAY_MS");
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay < 0 ? 1000 : delay));
    } while (delay < 0);
    return std::getenv("ALVORIN_TEST_CONTROL_DELAY_MS") ? 0 : -1;
}

PARADOX_API_EXPORT int32_t PARADOX_API_CALL ControlArea(uint32_t, sdk_char*) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(setting_ms("ALVORIN_TEST_CONTROL_DELAY_MS")));
    return 0;
}

}  // extern "C"
