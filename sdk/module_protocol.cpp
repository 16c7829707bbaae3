// Framing and message text of the SDK-to-module link.
#include "sdk/module_protocol.hpp"

#include <charconv>

namespace paradox::module_protocol {

namespace {

constexpr std::size_t length_size = 4;

// No separator goes before the first part: {"a","b"} gives "a b", and an empty vector gives "".
std::string join(const std::vector<std::string>& parts, char separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

std::optional<uint32_t> parse_id(const std::string& text) {
    uint32_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // For an unsigned type, from_chars rejects a leading minus, and the end check rejects any text
    // after the digits.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        // When no separator is left, end is npos and the substring runs to the end, so the last
        // field is always pushed: "a,,b" gives three parts and "" gives one empty part.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string encode_frame(const Message& message) {
    // For id 7, words {"get","zones"} and lines {"x"}, the text is "7 get zones\nx".
    std::string text = std::to_string(message.id) + ' ' + join(message.words, ' ');
    for (const std::string& line : message.lines) text += '\n' + line;
    auto size = static_cast<uint32_t>(text.size());
    // The length is written big-endian, so a 300-byte text gets the prefix bytes 0, 0, 1, 44.
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    return frame + text;
}

std::optional<Message> parse_message(const std::string& text) {
    std::vector<std::string> lines = split(text, '\n');
    // split always returns at least one element, so front() is valid even for empty text.
    std::vector<std::string> header = split(lines.front(), ' ');
    std::optional<uint32_t> id = parse_id(header.front());
    // The header needs a numeric id and a non-empty first word: "7" and "7 " both fail.
    if (!id || header.size() < 2 || header[1].empty()) return std::nullopt;
    Message message;
    message.id = *id;
    message.words.assign(header.begin() + 1, header.end());
    message.lines.assign(lines.begin() + 1, lines.end());
    return message;
}

bool FrameDecoder::feed(const char* data, std::size_t size, std::vector<Message>& out) {
    buffer_.append(data, size);
    std::size_t offset = 0;
    while (buffer_.size() - offset >= length_size) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + offset);
        std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                             (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
        // The length is checked before the body arrives, so an oversized frame ends the link at
        // once instead of being buffered.
        if (length == 0 || length > max_message_size) return false;
        // A partial body stops the loop, and its bytes stay in the buffer for the next feed.
        if (buffer_.size() - offset - length_size < length) break;
        std::optional<Message> message =
            parse_message(buffer_.substr(offset + length_size, length));
        if (!message) return false;
        out.push_back(std::move(*message));
        offset += length_size + length;
    }
    // Consumed frames are erased once after the loop. On an early false return, the buffer is left
    // untouched.
    buffer_.erase(0, offset);
    return true;
}

}  // namespace paradox::module_protocol
