// Texts handed out to the caller, who never releases them: the last few per panel are kept, so
// a text stays valid long after the call while memory stays bounded.
#pragma once
#include <array>
#include <cstddef>
#include <string>

#include "sdk_api/paradox_api.h"
#include "sdk_api/sdk_text.hpp"

namespace paradox::sdk {

using sdk_text::SdkString;

class TextPool {
  public:
    static constexpr std::size_t capacity = 64;

    // Keeps the text in place of the oldest one and returns its zero-terminated characters.
    sdk_char* keep(SdkString text) {
        SdkString& slot = slots_[next_];
        next_ = (next_ + 1) % capacity;
        slot = std::move(text);
        return slot.data();
    }

  private:
    std::array<SdkString, capacity> slots_;
    std::size_t next_ = 0;
};

}  // namespace paradox::sdk
