// Figures of the running process that an operator's monitoring reads: memory, descriptors, CPU.
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

struct ProcessFigures {
    // Each is missing where the system cannot tell it cheaply.
    std::optional<uint64_t> resident_bytes;
    std::optional<uint64_t> open_descriptors;
    std::optional<uint64_t> descriptor_limit;
    std::optional<double> cpu_seconds;  // user and system time together
};

// Read afresh on each call: a few small system calls, never cached.
ProcessFigures read_process_figures();

}  // namespace platform
