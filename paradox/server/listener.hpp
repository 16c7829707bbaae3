// The TCP listener for servers and its I/O thread.
#pragma once

namespace paradox {

// Opens the acceptor on local_port (IPv4, local_address or any address, address reuse) and starts
// the I/O thread. Throws boost::system::system_error naming the failed step ("address", "open",
// "set_option", "bind", "listen").
void start_listener();
// Stops the I/O thread and closes the acceptor; safe to call when start_listener failed.
void stop_listener();

}  // namespace paradox
