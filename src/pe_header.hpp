// What a Windows program or library file was built for, from its PE header: the service picks the
// SDK host whose bitness can load the panel library.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace util {

constexpr uint16_t pe_machine_x86 = 0x014C;
constexpr uint16_t pe_machine_x64 = 0x8664;

// The machine field of the file's PE header; nothing for a file that is not a PE file or cannot
// be read.
std::optional<uint16_t> pe_machine(const std::filesystem::path& file);

// "x86", "x64", "ARM64", ... or "machine 0x1C4"; "no Windows library" for nothing.
std::string pe_machine_name(std::optional<uint16_t> machine);

}  // namespace util
