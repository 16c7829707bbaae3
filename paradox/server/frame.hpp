// Frames of the server link: a 7-byte header (0x0D 0x25, payload length, command) and the payload.
// Building them and cutting them out of a byte stream, free of sockets, so that both ends of the
// link and the fuzzer share one reading of the wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace paradox {

enum Command : uint8_t {
    login_command = 1,
    login_accepted = 2,
    tree_request = 3,
    object_tree = 4,
    state_update = 5,
    control_command = 6,
    trouble_text = 7,
    status_text = 255,
};

constexpr std::size_t frame_header_size = 7;
constexpr uint8_t frame_signature_1 = 0x0D;
constexpr uint8_t frame_signature_2 = 0x25;
// Longest payload accepted from a server; anything longer is refused before it is buffered.
constexpr uint32_t max_received_payload = 64 * 1024;
// Longest payload accepted before the login, whose only frame may be a login, so that strangers
// cannot make the service hold large unfinished frames.
constexpr uint32_t max_login_payload = 4 * 1024;

// A whole frame on its way out. Immutable once built, so one broadcast shares it among all the
// connections it reaches.
using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;

// Writes the header for a payload of `count` bytes and command into out[0..6].
void write_frame_header(uint8_t* out, uint8_t command, uint32_t count);
SharedFrame make_frame(uint8_t command, const void* payload, std::size_t count);
SharedFrame make_frame(uint8_t command, std::string_view payload);
// Builds a frame whose payload `fill` writes into the `count` bytes after the header.
template <typename Fill>
SharedFrame make_frame_with(uint8_t command, std::size_t count, Fill&& fill) {
    auto data = std::make_shared<std::vector<uint8_t>>(frame_header_size + count);
    write_frame_header(data->data(), command, static_cast<uint32_t>(count));
    fill(data->data() + frame_header_size);
    return data;
}

// One frame cut out of a stream. The payload lies in the decoder's buffer: valid until the decoder
// is next fed or asked.
struct FrameView {
    uint8_t command = 0;
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
};

// Cuts whole frames out of received bytes, however the stream was split or joined. Bytes that do
// not start with the signature, or a length over what the caller accepts, leave no way to find the
// next frame: the decoder is then malformed for good. It keeps at most one unfinished frame, and
// gives back the memory of a large one once it is handled.
class FrameDecoder {
  public:
    void feed(const uint8_t* bytes, std::size_t count);
    // The next whole frame whose payload is at most `longest` bytes; nothing until more bytes
    // arrive, and nothing once malformed. The bound is checked on the header, before the payload
    // is buffered, and may change from one frame to the next (a login lifts it).
    std::optional<FrameView> next(uint32_t longest = UINT32_MAX);
    bool malformed() const { return malformed_; }
    // Bytes received and not yet cut into frames.
    std::size_t buffered() const { return buffer_.size() - used_; }

  private:
    // Drops the frames already handed out, keeping the unfinished one.
    void drop_used();

    std::vector<uint8_t> buffer_;
    std::size_t used_ = 0;
    bool malformed_ = false;
};

// Little-endian 32-bit reads and writes of the wire.
void put_u32(uint8_t* out, uint32_t value);
uint32_t get_u32(const uint8_t* in);

}  // namespace paradox
