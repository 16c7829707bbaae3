// The TCP listener for servers and its I/O thread.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace paradox {

// Starts the I/O thread alone, when it does not run yet: the SDK host's channel is read on it
// before anything listens.
void start_io_thread();
// Opens the acceptor on local_port (IPv4, local_address or any address, address reuse), starting
// the I/O thread unless it runs. Throws boost::system::system_error naming the failed step
// ("address", "open", "set_option", "bind", "listen"); the thread then stops if this call
// started it.
void start_listener();
// Opens the acceptor, holds its port as the platform does, binds and listens. Throws
// boost::system::system_error naming the failed step ("open", "set_option", "bind", "listen").
void listen_on(boost::asio::ip::tcp::acceptor& acceptor,
               const boost::asio::ip::tcp::endpoint& endpoint);
// The listener's I/O context, which other local listeners share so that the service keeps one
// I/O thread; null while its thread does not run. Their sockets go with it when it stops.
boost::asio::io_context* listener_context();
// Stops the I/O thread and closes the acceptor; safe to call when start_listener failed.
void stop_listener();

}  // namespace paradox
