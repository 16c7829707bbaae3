// Frames of the server link: header layout, building and cutting.
#include "paradox/server/frame.hpp"

#include <cstring>

#include "src/assertion.hpp"

namespace paradox {

namespace {

// Above this, an emptied buffer gives its memory back (it held a large frame).
constexpr std::size_t kept_capacity = 4096;

}  // namespace

void put_u32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* in) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

void write_frame_header(uint8_t* out, uint8_t command, uint32_t count) {
    out[0] = frame_signature_1;
    out[1] = frame_signature_2;
    put_u32(out + 2, count);
    out[6] = command;
}

SharedFrame make_frame(uint8_t command, const void* payload, std::size_t count) {
    // A payload that does not fit the 32-bit length field would corrupt the stream.
    ALVORIN_ASSERT(count <= UINT32_MAX);
    return make_frame_with(command, count, [&](uint8_t* out) {
        if (count != 0) std::memcpy(out, payload, count);
    });
}

SharedFrame make_frame(uint8_t command, std::string_view payload) {
    return make_frame(command, payload.data(), payload.size());
}

void FrameDecoder::feed(const uint8_t* bytes, std::size_t count) {
    drop_used();
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

std::optional<FrameView> FrameDecoder::next(uint32_t longest) {
    if (malformed_) return std::nullopt;
    if (buffered() >= frame_header_size) {
        const uint8_t* head = buffer_.data() + used_;
        const uint32_t length = get_u32(head + 2);
        if (head[0] != frame_signature_1 || head[1] != frame_signature_2 || length > longest) {
            malformed_ = true;
            return std::nullopt;
        }
        if (buffered() - frame_header_size >= length) {
            used_ += frame_header_size + length;
            return FrameView{head[6], head + frame_header_size, length};
        }
    }
    drop_used();
    return std::nullopt;
}

void FrameDecoder::drop_used() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
    if (buffer_.empty() && buffer_.capacity() > kept_capacity) buffer_.shrink_to_fit();
}

}  // namespace paradox
