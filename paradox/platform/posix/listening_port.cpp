// The listening port on Linux: reusable at once after a restart.
#include "paradox/platform/listening_port.hpp"

namespace platform {

void hold_listening_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

}  // namespace platform
