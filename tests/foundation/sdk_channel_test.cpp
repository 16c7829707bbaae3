// The texts of the channel to the SDK host: UTF-16 units to little-endian bytes and back, whatever
// the units' high bytes, and a null text kept apart from an empty one, encoded either way.
#include <gtest/gtest.h>

#include <string>

#include "paradox/sdk_channel/channel.hpp"

namespace paradox::sdk_channel {
namespace {

struct TextCase {
    std::u16string units;
    std::string bytes;
};

const TextCase text_cases[] = {
    {u"", ""},
    {u"Zone1", std::string("Z\0o\0n\0e\0001\0", 10)},
    {u"\u00e9\u0416", std::string("\xe9\0\x16\x04", 4)},  // accented, Cyrillic
    {u"\uff01\u0100", std::string("\x01\xff\0\x01", 4)},  // high bytes on both sides
    {u"\U0001F600", std::string("\x3d\xd8\x00\xde", 4)},  // a surrogate pair
};

TEST(SdkChannelText, UnitsBecomeLittleEndianBytesAndBack) {
    for (const TextCase& c : text_cases) {
        const std::optional<std::string> bytes = text_of(c.units.c_str());
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, c.bytes);
        EXPECT_EQ(text_units(c.bytes), c.units);
    }
}

TEST(SdkChannelText, ANullTextHasNoBytes) {
    EXPECT_FALSE(text_of(static_cast<const char16_t*>(nullptr)).has_value());
}

// A text encoded straight from the library's units is the message that carries its bytes, and
// a null one stays apart from an empty one.
TEST(SdkChannelText, EncodedStraightFromUnitsIsTheMessageWithTheirBytes) {
    Message head = make_message(Kind::result, Entry::read_all_zones, 7, 3);
    head.number = -2;
    for (const TextCase& c : text_cases) {
        Message whole = head;
        whole.text = c.bytes;
        EXPECT_EQ(encode_with_text(head, c.units.c_str()), encode(whole));
    }
    EXPECT_EQ(encode_with_text(head, static_cast<const char16_t*>(nullptr)), encode(head));
}

}  // namespace
}  // namespace paradox::sdk_channel
