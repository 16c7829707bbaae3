// Base-10 conversion of wide text with fixed error texts; ASCII white space and digits only, so
// the result does not depend on the process's locale.
#include "paradox/panel/documents/decimal.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace paradox {

namespace {

bool is_blank(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

bool is_digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

}  // namespace

int32_t decimal_int(const std::wstring& text) {
    size_t at = 0;
    while (at < text.size() && is_blank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
    if (at == text.size() || !is_digit(text[at]))
        throw std::invalid_argument("invalid stoi argument");
    // Magnitude up to 2^31, the largest a negative 32-bit value needs; longer runs are out of
    // range.
    constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        magnitude = std::min(magnitude * 10 + (text[at] - L'0'), limit + 1);
    }
    if (magnitude > (negative ? limit : limit - 1))
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace paradox
