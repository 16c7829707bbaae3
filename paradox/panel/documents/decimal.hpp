// Decimal numbers in SDK documents, read the way a C string-to-int conversion reads them: leading
// white space skipped, an optional sign, digits up to the first other character.
#pragma once
#include <cstdint>
#include <string>

namespace paradox {

// Throws std::invalid_argument("invalid stoi argument") when no digit follows, and
// std::out_of_range("stoi argument out of range") beyond the signed 32-bit range. The texts are
// our own, so the log reads the same whichever standard library the service was built with.
int32_t decimal_int(const std::wstring& text);

}  // namespace paradox
