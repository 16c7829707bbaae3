// Messages between the service and its SDK host, the program that runs the panel maker's library in
// a process of its own: calls and their results, the library's callbacks as events, and the
// host's greeting. Building them and cutting them out of a byte stream, free of sockets and
// pipes, so that both ends and the fuzzer share one reading of the channel.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace paradox::sdk_channel {

enum class Kind : uint8_t {
    hello = 1,       // host → service, first: the library loaded (path) or not, entry points held
    call = 2,        // service → host: one entry point with its arguments
    result = 3,      // host → service: a call's result and text
    event = 4,       // host → service: a callback of the library
    event_done = 5,  // service → host: the service has handled a connection-status event
};

// The entry points, and for events the callback (connection status or monitoring status).
enum class Entry : uint8_t {
    register_connection_status = 1,
    register_monitoring_status,
    connect_panel,
    retrieve_panel_info,
    read_all_areas,
    read_all_zones,
    read_all_pgms,
    start_monitoring,
    read_monitoring,
    control_area,
    control_pgm,
    unregister_all,
    disconnect_panel,
};
constexpr uint8_t entry_count = 13;

struct Message {
    Kind kind = Kind::call;
    Entry entry = Entry::connect_panel;
    uint32_t id = 0;  // a call and its result, an event and its end share it
    // A call made while the service handles a connection-status event: that event's id, so that
    // the host runs it inside the library's callback; 0 for every other call.
    uint32_t within = 0;
    uint32_t panel_id = 0;
    // A call's number argument (ConnectPanel's timeout); a result's value; the hello's set of
    // entry points held, bit (entry - 1) for each.
    int32_t number = 0;
    // A document handed in or a text handed out (UTF-16, little-endian), the hello's library path
    // (UTF-8) or reason; none when there is no text (a null out-argument).
    std::optional<std::string> text;
};

// A message without text, of the kind and entry given.
Message make_message(Kind kind, Entry entry, uint32_t id = 0, uint32_t panel_id = 0);

// The fixed part after the length: kind, entry, text flag, reserved, id, within, panel, number.
constexpr std::size_t body_header_size = 20;
// The longest message either side accepts: a document longer than this is refused.
constexpr uint32_t longest_message = 16 * 1024 * 1024;

// The message with its 32-bit length in front, ready to be written.
std::vector<uint8_t> encode(const Message& message);

// Writes a message's length and fixed part, for a text of `text_size` bytes (none when
// `has_text` is false), into the first 4 + body_header_size bytes at `out`.
void put_head(const Message& message, bool has_text, std::size_t text_size, uint8_t* out);

// Cuts whole messages out of received bytes, however the stream was split or joined. A length
// over the bound or under the fixed part, an unknown kind or entry leaves the stream unreadable:
// the decoder is then malformed for good, and the peer is at fault.
class Decoder {
  public:
    void feed(const uint8_t* bytes, std::size_t count);
    std::optional<Message> next();
    bool malformed() const { return malformed_; }
    // What made the stream unreadable, for the log: a length out of bounds with the bound, or a
    // message that is none; empty while it is readable.
    std::string fault() const;

  private:
    std::vector<uint8_t> buffer_;
    std::size_t used_ = 0;
    bool malformed_ = false;
    std::optional<uint32_t> refused_length_;
};

// The little-endian bytes of a message's text, from UTF-16 units (char16_t, or wchar_t on
// Windows).
template <typename Unit>
std::string text_bytes(const Unit* units, std::size_t count) {
    static_assert(sizeof(Unit) == 2, "the SDK's texts are UTF-16");
    std::string bytes(count * 2, '\0');
    for (std::size_t at = 0; at < count; ++at) {
        bytes[2 * at] = static_cast<char>(units[at] & 0xFF);
        bytes[2 * at + 1] = static_cast<char>(units[at] >> 8);
    }
    return bytes;
}

// The UTF-16 units of a message's text, straight into the string type that takes them (the
// SDK's own, on either side), so that a document is copied once on its way through.
template <typename Units = std::u16string>
Units text_units(const std::string& bytes) {
    static_assert(sizeof(typename Units::value_type) == 2, "the SDK's texts are UTF-16");
    Units units(bytes.size() / 2, typename Units::value_type{});
    for (std::size_t at = 0; at < units.size(); ++at) {
        units[at] = static_cast<typename Units::value_type>(
            static_cast<uint8_t>(bytes[2 * at]) | static_cast<uint8_t>(bytes[2 * at + 1]) << 8);
    }
    return units;
}

// The bytes of a zero-terminated text of 16-bit units (char16_t, or wchar_t on Windows); none for
// a null text.
template <typename Unit>
std::optional<std::string> text_of(const Unit* text) {
    if (text == nullptr) return std::nullopt;
    return text_bytes(text, std::char_traits<Unit>::length(text));
}

// The message (its own text left aside) with a zero-terminated text of 16-bit units (none for a
// null text) as its text, encoded straight from those units: a large document handed out by the
// library is copied once on its way into the channel.
template <typename Unit>
std::vector<uint8_t> encode_with_text(const Message& message, const Unit* text) {
    static_assert(sizeof(Unit) == 2, "the SDK's texts are UTF-16");
    const std::size_t count = text ? std::char_traits<Unit>::length(text) : 0;
    std::vector<uint8_t> out(4 + body_header_size + 2 * count);
    put_head(message, text != nullptr, 2 * count, out.data());
    uint8_t* bytes = out.data() + 4 + body_header_size;
    for (std::size_t at = 0; at < count; ++at) {
        bytes[2 * at] = static_cast<uint8_t>(text[at] & 0xFF);
        bytes[2 * at + 1] = static_cast<uint8_t>(text[at] >> 8);
    }
    return out;
}

}  // namespace paradox::sdk_channel
