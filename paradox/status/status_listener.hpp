// The optional status listener: a small HTTP/1.1 server on status_address:status_port that
// answers GET /metrics (Prometheus) and GET /status (JSON), on the service's I/O context.
#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace paradox {

// Bounds on what a client of the status may hold: the request head, the connections open at
// once, the time from its accept to its whole request head, and the time its answer may take.
// A connection that arrives at the bound closes the oldest one still without its whole request,
// so that clients which send nothing cannot shut out one that asks.
constexpr std::size_t max_status_head = 8 * 1024;
constexpr std::size_t max_status_connections = 16;
extern std::chrono::milliseconds status_head_deadline;
extern std::chrono::milliseconds status_answer_deadline;

// Binds address:port on io and starts accepting; the sockets go with io. Throws
// boost::system::system_error naming the failed step ("address", "open", "set_option", "bind",
// "listen"). Any thread; io may be running.
void start_status_listener(boost::asio::io_context& io, const std::string& address, uint16_t port);

}  // namespace paradox
