// Counts of the server side that the status listener shows: kept as plain atomics where the events
// happen, so that counting costs the I/O thread next to nothing and reading takes no lock.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace paradox {

// Why a login was refused without comparing its credential: the budget of failed logins was
// spent, or the payload was too short to hold a panel id.
enum class LoginRefusal : std::size_t { too_many_failed_logins, malformed, count };
// Why a connection was closed as soon as it was accepted.
enum class ConnectionRefusal : std::size_t {
    too_many_awaiting_from_address,
    too_many_awaiting_in_all,
    count
};
// Why a logged-in connection was closed by the service: output it did not read.
enum class OutputClosing : std::size_t { connection_output_bound, service_output_bound, count };

template <typename Reason>
using ReasonCounters = std::array<std::atomic<uint64_t>, static_cast<std::size_t>(Reason::count)>;

struct ServerFigures {
    // Connections waiting for their login, and connections logged in, right now.
    std::atomic<uint64_t> awaiting_login{0};
    std::atomic<uint64_t> logged_in{0};
    std::atomic<uint64_t> frames_sent{0};
    // Bytes of frames waiting to be written, summed over every connection.
    std::atomic<uint64_t> output_bytes_queued{0};
    // Logins whose credential was compared and did not match, and those that matched.
    std::atomic<uint64_t> failed_logins{0};
    std::atomic<uint64_t> accepted_logins{0};
    ReasonCounters<LoginRefusal> logins_refused{};
    ReasonCounters<ConnectionRefusal> connections_refused{};
    ReasonCounters<OutputClosing> connections_closed{};
};

extern ServerFigures server_figures;

// The reasons as the status shows them: short snake_case words.
const char* reason_name(LoginRefusal reason);
const char* reason_name(ConnectionRefusal reason);
const char* reason_name(OutputClosing reason);

void count_refusal(LoginRefusal reason);
void count_refusal(ConnectionRefusal reason);
void count_refusal(OutputClosing reason);

}  // namespace paradox
