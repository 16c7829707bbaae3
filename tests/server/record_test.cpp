// Object records as the servers read them: offsets, label field, partitions, reserved words.
#include "paradox/server/object_record.hpp"
#include "tests/server/server_fixture.hpp"
#include "tools/client/protocol.hpp"
#include "tools/client/records.hpp"

namespace {

using namespace server_test;

// Reads a little-endian 32-bit word; the top byte is widened to uint32_t first because shifting a
// promoted int left by 24 overflows for bytes of 0x80 and above.
int32_t word_at(const std::vector<uint8_t>& record, std::size_t offset) {
    return static_cast<int32_t>(record[offset] | record[offset + 1] << 8 |
                                record[offset + 2] << 16 | uint32_t{record[offset + 3]} << 24);
}

std::vector<uint8_t> encode(const PanelObject& object) {
    // A tree of one object is that object's record alone.
    return paradox::encode_tree(paradox::ObjectList{object});
}

struct RecordCase {
    const char* name;
    PanelObject object;
    std::size_t size;
    std::string label_field;  // the bytes at 32..49 up to the first zero, or all 18
    bool label_terminated;    // a zero byte follows the label inside the field
};

// An area with no partitions takes 54 bytes and each partition adds a 4-byte word, hence 58 for a
// zone in one partition; labels are cut to the 18-byte field, and one of exactly 18 bytes fills it
// with no zero after it.
const RecordCase record_cases[] = {
    {"area Hall 1", area(1, "Hall 1"), 54, "Hall 1", true},
    {"zone of partition 2", zone(5, "Door", 2), 58, "Door", true},
    {"label of 18 bytes", area(2, "ABCDEFGHIJKLMNOPQR"), 54, "ABCDEFGHIJKLMNOPQR", false},
    {"label of 20 bytes", area(3, "ABCDEFGHIJKLMNOPQRST"), 54, "ABCDEFGHIJKLMNOPQR", false},
    {"empty label", area(4, ""), 54, "", true},
};

TEST(RecordTest, LaysOutEveryField) {
    for (const auto& c : record_cases) {
        SCOPED_TRACE(c.name);
        auto record = encode(c.object);
        ASSERT_EQ(record.size(), c.size);
        EXPECT_EQ(word_at(record, 12), c.object.type);
        EXPECT_EQ(word_at(record, 16), c.object.number);
        EXPECT_EQ(word_at(record, 20), 7);  // extra state stands first on the wire
        EXPECT_EQ(word_at(record, 24), c.object.paradox_state);
        EXPECT_EQ(word_at(record, 28), c.object.arm_state);
        // The label is compared only up to its expected length, and the zero after it is checked
        // only when the field has room for one.
        std::size_t label_size = c.label_field.size();
        EXPECT_EQ(std::string(record.begin() + 32, record.begin() + 32 + label_size),
                  c.label_field);
        if (c.label_terminated) {
            EXPECT_EQ(record[32 + label_size], 0);
        }
        // The partition count sits at 50 and the partition words start at 54, 4 bytes apart.
        EXPECT_EQ(word_at(record, 50), static_cast<int32_t>(c.object.partitions.size()));
        for (std::size_t i = 0; i < c.object.partitions.size(); ++i) {
            EXPECT_EQ(word_at(record, 54 + 4 * i), c.object.partitions[i]);
        }
    }
}

TEST(RecordTest, ReservedWordsAreZeroWhateverTheObjectHolds) {
    PanelObject object = area(1, "Hall 1");
    object.reserved = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC};
    auto record = encode(object);
    // The first three words, at offsets 0, 4 and 8, are written as zero.
    for (std::size_t offset : {0, 4, 8}) EXPECT_EQ(word_at(record, offset), 0);
}

TEST(RecordTest, TreeIsTheRecordsBackToBackAndDecodesAgain) {
    PanelObject changed = zone(12, "Kitchen window", 2);
    changed.paradox_state = 3;
    changed.arm_state = 1;
    paradox::ObjectList objects{area(1, "Hall 1"), changed, area(2, "ABCDEFGHIJKLMNOPQRST")};
    auto decoded = client::decode_records(paradox::encode_tree(objects));
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[1].type, 2);
    EXPECT_EQ(decoded[1].number, 12);
    EXPECT_EQ(decoded[1].label, "Kitchen window");
    EXPECT_EQ(decoded[1].paradox_state, 3);
    EXPECT_EQ(decoded[1].arm_state, 1);
    EXPECT_EQ(decoded[1].partitions, std::vector<int32_t>{2});
    // The 20-byte label comes back cut to its first 18 bytes.
    EXPECT_EQ(decoded[2].label, "ABCDEFGHIJKLMNOPQR");
}

TEST(RecordTest, CutRecordIsRefusedByTheReader) {
    auto tree = paradox::encode_tree({zone(1, "Hall", 1)});
    // Dropping the last byte leaves the zone's partition word one byte short.
    tree.pop_back();
    EXPECT_THROW(client::decode_records(tree), client::ProtocolError);
}

}  // namespace
