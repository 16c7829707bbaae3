// A child for the child-process tests: sends the signal lines of its own status (blocked and
// ignored signals) over the channel its parent gave it, then stays until the channel ends. With
// CHANNEL_CHILD_LEAVES_HOLDER set it leaves instead, after forking a process that holds its end of
// the channel for a few seconds, as a library's helper might.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "paradox/platform/child_process.hpp"

int main(int argc, char* argv[]) {
    std::unique_ptr<platform::ParentChannel> channel = platform::open_parent_channel(argc, argv);
    if (!channel) return 2;
    std::string report;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) report += line + "\n";
    }
    if (!channel->write(reinterpret_cast<const uint8_t*>(report.data()), report.size())) return 3;
    if (std::getenv("CHANNEL_CHILD_LEAVES_HOLDER") != nullptr) {
        if (::fork() == 0) ::sleep(5);
        return 0;
    }
    uint8_t byte = 0;
    while (channel->read(&byte, 1) > 0) {
    }
    return 0;
}
