// Decoding of the service's object records (54 bytes plus 4 per partition) and object trees.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace client {

struct Record {
    uint32_t reserved[3] = {0, 0, 0};
    int32_t type = 0;
    int32_t number = 0;
    int32_t extra_state = 0;
    int32_t paradox_state = 0;
    int32_t arm_state = 0;
    std::string label;  // up to the first zero byte of the 18-byte field
    std::vector<int32_t> partitions;
};

// Decodes one record at data[offset...]; advances offset. Throws ProtocolError when cut short.
Record decode_record(const std::vector<uint8_t>& data, std::size_t& offset);
// Every record of a tree payload, in order.
std::vector<Record> decode_records(const std::vector<uint8_t>& data);

// "area", "zone", "door", "pgm", or "type<code>".
std::string type_name(int32_t type);

}  // namespace client
