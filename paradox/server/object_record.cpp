// Encoding of panel objects for the servers. Little-endian throughout; the reserved words are
// written as zeros so that nothing of the process leaks into them.
#include "paradox/server/object_record.hpp"

#include <algorithm>
#include <cstring>

#include "paradox/server/frame.hpp"

namespace paradox {

namespace {

void put_i32(uint8_t* out, int32_t value) {
    put_u32(out, static_cast<uint32_t>(value));
}

}  // namespace

std::size_t record_size(const PanelObject& object) {
    return record_fixed_size + 4 * object.partitions.size();
}

uint8_t* write_record(uint8_t* out, const PanelObject& object) {
    std::memset(out, 0, record_fixed_size);
    put_i32(out + 12, object.type);
    put_i32(out + 16, object.number);
    put_i32(out + 20, object.extra_state);
    put_i32(out + 24, object.paradox_state);
    put_i32(out + 28, object.arm_state);
    std::size_t label_bytes = std::min(object.label.size(), record_label_size);
    std::memcpy(out + 32, object.label.data(), label_bytes);
    put_u32(out + 50, static_cast<uint32_t>(object.partitions.size()));
    out += record_fixed_size;
    for (int32_t partition : object.partitions) {
        put_i32(out, partition);
        out += 4;
    }
    return out;
}

std::vector<uint8_t> encode_tree(const ObjectList& objects) {
    std::size_t total = 0;
    for (const auto& object : objects) total += record_size(object);
    std::vector<uint8_t> tree(total);
    uint8_t* out = tree.data();
    for (const auto& object : objects) out = write_record(out, object);
    return tree;
}

}  // namespace paradox
