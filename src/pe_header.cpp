// The PE header's machine field: the DOS header's last field gives where the PE signature is, and
// the machine follows it.
#include "src/pe_header.hpp"

#include <array>
#include <cstdio>
#include <fstream>

namespace util {

namespace {

constexpr std::streamoff pe_offset_field = 0x3C;
// Far past any real header: a larger offset is not a PE file.
constexpr uint32_t longest_pe_offset = 1 << 20;

template <std::size_t size>
bool read_at(std::ifstream& file, std::streamoff offset, std::array<uint8_t, size>& bytes) {
    file.seekg(offset);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    return static_cast<std::size_t>(file.gcount()) == size;
}

}  // namespace

std::optional<uint16_t> pe_machine(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::array<uint8_t, 2> dos{};
    std::array<uint8_t, 4> offset{};
    if (!file || !read_at(file, 0, dos) || dos[0] != 'M' || dos[1] != 'Z' ||
        !read_at(file, pe_offset_field, offset))
        return std::nullopt;
    const uint32_t pe_offset =
        offset[0] | offset[1] << 8 | offset[2] << 16 | static_cast<uint32_t>(offset[3]) << 24;
    std::array<uint8_t, 6> pe{};
    if (pe_offset > longest_pe_offset || !read_at(file, pe_offset, pe) || pe[0] != 'P' ||
        pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return std::nullopt;
    return static_cast<uint16_t>(pe[4] | pe[5] << 8);
}

std::string pe_machine_name(std::optional<uint16_t> machine) {
    if (!machine) return "no Windows library";
    switch (*machine) {
        case pe_machine_x86:
            return "x86";
        case pe_machine_x64:
            return "x64";
        case 0xAA64:
            return "ARM64";
        case 0x01C4:
            return "ARM";
        default:
            break;
    }
    char text[24];
    std::snprintf(text, sizeof text, "machine 0x%X", static_cast<unsigned>(*machine));
    return text;
}

}  // namespace util
