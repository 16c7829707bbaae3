// The server side of the service's wire protocol: building and cutting frames.
#include "tools/client/protocol.hpp"

#include <cstring>

#include "src/base64.hpp"

namespace client {

namespace {

uint32_t get_u32(const uint8_t* in) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> build_frame(uint8_t command, std::string_view payload) {
    std::vector<uint8_t> frame{0x0D, 0x25};
    append_u32(frame, static_cast<uint32_t>(payload.size()));
    frame.push_back(command);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<uint8_t> build_login(uint32_t panel_id, const std::string& login,
                                 const std::string& password) {
    std::vector<uint8_t> id;
    append_u32(id, panel_id);
    std::string payload(id.begin(), id.end());
    payload += util::base64_encode(login + "@" + password);
    return build_frame(login_command, payload);
}

std::string control_text(int type, bool on, uint32_t panel_id, int number) {
    return std::to_string(type) + ":" + (on ? "1" : "0") + ":" + std::to_string(panel_id) + ":" +
           std::to_string(number);
}

void FrameParser::feed(const uint8_t* bytes, std::size_t count) {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

std::optional<Frame> FrameParser::next() {
    if (buffered() < header_size) return std::nullopt;
    const uint8_t* head = buffer_.data() + start_;
    if (head[0] != 0x0D || head[1] != 0x25) throw ProtocolError("bad frame signature");
    uint32_t length = get_u32(head + 2);
    if (buffered() < header_size + length) return std::nullopt;
    Frame frame{head[6], std::vector<uint8_t>(head + header_size, head + header_size + length)};
    start_ += header_size + length;
    // Compact now and then, so a long-lived parser does not keep every byte it has seen.
    if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return frame;
}

}  // namespace client
