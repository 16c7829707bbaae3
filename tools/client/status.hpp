// Reads the service's status listener (GET /status) and lays its JSON out as two short tables,
// panels and servers, for a person at a terminal.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/session.hpp"

namespace client {

// The body of GET /status. Throws SessionError when the listener cannot be reached, does not
// answer by the deadline, or answers with another status than 200.
std::string fetch_status(const std::string& host, uint16_t port, Clock::time_point deadline);

// A line on the process, the panels table, a blank line and the servers table. Throws
// std::runtime_error when the text is not the status's JSON.
std::vector<std::string> status_lines(const std::string& json);

}  // namespace client
