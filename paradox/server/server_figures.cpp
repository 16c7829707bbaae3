// The server side's counts and the names of their reasons.
#include "paradox/server/server_figures.hpp"

namespace paradox {

ServerFigures server_figures;

namespace {

// In the order of the enumerations.
constexpr std::array<const char*, static_cast<std::size_t>(LoginRefusal::count)>
    login_refusal_names{"too_many_failed_logins"};
constexpr std::array<const char*, static_cast<std::size_t>(ConnectionRefusal::count)>
    connection_refusal_names{"too_many_awaiting_login"};

}  // namespace

const char* reason_name(LoginRefusal reason) {
    return login_refusal_names[static_cast<std::size_t>(reason)];
}

const char* reason_name(ConnectionRefusal reason) {
    return connection_refusal_names[static_cast<std::size_t>(reason)];
}

void count_refusal(LoginRefusal reason) {
    ++server_figures.logins_refused[static_cast<std::size_t>(reason)];
}

void count_refusal(ConnectionRefusal reason) {
    ++server_figures.connections_refused[static_cast<std::size_t>(reason)];
}

}  // namespace paradox
