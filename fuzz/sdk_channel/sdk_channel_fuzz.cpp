// Fuzzes the service's side of the channel to its SDK host, which the service must never trust:
// the input is what a host sends, fed to the decoder once whole and once cut where the input
// says; both must give the same messages and the same verdict, every message must be within the
// bound, and each must read the same when written out again.
//
// Input: byte 0 gives the number of cuts (its value modulo 8); each of the next that many bytes
// gives the length of one piece (byte + 1); the rest is the stream.
// Run: <fuzz build>/bin/sdk_channel_fuzz -max_total_time=60 fuzz/sdk_channel/corpus
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "paradox/sdk_channel/channel.hpp"
#include "src/assertion.hpp"

namespace {

using namespace paradox::sdk_channel;

struct Decoded {
    std::vector<std::vector<uint8_t>> messages;  // each written out again
    bool malformed = false;
};

Decoded decode(const std::vector<std::size_t>& pieces, const uint8_t* stream, std::size_t size) {
    Decoder decoder;
    Decoded decoded;
    std::size_t at = 0;
    auto take = [&] {
        while (std::optional<Message> message = decoder.next()) {
            std::vector<uint8_t> bytes = encode(*message);
            ALVORIN_ASSERT(bytes.size() <= 4 + std::size_t{longest_message});
            decoded.messages.push_back(std::move(bytes));
        }
    };
    for (std::size_t piece : pieces) {
        const std::size_t count = std::min(piece, size - at);
        decoder.feed(stream + at, count);
        at += count;
        take();
    }
    decoder.feed(stream + at, size - at);
    take();
    decoded.malformed = decoder.malformed();
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t cuts = std::min<std::size_t>(data[0] % 8, size - 1);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i <= cuts; ++i) pieces.push_back(std::size_t{data[i]} + 1);
    const uint8_t* stream = data + 1 + cuts;
    const std::size_t stream_size = size - 1 - cuts;
    const Decoded whole = decode({}, stream, stream_size);
    const Decoded cut = decode(pieces, stream, stream_size);
    ALVORIN_ASSERT(cut.messages == whole.messages && cut.malformed == whole.malformed);
    // A message written out again is the same bytes that were read.
    std::size_t at = 0;
    for (const std::vector<uint8_t>& message : whole.messages) {
        ALVORIN_ASSERT(std::equal(message.begin(), message.end(), stream + at));
        at += message.size();
    }
    return 0;
}
