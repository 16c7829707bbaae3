// The link between the stand-in panel SDK and a panel's network module (panel-emulator):
// length-prefixed frames holding one text message each. sdk/PROTOCOL.md describes it.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace paradox::module_protocol {

// Largest message text a peer accepts; a longer frame ends the link.
inline constexpr std::size_t max_message_size = 64 * 1024;
// Message id of unsolicited messages (events, heartbeats).
inline constexpr uint32_t unsolicited_id = 0;
// An end that has written nothing for the heartbeat interval sends a heartbeat; an end that hears
// nothing for the silence limit takes the link as lost. A link that goes silent without a close (a
// cable pulled, a route lost) is thus noticed within seconds on both sides, and the module is free
// for a new client again. Any message shows the peer alive, so a link busy with requests (a client
// polling every two seconds) carries no heartbeats and wakes neither end for them.
inline constexpr std::chrono::milliseconds heartbeat_interval{2500};
inline constexpr int silence_limit_seconds = 5;

// One message: the header line "<id> <word> <word>...", then body lines.
struct Message {
    uint32_t id = unsolicited_id;
    std::vector<std::string> words;
    std::vector<std::string> lines;
};

// The frame of a message: its text's byte length (4 bytes, big-endian), then the text.
std::string encode_frame(const Message& message);

// Reads the message text of a frame; nothing when it is malformed.
std::optional<Message> parse_message(const std::string& text);

// Splits a text at every separator (empty fields kept).
std::vector<std::string> split(const std::string& text, char separator);

// Collects frames from a byte stream.
class FrameDecoder {
  public:
    // Appends received bytes and moves every complete message into out. False when the stream
    // is malformed (oversized or empty frame, bad message); the link must then be closed.
    bool feed(const char* data, std::size_t size, std::vector<Message>& out);

  private:
    std::string buffer_;
};

}  // namespace paradox::module_protocol
