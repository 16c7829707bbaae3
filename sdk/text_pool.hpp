// Texts handed out to the caller, who never releases them: the last few per panel are kept, so
// a text stays valid long after the call while memory stays bounded.
#pragma once
#include <array>
#include <cstddef>
#include <string>

#include "paradox/sdk_api/paradox_api.h"

namespace paradox::sdk {

using SdkText = std::basic_string<sdk_char>;

class TextPool {
  public:
    static constexpr std::size_t capacity = 64;

    // Keeps the text in place of the oldest one and returns its zero-terminated characters.
    sdk_char* keep(SdkText text) {
        SdkText& slot = slots_[next_];
        next_ = (next_ + 1) % capacity;
        slot = std::move(text);
        return slot.data();
    }

  private:
    std::array<SdkText, capacity> slots_;
    std::size_t next_ = 0;
};

}  // namespace paradox::sdk
