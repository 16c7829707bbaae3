// The system's event log, where administrators and monitoring tools look: a few entries of the
// service's life, under the source "Alvorin" in the Application log. The log file stays the full
// record; nothing is written on a platform without such a log.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Each event is one message of the program's message table; its number is the message's.
enum class ServiceEvent : uint16_t {
    started = 1,            // %1: the port served
    stopped = 2,            // %1: who asked
    stopped_for_fault = 3,  // %1: the reason, %2: the code in words
    settings_invalid = 4,   // %1: the fault, %2: the file
    sdk_not_loaded = 5,     // %1: the library's name
    listener_failed = 6,    // %1: the port (servers or status), %2: the reason
    watchdog_fired = 7,     // %1: the thread, %2: the seconds without progress
    panel_link_lost = 8,    // %1: the panel id
    panel_link_back = 9,    // %1: the panel id
    stop_stuck = 10,        // %1: the reason, naming the step
    sdk_host_ended = 11,    // %1: how it ended (exit code, signal or exception)
    panel_set_apart = 12,   // %1: the panel id, %2: why
};

// Writes one entry with its insertion texts (UTF-8), in message order.
void write_event(ServiceEvent event, const std::vector<std::string>& texts);

}  // namespace platform
