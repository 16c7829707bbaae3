// Text conversion between UTF-16 (the panel SDK's text), wide text and UTF-8.
//
// Inside the service wide text is std::wstring. Where wchar_t is 32 bits it holds code points:
// surrogate pairs are joined when text comes in from the SDK and split when it goes out. A lone
// surrogate is carried through unchanged so that the conversion to UTF-8 can reject it.
#pragma once
#include <filesystem>
#include <string>

namespace util {

// Zero-terminated UTF-16 text from the SDK to wide text; null gives an empty text.
std::wstring wide_from_utf16(const char16_t* text);
std::wstring wide_from_utf16(const std::u16string& text);

// Wide text to UTF-16 for the SDK.
std::u16string utf16_from_wide(const std::wstring& text);

// Wide text to UTF-8; throws std::runtime_error (a utfcpp exception) on text that is not valid.
std::string utf8_from_wide(const std::wstring& text);

// Wide text to UTF-8 that never fails: each unit that is no character (a lone surrogate, a value
// beyond U+10FFFF) becomes U+FFFD. replaced, when given, tells whether any did.
std::string utf8_from_wide_replacing(const std::wstring& text, bool* replaced = nullptr);

// UTF-8 for one line of the log of a text from outside (a path, a library's words): a control
// character, a line end among them, becomes '?', so that no such text can forge a line, and what
// is no character is shown replaced rather than dropping the line.
std::string printable(const std::wstring& text);
std::string printable(const std::string& utf8);

// UTF-8 to wide text; throws on invalid UTF-8.
std::wstring wide_from_utf8(const std::string& text);

// File paths as wide text. The standard library converts wide paths through the "C" locale on
// Linux, which fails on any non-ASCII letter; these go through UTF-8 on every platform instead.
// Both throw on text that is not valid.
std::filesystem::path path_from_wide(const std::wstring& text);
std::wstring wide_from_path(const std::filesystem::path& path);

}  // namespace util
