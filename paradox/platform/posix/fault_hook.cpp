// The last word on Linux: a handler for the signals of a fault, which speaks, puts the default
// action back and raises the signal again, so that the process ends by it as before.
#include "paradox/platform/fault_hook.hpp"

#include <signal.h>

#include <initializer_list>

namespace platform {

namespace {

LastWord last_word_given = nullptr;

void on_fault_signal(int signal_number) {
    if (last_word_given != nullptr) last_word_given();
    // The handler was reset on entry; the signal, blocked until the handler returns, then ends
    // the process (a fault of an instruction also comes again when it is retried).
    ::raise(signal_number);
}

}  // namespace

void on_fault(LastWord last_word) {
    last_word_given = last_word;
    struct sigaction action {};
    action.sa_handler = on_fault_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(signal_number, &action, nullptr);
}

}  // namespace platform
