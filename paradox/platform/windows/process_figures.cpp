// Process figures on Windows: the working set, the handle count and the process times. Handles
// stand for descriptors; there is no per-process limit on them to show.
#include "paradox/platform/process_figures.hpp"

// Memory figures from kernel32 (K32GetProcessMemoryInfo), present since Windows 7.
#define PSAPI_VERSION 2
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

namespace platform {

namespace {

// FILETIME counts 100 ns steps.
double seconds_of(const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return static_cast<double>(value.QuadPart) / 1e7;
}

std::optional<uint64_t> resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(counters.WorkingSetSize);
}

std::optional<uint64_t> open_handles() {
    DWORD count = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return std::nullopt;
    return count;
}

std::optional<double> cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    return seconds_of(kernel) + seconds_of(user);
}

}  // namespace

ProcessFigures read_process_figures() {
    return {resident_bytes(), open_handles(), std::nullopt, cpu_seconds()};
}

}  // namespace platform
