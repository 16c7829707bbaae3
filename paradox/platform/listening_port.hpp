// How the service's listening socket holds its port.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

// Set on the acceptor after it is opened and before it is bound. On Linux the port may be bound
// again at once after a restart, while old connections linger (SO_REUSEADDR). On Windows that
// option would let another program bind the same port and take the servers' connections, so
// the port is held exclusively instead (SO_EXCLUSIVEADDRUSE).
void hold_listening_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace platform
