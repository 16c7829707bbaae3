// Counts of what the server side does, for a status view: read from any thread, written where the
// events happen.
#pragma once
#include <atomic>
#include <cstdint>

namespace paradox {

struct ServerCounters {
    // Connections waiting for their login, and connections logged in, right now.
    std::atomic<uint64_t> awaiting_login{0};
    std::atomic<uint64_t> logged_in{0};
    // Frames written to servers, and bytes queued for them and not yet written, over all
    // connections.
    std::atomic<uint64_t> frames_sent{0};
    std::atomic<uint64_t> output_bytes_queued{0};
    // Logins whose credential was compared and differed, and logins refused by the budgets without
    // a comparison.
    std::atomic<uint64_t> failed_logins{0};
    std::atomic<uint64_t> logins_refused_unchecked{0};
    // Connections refused or closed, by reason: too many waiting from one address, too many waiting
    // in all, over the output bound of one connection, over the output bound of the service.
    std::atomic<uint64_t> refused_address_full{0};
    std::atomic<uint64_t> refused_service_full{0};
    std::atomic<uint64_t> closed_connection_output{0};
    std::atomic<uint64_t> closed_service_output{0};
};

ServerCounters& server_counters();

}  // namespace paradox
