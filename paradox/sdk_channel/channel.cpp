// Messages between the service and its SDK host.
#include "paradox/sdk_channel/channel.hpp"

#include <algorithm>
#include <cstddef>

namespace paradox::sdk_channel {

namespace {

constexpr std::size_t large_buffer = 1024 * 1024;

// Writes the value low byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(uint8_t* at, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<uint8_t>(value >> shift);
}

// The inverse of put_u32: the bytes 04 03 02 01 read back as 0x01020304.
uint32_t get_u32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The kinds run from 1 to 5 without gaps, so one range check covers them; 0 or 6 and above are
// refused.
bool known(Kind kind) {
    return kind >= Kind::hello && kind <= Kind::event_done;
}

// The entries run from 1 to entry_count (13) without gaps.
bool known(Entry entry) {
    return static_cast<uint8_t>(entry) >= 1 && static_cast<uint8_t>(entry) <= entry_count;
}

// Reads the body of one message of `length` bytes; nothing when it is not a message.
std::optional<Message> read_body(const uint8_t* body, uint32_t length) {
    // The caller has already checked that length is at least body_header_size, so reading the 20
    // fixed bytes stays in bounds.
    Message message;
    message.kind = static_cast<Kind>(body[0]);
    message.entry = static_cast<Entry>(body[1]);
    const bool has_text = body[2] != 0;
    // The text flag must be exactly 0 or 1 and the reserved byte 0; any other value makes the
    // whole stream unreadable.
    if (!known(message.kind) || !known(message.entry) || body[2] > 1 || body[3] != 0)
        return std::nullopt;
    // A message without text must be exactly the fixed part, while a message with text may carry
    // zero bytes and then gets an empty text rather than none.
    if (!has_text && length != body_header_size) return std::nullopt;
    message.id = get_u32(body + 4);
    message.within = get_u32(body + 8);
    message.panel_id = get_u32(body + 12);
    // The number travels as its two's-complement bits, so -1 goes out as 0xFFFFFFFF and comes back
    // as -1.
    message.number = static_cast<int32_t>(get_u32(body + 16));
    if (has_text)
        message.text.emplace(reinterpret_cast<const char*>(body + body_header_size),
                             length - body_header_size);
    return message;
}

}  // namespace

Message make_message(Kind kind, Entry entry, uint32_t id, uint32_t panel_id) {
    Message message;
    message.kind = kind;
    message.entry = entry;
    message.id = id;
    message.panel_id = panel_id;
    return message;
}

void put_head(const Message& message, bool has_text, std::size_t text_size, uint8_t* out) {
    uint8_t* body = out + 4;
    // The length counts the body only, not its own four bytes: a text of 6 bytes gives 26.
    put_u32(out, static_cast<uint32_t>(body_header_size + text_size));
    body[0] = static_cast<uint8_t>(message.kind);
    body[1] = static_cast<uint8_t>(message.entry);
    body[2] = has_text ? 1 : 0;
    body[3] = 0;  // reserved
    put_u32(body + 4, message.id);
    put_u32(body + 8, message.within);
    put_u32(body + 12, message.panel_id);
    put_u32(body + 16, static_cast<uint32_t>(message.number));
}

std::vector<uint8_t> encode(const Message& message) {
    const std::size_t text_size = message.text ? message.text->size() : 0;
    std::vector<uint8_t> out(4 + body_header_size + text_size);
    put_head(message, message.text.has_value(), text_size, out.data());
    if (message.text)
        std::copy(message.text->begin(), message.text->end(), out.data() + 4 + body_header_size);
    return out;
}

void Decoder::feed(const uint8_t* bytes, std::size_t count) {
    if (malformed_) return;
    // Bytes that next() has already cut out are dropped first, so buffer_ holds only unread bytes
    // once new ones are appended.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

std::optional<Message> Decoder::next() {
    // With fewer than four unread bytes the length is incomplete, so it waits for more.
    if (malformed_ || buffer_.size() - used_ < 4) return std::nullopt;
    const uint32_t length = get_u32(buffer_.data() + used_);
    // The length is judged before its body arrives, so a bad length is refused at once instead of
    // being waited on.
    if (length < body_header_size || length > longest_message) {
        malformed_ = true;
        refused_length_ = length;
        return std::nullopt;
    }
    // While the body is incomplete nothing is consumed, and the next feed appends to it.
    if (buffer_.size() - used_ - 4 < length) return std::nullopt;
    std::optional<Message> message = read_body(buffer_.data() + used_ + 4, length);
    if (!message) {
        malformed_ = true;
        return std::nullopt;
    }
    // used_ marks where the next message starts; feed erases everything before it.
    used_ += 4 + length;
    if (used_ == buffer_.size()) {
        // A large document's memory goes back once it is handled.
        buffer_.clear();
        // clear keeps the capacity, so only a buffer grown past large_buffer is shrunk.
        if (buffer_.capacity() > large_buffer) buffer_.shrink_to_fit();
        used_ = 0;
    }
    return message;
}

std::string Decoder::fault() const {
    if (!malformed_) return {};
    // A malformed stream without a refused length failed in read_body instead.
    if (!refused_length_) return "a message of an unknown kind or entry";
    if (*refused_length_ < body_header_size)
        return "a message of " + std::to_string(*refused_length_) + " bytes, too short to be one";
    return "a message of " + std::to_string(*refused_length_) + " bytes, over the bound of " +
           std::to_string(longest_message) + " bytes";
}

}  // namespace paradox::sdk_channel
