// System strings on Linux: our own allocation with the Windows layout (byte length, text, zero).
#include "paradox/platform/system_string.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "src/text.hpp"

namespace platform {

SystemString::SystemString(const std::wstring& text) {
    std::u16string utf16 = util::utf16_from_wide(text);
    auto byte_length = static_cast<uint32_t>(utf16.size() * sizeof(char16_t));
    // Length word, the text, then a terminating zero unit.
    auto* block =
        static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + byte_length + sizeof(char16_t)));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, &byte_length, sizeof byte_length);
    text_ = reinterpret_cast<sdk_char*>(block + sizeof(uint32_t));
    std::memcpy(text_, utf16.data(), byte_length);
    text_[utf16.size()] = u'\0';
}

SystemString::~SystemString() {
    std::free(reinterpret_cast<unsigned char*>(text_) - sizeof(uint32_t));
}

uint32_t system_string_byte_length(const sdk_char* text) {
    uint32_t length = 0;
    std::memcpy(&length, reinterpret_cast<const unsigned char*>(text) - sizeof(uint32_t),
                sizeof length);
    return length;
}

}  // namespace platform
