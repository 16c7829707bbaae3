// Ports for the listeners that a benchmark starts, taken from below the kernel's range of
// ephemeral ports: a port from inside it, which bind(0) gives out, can be taken by one of the many
// outgoing connections between the pick and the listener's bind.
#pragma once
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace bench {

// The first port of the kernel's range for outgoing connections (ip_local_port_range).
inline int first_ephemeral_port() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    file >> low;
    return low;
}

// A port free on `address` now, from the lower half below the ephemeral range; never the same
// one twice in a process, so that listeners started side by side do not meet.
inline uint16_t port_below_ephemeral_range(const std::string& address = "127.0.0.1") {
    static std::mt19937 pick(std::random_device{}());
    static std::set<uint16_t> given;
    const int below = first_ephemeral_port();
    std::uniform_int_distribution<int> ports(std::max(1024, below / 2), std::max(1025, below - 1));
    boost::asio::io_context io;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(ports(pick));
        if (given.contains(port)) continue;
        boost::asio::ip::tcp::acceptor acceptor(io);
        boost::system::error_code error;
        acceptor.open(boost::asio::ip::tcp::v4(), error);
        if (!error) acceptor.bind({boost::asio::ip::make_address(address), port}, error);
        if (error) continue;
        given.insert(port);
        return port;
    }
    throw std::runtime_error("no free port below the ephemeral range (from " +
                             std::to_string(below) + ")");
}

}  // namespace bench
