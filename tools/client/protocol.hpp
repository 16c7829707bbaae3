// The server side of the service's wire protocol: building and cutting frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/server/frame.hpp"

namespace client {

// The command codes and header layout are the service's own, so both ends cannot drift apart.
using Command = paradox::Command;
using enum paradox::Command;
constexpr std::size_t header_size = paradox::frame_header_size;

struct Frame {
    uint8_t command = 0;
    std::vector<uint8_t> payload;

    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// The byte stream does not start with a frame signature.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<uint8_t> build_frame(uint8_t command, std::string_view payload);
// Login frame: panel id, then Base64 of "login@password".
std::vector<uint8_t> build_login(uint32_t panel_id, const std::string& login,
                                 const std::string& password);
// Control text "type:on:panel:number"; type 1 is an area, 4 a PGM output.
std::string control_text(int type, bool on, uint32_t panel_id, int number);

// Cuts whole frames out of received bytes, however they were split or joined.
class FrameParser {
  public:
    void feed(const uint8_t* bytes, std::size_t count);
    // The next whole frame, or nothing until more bytes arrive; throws ProtocolError.
    std::optional<Frame> next();
    std::size_t buffered() const { return buffer_.size() - start_; }

  private:
    std::vector<uint8_t> buffer_;
    std::size_t start_ = 0;
};

}  // namespace client
