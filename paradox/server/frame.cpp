// Frames of the server link: header layout and building.
#include "paradox/server/frame.hpp"

#include <cstring>

#include "src/assertion.hpp"

namespace paradox {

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

}  // namespace paradox
