// The last word on Windows: an unhandled-exception filter that speaks and lets the exception go
// on, so that the process ends with its code as before.
#include "paradox/platform/fault_hook.hpp"

#include <windows.h>

namespace platform {

namespace {

LastWord last_word_given = nullptr;

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS*) {
    if (last_word_given != nullptr) last_word_given();
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void on_fault(LastWord last_word) {
    last_word_given = last_word;
    SetUnhandledExceptionFilter(on_unhandled_exception);
}

}  // namespace platform
