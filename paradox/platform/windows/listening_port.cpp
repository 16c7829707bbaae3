// The listening port on Windows: held exclusively, so no other program can bind it as well.
#include "paradox/platform/listening_port.hpp"

#include <winsock2.h>

namespace platform {

void hold_listening_port(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    using exclusive_address_use =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address_use(true), ec);
}

}  // namespace platform
