// Texts handed out to the caller, who never releases them: the last few per panel are kept, so
// a text stays valid long after the call while memory stays bounded. The newest is always kept;
// older ones only while all kept stay within a byte budget, so that a large list goes with the
// next call rather than after many.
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
    static constexpr std::size_t budget_units = 512 * 1024;

    // Keeps the text in place of the oldest one and returns its zero-terminated characters.
    sdk_char* keep(SdkString text) {
        const std::size_t newest = next_;
        next_ = (next_ + 1) % capacity;
        kept_units_ += text.size();
        kept_units_ -= slots_[newest].size();
        SdkString().swap(slots_[newest]);
        slots_[newest] = std::move(text);
        for (std::size_t oldest = next_; kept_units_ > budget_units && oldest != newest;
             oldest = (oldest + 1) % capacity) {
            kept_units_ -= slots_[oldest].size();
            SdkString().swap(slots_[oldest]);
        }
        return slots_[newest].data();
    }

  private:
    std::array<SdkString, capacity> slots_;
    std::size_t next_ = 0;
    std::size_t kept_units_ = 0;
};

}  // namespace paradox::sdk
