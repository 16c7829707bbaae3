// System strings: how a document is handed to the panel SDK (text with its byte length before it).
#pragma once
#include <string>

#include "sdk_api/paradox_api.h"

namespace platform {

// Owns one system string for the length of one SDK call.
class SystemString {
  public:
    explicit SystemString(const std::wstring& text);
    ~SystemString();
    SystemString(const SystemString&) = delete;
    SystemString& operator=(const SystemString&) = delete;
    sdk_char* get() const { return text_; }

  private:
    sdk_char* text_;
};

// The byte length stored before a system string's text (what SysStringByteLen reports).
uint32_t system_string_byte_length(const sdk_char* text);

}  // namespace platform
