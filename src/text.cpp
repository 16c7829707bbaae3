// Text conversion with utfcpp, which joins surrogate pairs and rejects invalid input.
#include "src/text.hpp"

#include <utf8.h>
#include <exception>
#include <iterator>
#include <string_view>

namespace util {

namespace {

// Leading (high) half of a UTF-16 surrogate pair; taking char32_t lets the same test serve 16-bit
// units and joined wide values.
bool is_high_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 code units to wide text: pairs joined where wchar_t is 32 bits, lone surrogates kept.
template <typename It>
std::wstring join_pairs(It begin, It end) {
    std::wstring out;
    // Each unit or joined pair yields one wide character, so the output never has more characters
    // than the input has units.
    out.reserve(static_cast<size_t>(std::distance(begin, end)));
    for (It it = begin; it != end; ++it) {
        // Casting through char16_t keeps unit within 0..0xFFFF whatever type the iterator yields.
        char32_t unit = static_cast<char16_t>(*it);
        if constexpr (sizeof(wchar_t) == 2) {
            out.push_back(static_cast<wchar_t>(unit));
        } else {
            It next = std::next(it);
            // A pair is joined only when the high unit is followed by a low one: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (is_high_surrogate(unit) && next != end &&
                is_low_surrogate(static_cast<char16_t>(*next))) {
                char32_t low = static_cast<char16_t>(*next);
                out.push_back(
                    static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                // Skips the low unit; the loop's increment then moves past the whole pair.
                it = next;
            } else {
                // A lone surrogate, or a high unit in last place, is kept as is, so a later
                // conversion to UTF-8 can reject it.
                out.push_back(static_cast<wchar_t>(unit));
            }
        }
    }
    return out;
}

bool is_character(char32_t c) {
    return c <= 0x10FFFF && !is_high_surrogate(c) && !is_low_surrogate(c);
}

}  // namespace

std::wstring wide_from_utf16(const char16_t* text) {
    if (text == nullptr) return {};
    // Read where it lies: a copy first would hold a large document twice more.
    const std::u16string_view units(text);
    return join_pairs(units.begin(), units.end());
}

std::wstring wide_from_utf16(const std::u16string& text) {
    return join_pairs(text.begin(), text.end());
}

std::u16string utf16_from_wide(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        // Only values beyond 16 bits are split, which never happens where wchar_t is 16 bits:
        // U+1F600 less 0x10000 is 0xF600, so D800 + 0x3D = D83D and DC00 + 0x200 = DE00. A lone
        // surrogate passes unchanged.
        if (c > 0xFFFF && c <= 0x10FFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string utf8_from_wide(const std::wstring& text) {
    std::string out;
    if constexpr (sizeof(wchar_t) == 2) {
        utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    } else {
        utf8::utf32to8(text.begin(), text.end(), std::back_inserter(out));
    }
    return out;
}

std::string utf8_from_wide_replacing(const std::wstring& text, bool* replaced) {
    std::string out;
    out.reserve(text.size());
    bool any = false;
    for (size_t at = 0; at < text.size(); ++at) {
        auto code = static_cast<char32_t>(text[at]);
        if constexpr (sizeof(wchar_t) == 2) code &= 0xFFFF;
        // Zero past the end is no low surrogate, so a high unit in last place is replaced rather
        // than joined.
        auto next = at + 1 < text.size() ? static_cast<char32_t>(text[at + 1]) : char32_t{0};
        // A pair left unjoined (always so where wchar_t is 16 bits) is one character.
        if (is_high_surrogate(code) && is_low_surrogate(next)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
            ++at;
        } else if (!is_character(code)) {
            // A lone 0xDFFF, for example, becomes U+FFFD, the three bytes EF BF BD in the output.
            code = 0xFFFD;
            any = true;
        }
        utf8::append(code, std::back_inserter(out));
    }
    if (replaced != nullptr) *replaced = any;
    return out;
}

std::string printable(const std::string& utf8) {
    std::string shown;
    // Invalid sequences become U+FFFD first; every byte of a multi-byte sequence is 0x80 or above,
    // so the byte-wise pass below touches only ASCII controls and never splits a character.
    utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(shown));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return shown;
}

std::string printable(const std::wstring& text) {
    return printable(utf8_from_wide_replacing(text));
}

std::wstring wide_from_utf8(const std::string& text) {
    std::wstring out;
    if constexpr (sizeof(wchar_t) == 2) {
        utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
    } else {
        utf8::utf8to32(text.begin(), text.end(), std::back_inserter(out));
    }
    return out;
}

std::filesystem::path path_from_wide(const std::wstring& text) {
    std::string utf8 = utf8_from_wide(text);
    // Building the path from std::u8string makes it read the bytes as UTF-8; utf8_from_wide throws
    // first on a lone surrogate.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::wstring wide_from_path(const std::filesystem::path& path) {
    std::u8string utf8 = path.u8string();
    return wide_from_utf8(std::string(utf8.begin(), utf8.end()));
}

}  // namespace util
