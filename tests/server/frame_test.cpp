// Cutting frames out of a byte stream, without a socket: joined and split frames, the bound on
// a payload's length, and bytes that are no frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "paradox/server/frame.hpp"
#include "tests/server/server_fixture.hpp"

namespace {

using namespace server_test;
using Bytes = std::vector<uint8_t>;
using Cut = std::pair<uint8_t, std::string>;  // command and payload of one frame handed out

const Bytes ok_frame = frame_of(2, bytes_of("OK"));
const Bytes empty_frame = frame_of(7, {});
// A header whose signature byte differs from the 0x25 that starts every other header here; the
// decoder must refuse it rather than wait for more bytes.
const Bytes bad_signature{0x0D, 0x24, 0, 0, 0, 0, 2};
// A header announcing 65,537 bytes, one more than the longest payload a server may send.
const Bytes over_the_bound{0x0D, 0x25, 0x01, 0x00, 0x01, 0x00, 0x06};
// Length bytes 00 00 01 00, read little-endian, give 65,536, exactly the bound: the header is
// accepted and its 7 bytes stay buffered while the payload is awaited.
const Bytes at_the_bound{0x0D, 0x25, 0x00, 0x00, 0x01, 0x00, 0x06};

// The stream cut after each of the given counts of bytes.
std::vector<Bytes> pieces(const Bytes& stream, std::initializer_list<std::size_t> cuts) {
    // Each cut is an offset into the whole stream, not a length. For a 9-byte stream, {5} gives
    // pieces of 5 and 4 bytes. The cuts must ascend and stay within the stream, and the last piece
    // holds the rest, even when that is empty.
    std::vector<Bytes> out;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
    }
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end());
    return out;
}

// One piece per byte, so every header field and every frame boundary arrives split.
std::vector<Bytes> byte_by_byte(const Bytes& stream) {
    std::vector<Bytes> out;
    for (uint8_t byte : stream) out.push_back({byte});
    return out;
}

// One row of the table that CutsEveryCase runs: what is fed, the frames it must yield in order,
// whether the decoder ends malformed, and how many bytes it still holds.
struct DecoderCase {
    const char* name;
    std::vector<Bytes> fed;  // each piece fed, then every whole frame taken
    std::vector<Cut> frames;
    bool malformed;
    std::size_t buffered;  // left over at the end
};

// In the bad-bytes row, the 16 bytes left are the 7 of bad_signature plus the 9 of the ok_frame
// after it: decoding stops at the bad header and keeps everything from there on.
const DecoderCase decoder_cases[] = {
    {"two frames joined", {concat({ok_frame, empty_frame})}, {{2, "OK"}, {7, ""}}, false, 0},
    {"split inside the header",
     pieces(concat({ok_frame, empty_frame}), {5}),
     {{2, "OK"}, {7, ""}},
     false,
     0},
    {"split inside the payload", pieces(ok_frame, {8}), {{2, "OK"}}, false, 0},
    {"byte by byte", byte_by_byte(concat({ok_frame, empty_frame})), {{2, "OK"}, {7, ""}}, false, 0},
    {"an unfinished frame waits",
     {concat({ok_frame, Bytes(ok_frame.begin(), ok_frame.end() - 1)})},
     {{2, "OK"}},
     false,
     ok_frame.size() - 1},
    {"fewer bytes than a header", {{0x0D, 0x25, 0x00}}, {}, false, 3},
    {"bad signature", {bad_signature}, {}, true, bad_signature.size()},
    {"frames before bad bytes are handed out, none after",
     {concat({ok_frame, bad_signature, ok_frame})},
     {{2, "OK"}},
     true,
     2 * 7 + 2},
    {"length over the bound refused on its header", {over_the_bound}, {}, true, 7},
    {"length at the bound waits for its payload", {at_the_bound}, {}, false, 7},
};

TEST(FrameDecoder, CutsEveryCase) {
    for (const DecoderCase& c : decoder_cases) {
        SCOPED_TRACE(c.name);
        paradox::FrameDecoder frames;
        std::vector<Cut> cut;
        for (const Bytes& piece : c.fed) {
            frames.feed(piece.data(), piece.size());
            // After each piece, next is called until it yields nothing, so every frame that the
            // piece completed is taken before more bytes arrive.
            while (auto frame = frames.next(paradox::max_received_payload)) {
                cut.emplace_back(frame->command,
                                 std::string(frame->payload, frame->payload + frame->length));
            }
        }
        EXPECT_EQ(cut, c.frames);
        EXPECT_EQ(frames.malformed(), c.malformed);
        // Buffered bytes include an accepted header that still waits for its payload.
        EXPECT_EQ(frames.buffered(), c.buffered);
    }
}

// The bound is an argument to next, not to the decoder, so one stream can be read under the login
// bound for its first frame and under a larger bound afterwards.
TEST(FrameDecoder, TheBoundMayChangeFromOneFrameToTheNext) {
    const Bytes long_login = frame_of(1, Bytes(paradox::max_login_payload + 1, 'x'));
    paradox::FrameDecoder frames;
    frames.feed(long_login.data(), long_login.size());
    // The long frame is refused under the login bound, and the decoder is left malformed.
    EXPECT_FALSE(frames.next(paradox::max_login_payload));
    EXPECT_TRUE(frames.malformed());

    paradox::FrameDecoder lifted;
    const Bytes stream = concat({ok_frame, long_login});
    lifted.feed(stream.data(), stream.size());
    // ok_frame fits the tight bound. The over-long frame behind it is then taken whole under the
    // received bound.
    ASSERT_TRUE(lifted.next(paradox::max_login_payload));
    auto second = lifted.next(paradox::max_received_payload);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->length, paradox::max_login_payload + 1);
}

}  // namespace
