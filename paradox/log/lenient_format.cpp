// Walks the format one conversion at a time, so that each argument is taken with its own type
// and only the wide ones are converted by hand; every other conversion is left to snprintf.
#include "paradox/log/lenient_format.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

#include "src/text.hpp"

namespace paradox {

namespace {

// va_list wrapped so that it can be handed on by reference on every platform.
struct Arguments {
    va_list list;
};

// One conversion: its directive text for snprintf, its length modifier and its conversion letter.
struct Conversion {
    std::string directive = "%";
    std::string length;
    char letter = '\0';
};

bool is_one_of(char letter, const char* letters) {
    return letter != '\0' && std::strchr(letters, letter) != nullptr;
}

Conversion read_conversion(const char*& at, Arguments& args) {
    Conversion conversion;
    auto take_while = [&](const char* set) {
        while (is_one_of(*at, set)) conversion.directive += *at++;
    };
    auto take_number = [&] {
        if (*at == '*') {
            ++at;
            conversion.directive += std::to_string(va_arg(args.list, int));
        }
        take_while("0123456789");
    };
    take_while("-+ #0");
    take_number();
    if (*at == '.') {
        conversion.directive += *at++;
        take_number();
    }
    while (is_one_of(*at, "hlLjzt")) conversion.length += *at++;
    if (*at != '\0') conversion.letter = *at++;
    return conversion;
}

template <typename Value>
void append_value(std::string& out, const Conversion& conversion, Value value) {
    const std::string directive = conversion.directive + conversion.length + conversion.letter;
    char piece[512];
    int size = std::snprintf(piece, sizeof piece, directive.c_str(), value);
    if (size > 0) out.append(piece, std::min<size_t>(static_cast<size_t>(size), sizeof piece - 1));
}

void append_signed(std::string& out, const Conversion& c, Arguments& args) {
    if (c.length == "l") return append_value(out, c, va_arg(args.list, long));
    if (c.length == "ll") return append_value(out, c, va_arg(args.list, long long));
    if (c.length == "j") return append_value(out, c, va_arg(args.list, intmax_t));
    if (c.length == "z") return append_value(out, c, va_arg(args.list, std::make_signed_t<size_t>));
    if (c.length == "t") return append_value(out, c, va_arg(args.list, ptrdiff_t));
    append_value(out, c, va_arg(args.list, int));
}

void append_unsigned(std::string& out, const Conversion& c, Arguments& args) {
    if (c.length == "l") return append_value(out, c, va_arg(args.list, unsigned long));
    if (c.length == "ll") return append_value(out, c, va_arg(args.list, unsigned long long));
    if (c.length == "j") return append_value(out, c, va_arg(args.list, uintmax_t));
    if (c.length == "z") return append_value(out, c, va_arg(args.list, size_t));
    if (c.length == "t")
        return append_value(out, c, va_arg(args.list, std::make_unsigned_t<ptrdiff_t>));
    append_value(out, c, va_arg(args.list, unsigned int));
}

// Wide text as UTF-8, formatted as narrow text with the same flags, width and precision.
void append_wide(std::string& out, Conversion c, const std::wstring& text) {
    c.length.clear();
    c.letter = 's';
    append_value(out, c, util::utf8_from_wide_replacing(text).c_str());
}

void append_text(std::string& out, const Conversion& c, Arguments& args) {
    if (c.length != "l") return append_value(out, c, va_arg(args.list, const char*));
    const wchar_t* text = va_arg(args.list, const wchar_t*);
    append_wide(out, c, text == nullptr ? L"(null)" : text);
}

void append_character(std::string& out, const Conversion& c, Arguments& args) {
    if (c.length != "l") return append_value(out, c, va_arg(args.list, int));
    // Where wint_t is narrower than int (Windows) it arrives promoted to int.
    using Passed = std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;
    append_wide(out, c, std::wstring(1, static_cast<wchar_t>(va_arg(args.list, Passed))));
}

void append_floating(std::string& out, const Conversion& c, Arguments& args) {
    if (c.length == "L") return append_value(out, c, va_arg(args.list, long double));
    append_value(out, c, va_arg(args.list, double));
}

void append_conversion(std::string& out, const Conversion& c, Arguments& args) {
    if (c.letter == '%') return void(out += '%');
    if (is_one_of(c.letter, "di")) return append_signed(out, c, args);
    if (is_one_of(c.letter, "uoxX")) return append_unsigned(out, c, args);
    if (c.letter == 's') return append_text(out, c, args);
    if (c.letter == 'c') return append_character(out, c, args);
    if (c.letter == 'p') return append_value(out, c, va_arg(args.list, void*));
    if (is_one_of(c.letter, "fFeEgGaA")) return append_floating(out, c, args);
    // "%n" stores nothing here: its pointer is taken and left alone.
    if (c.letter == 'n') return void(va_arg(args.list, void*));
    out += c.directive + c.length + c.letter;
}

}  // namespace

std::string format_leniently(const char* format, va_list args) {
    Arguments copy;
    va_copy(copy.list, args);
    std::string out;
    for (const char* at = format; *at != '\0';) {
        if (*at != '%') {
            out += *at++;
            continue;
        }
        ++at;
        append_conversion(out, read_conversion(at, copy), copy);
    }
    va_end(copy.list);
    return out;
}

}  // namespace paradox
