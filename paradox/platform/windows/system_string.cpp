// System strings on Windows: the platform's own, allocated and released by oleaut32.
#include "paradox/platform/system_string.hpp"

// windows.h first: oleauto.h relies on its declarations.
#include <windows.h>

#include <oleauto.h>

#include <new>

namespace platform {

SystemString::SystemString(const std::wstring& text)
    : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
    if (text_ == nullptr) throw std::bad_alloc();
}

SystemString::~SystemString() {
    SysFreeString(text_);
}

uint32_t system_string_byte_length(const sdk_char* text) {
    return SysStringByteLen(const_cast<BSTR>(text));
}

}  // namespace platform
