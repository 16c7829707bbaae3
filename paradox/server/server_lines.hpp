// The server side's log lines that clients can cause at will (connections that never log in,
// failed logins, failed I/O): each kind writes the first line of a period and sums up the rest, so
// that a flood cannot fill the log.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

#include "paradox/log/log_summary.hpp"

namespace paradox {

// The steps of the server side's I/O whose failures are logged.
enum class IoStep { accept, read, write };

struct ServerLines {
    SummarisedLine destroyed_without_login;
    SummarisedLine refused_over_cap;
    SummarisedLine failed_logins;
    SummarisedLine unchecked_logins;
    SummarisedLine malformed_logins;
    // In the order of IoStep.
    SummarisedLine failed_io[3];
};
extern ServerLines server_lines;

// How often the lines are summed up (tests shorten it).
void set_log_summary_period(std::chrono::milliseconds period);

// Says why a step failed: the first failure of each step in a period with its reason, the rest
// counted and summed up, since a flood of resets, or an accept that keeps failing for want of
// descriptors, must not fill the log. A cancellation is the service's own close or stop: no line.
void log_failure(boost::asio::io_context& io, const boost::system::error_code& ec, IoStep step,
                 const std::string& peer = {});

}  // namespace paradox
