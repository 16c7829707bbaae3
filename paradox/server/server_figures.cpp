// The server side's counts and the names of their reasons.
#include "paradox/server/server_figures.hpp"

namespace paradox {

// The one instance of every server count; its atomics start at zero and are shared by whichever
// threads call the counting functions below.
ServerFigures server_figures;

namespace {

// Sized by the enumeration's count member, so each name table has exactly one slot per reason; a
// table given fewer names than reasons would leave its last slots as null pointers.
template <typename Reason>
using ReasonNames = std::array<const char*, static_cast<std::size_t>(Reason::count)>;

// In the order of the enumerations.
constexpr ReasonNames<LoginRefusal> login_refusal_names{"too_many_failed_logins", "malformed"};
constexpr ReasonNames<ConnectionRefusal> connection_refusal_names{"too_many_awaiting_from_address",
                                                                  "too_many_awaiting_in_all"};
constexpr ReasonNames<OutputClosing> output_closing_names{"connection_output_bound",
                                                          "service_output_bound"};

}  // namespace

// Indexes by the enumerator's value, so only values below count are in range; for example,
// LoginRefusal::malformed, value 1, gives "malformed".
const char* reason_name(LoginRefusal reason) {
    return login_refusal_names[static_cast<std::size_t>(reason)];
}

const char* reason_name(ConnectionRefusal reason) {
    return connection_refusal_names[static_cast<std::size_t>(reason)];
}

const char* reason_name(OutputClosing reason) {
    return output_closing_names[static_cast<std::size_t>(reason)];
}

// Each increment is an atomic read-modify-write, so counts from several threads are not lost and
// need no lock.
void count_refusal(LoginRefusal reason) {
    ++server_figures.logins_refused[static_cast<std::size_t>(reason)];
}

void count_refusal(ConnectionRefusal reason) {
    ++server_figures.connections_refused[static_cast<std::size_t>(reason)];
}

void count_refusal(OutputClosing reason) {
    ++server_figures.connections_closed[static_cast<std::size_t>(reason)];
}

}  // namespace paradox
