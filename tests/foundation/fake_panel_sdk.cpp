// A panel SDK library that exports only some entry points, so the tests can check how the
// service treats present and missing ones.
#include "sdk_api/paradox_api.h"

#include <cstring>

namespace {

// The SDK's text units: char16_t, or wchar_t where the SDK is a Windows library.
sdk_char areas[] = {'<', 'A', 'r', 'e', 'a', 's', '/', '>', 0};
sdk_char monitoring[] = {'<', 'M', 'o', 'n', 'i', 't', 'o', 'r', 'i', 'n', 'g', '/', '>', 0};

}  // namespace

extern "C" {

// Always fails, with a result the caller must see.
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ConnectPanel(uint32_t, sdk_char*, int32_t) {
    return -5;
}

// Hands out its text with a failing result, which the caller does not look at for lists.
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ReadAllAreas(uint32_t, sdk_char** text) {
    *text = areas;
    return -1;
}

// Hands out a text with a failing result, which the caller must not use.
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ReadMonitoring(uint32_t, sdk_char** text) {
    *text = monitoring;
    return -2;
}

// Answers with the byte length stored before the document, to show it came as a system string.
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ControlArea(uint32_t, sdk_char* document) {
    uint32_t length = 0;
    std::memcpy(&length, reinterpret_cast<const unsigned char*>(document) - sizeof length,
                sizeof length);
    return static_cast<int32_t>(length);
}

}  // extern "C"
