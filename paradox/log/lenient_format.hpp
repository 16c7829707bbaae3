// printf-style formatting for log entries whose arguments the C library refuses to format.
#pragma once
#include <cstdarg>
#include <string>

namespace paradox {

// Formats as vsnprintf does, except that wide text ("%ls", "%lc") that has no narrow form, such
// as a lone surrogate in a status text from the panel SDK, is written as UTF-8 with U+FFFD for
// each bad unit instead of failing the whole message. args is left untouched (a copy is used).
std::string format_leniently(const char* format, va_list args);

}  // namespace paradox
