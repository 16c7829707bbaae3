// The server side of the service's wire protocol: frames as a server reads and builds them. The
// frames are cut by the service's own decoder.
#pragma once
#include <cstddef>
#include <cstdint>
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

}  // namespace client
