// The server side's summed-up log lines and their periods.
#include "paradox/server/server_lines.hpp"

#include <boost/asio/error.hpp>

namespace paradox {

namespace {

// Connections that never logged in come and go at a stranger's will.
constexpr std::chrono::minutes unlogged_summary_period{1};
// Password guessing shows as failed logins; a few seconds apart is soon enough to notice it.
constexpr std::chrono::seconds login_summary_period{5};

}  // namespace

// The initialisers follow the member order of ServerLines: five lines, then the three failed_io
// lines in IoStep order. Each pairs a printf format, which takes the suppressed count and the
// period in seconds, with the period of its kind.
ServerLines server_lines{
    {"%zu more connections destroyed without a login in the last %lld s\n",
     unlogged_summary_period},
    {"%zu more connections refused in the last %lld s: too many have not logged in\n",
     unlogged_summary_period},
    {"%zu more failed logins in the last %lld s\n", login_summary_period},
    {"%zu more logins refused without comparison in the last %lld s: too many failed logins\n",
     login_summary_period},
    {"%zu more logins refused in the last %lld s: too short to hold a panel id\n",
     login_summary_period},
    {{"%zu more failed accepts in the last %lld s\n", unlogged_summary_period},
     {"%zu more failed reads in the last %lld s\n", unlogged_summary_period},
     {"%zu more failed writes in the last %lld s\n", unlogged_summary_period}},
};

// Sets one period for all eight lines, which replaces both the one-minute and the five-second
// defaults.
void set_log_summary_period(std::chrono::milliseconds period) {
    for (SummarisedLine* line : {&server_lines.destroyed_without_login,
                                 &server_lines.refused_over_cap, &server_lines.failed_logins,
                                 &server_lines.unchecked_logins, &server_lines.malformed_logins}) {
        line->set_period(period);
    }
    for (SummarisedLine& line : server_lines.failed_io) line.set_period(period);
}

void log_failure(boost::asio::io_context& io, const boost::system::error_code& ec, IoStep step,
                 const std::string& peer) {
    // A cancellation returns before its line is touched, so it is neither written nor counted in a
    // later summary.
    if (ec == boost::asio::error::operation_aborted) return;
    const std::string reason = ec.message();
    // The step's value picks the line, which relies on failed_io being in IoStep order; for
    // example, IoStep::write, value 2, uses the failed-writes line.
    SummarisedLine& line = server_lines.failed_io[static_cast<std::size_t>(step)];
    switch (step) {
        case IoStep::accept:
            // An accept has no peer yet, so its line leaves out the peer argument, which defaults
            // to empty.
            return line.write(io, "accept failed: %s\n", reason.c_str());
        case IoStep::read:
            return line.write(io, "read from %s failed: %s\n", peer.c_str(), reason.c_str());
        case IoStep::write:
            return line.write(io, "write to %s failed: %s\n", peer.c_str(), reason.c_str());
    }
}

}  // namespace paradox
