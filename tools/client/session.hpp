// A blocking connection to the service with a deadline on every wait, as a server would hold it.
#pragma once
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/client/protocol.hpp"

namespace client {

using Clock = std::chrono::steady_clock;

// The connection could not be made or has ended; what() is a one-line reason.
struct SessionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Session {
  public:
    // Throws SessionError when the service refuses, cannot be reached or does not answer in time.
    void connect(const std::string& host, uint16_t port, Clock::time_point deadline);
    void send(const std::vector<uint8_t>& bytes);
    // The next frame, or nothing at the deadline. Throws SessionError when the service closes
    // the connection, ProtocolError when its bytes are not frames.
    std::optional<Frame> receive(Clock::time_point deadline);
    // Sends the login and waits for its answer; throws SessionError naming a refusal.
    void login(uint32_t panel_id, const std::string& user, const std::string& password,
               Clock::time_point deadline);
    void close();

  private:
    // Runs the I/O context until the started operation completes or the deadline passes; on
    // the deadline cancels it and gives false.
    bool finish_by(Clock::time_point deadline, const bool& done);
    // The next whole frame already received; throws ProtocolError on bytes that are no frame.
    std::optional<Frame> next_frame();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    paradox::FrameDecoder frames_;
    std::array<uint8_t, 65536> buffer_{};
};

// "the service answered "<text>"" for an error status text; empty for a link status text.
std::string refusal_of(const Frame& frame);

}  // namespace client
