// Text crossing the panel SDK's boundary, to and from the service's wide text. Where wchar_t is
// 16 bits (Windows) sdk_char is wchar_t and the units pass unchanged; where it is 32 bits,
// surrogate pairs are joined on the way in and split on the way out.
#pragma once
#include <string>

#include "sdk_api/paradox_api.h"
#include "src/text.hpp"

namespace sdk_text {

using SdkString = std::basic_string<sdk_char>;

// Zero-terminated SDK text to wide text; null gives an empty text. (Templates only so that the
// branch for the other platform's unit type is never compiled.)
template <typename Unit = sdk_char>
std::wstring wide_from_sdk(const Unit* text) {
    if (text == nullptr) return {};
    if constexpr (sizeof(Unit) == sizeof(wchar_t)) {
        return std::wstring(text, text + std::char_traits<Unit>::length(text));
    } else {
        return util::wide_from_utf16(text);
    }
}

// Wide text to SDK text.
template <typename Unit = sdk_char>
std::basic_string<Unit> sdk_from_wide(const std::wstring& text) {
    if constexpr (sizeof(Unit) == sizeof(wchar_t)) {
        return std::basic_string<Unit>(text.begin(), text.end());
    } else {
        return util::utf16_from_wide(text);
    }
}

}  // namespace sdk_text
