// Standard Base64 (RFC 4648 basic alphabet, padded, no line breaks).
#pragma once
#include <string>
#include <string_view>

namespace util {

std::string base64_encode(std::string_view bytes);

}  // namespace util
