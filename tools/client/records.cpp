// Decoding of the service's object records and object trees.
#include "tools/client/records.hpp"

#include <algorithm>

#include "tools/client/protocol.hpp"

namespace client {

namespace {

// The fixed part ends at byte 54: three reserved words (12 bytes), five int32 fields up to offset
// 32, the 18-byte label up to 50 and the partition count up to 54. The partition numbers follow at
// 4 bytes each.
constexpr std::size_t fixed_size = 54;
constexpr std::size_t label_size = 18;

// Little-endian, lowest byte first; bytes 01 00 00 80 give 0x80000001, which the cast turns into
// -2147483647.
int32_t get_i32(const uint8_t* in) {
    return static_cast<int32_t>(uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 |
                                uint32_t{in[3]} << 24);
}

}  // namespace

Record decode_record(const std::vector<uint8_t>& data, std::size_t& offset) {
    // Requires offset <= data.size(), because the subtraction is unsigned; decode_records keeps to
    // that.
    if (data.size() - offset < fixed_size) throw ProtocolError("object record cut short");
    const uint8_t* in = data.data() + offset;
    Record record;
    for (int i = 0; i < 3; ++i) record.reserved[i] = static_cast<uint32_t>(get_i32(in + 4 * i));
    record.type = get_i32(in + 12);
    record.number = get_i32(in + 16);
    record.extra_state = get_i32(in + 20);
    record.paradox_state = get_i32(in + 24);
    record.arm_state = get_i32(in + 28);
    const uint8_t* label = in + 32;
    // The label stops at the first zero byte, or takes all 18 bytes when there is none.
    record.label.assign(label, std::find(label, label + label_size, 0));
    auto count = static_cast<uint32_t>(get_i32(in + 50));
    // Dividing the bytes left by 4, rather than multiplying count by 4, keeps a huge count from
    // overflowing; 10 bytes after the fixed part allow at most 2 partitions.
    if ((data.size() - offset - fixed_size) / 4 < count) {
        throw ProtocolError("object record cut short");
    }
    for (uint32_t i = 0; i < count; ++i) record.partitions.push_back(get_i32(in + 54 + 4 * i));
    // The offset moves past this record, so the next call starts at the following one.
    offset += fixed_size + 4 * std::size_t{count};
    return record;
}

std::vector<Record> decode_records(const std::vector<uint8_t>& data) {
    std::vector<Record> records;
    std::size_t offset = 0;
    while (offset < data.size()) records.push_back(decode_record(data, offset));
    return records;
}

std::string type_name(int32_t type) {
    switch (type) {
        case 1:
            return "area";
        case 2:
            return "zone";
        case 3:
            return "door";
        case 4:
            return "pgm";
        default:
            // Codes outside 1..4 are shown by number, so 7 gives "type7".
            return "type" + std::to_string(type);
    }
}

}  // namespace client
