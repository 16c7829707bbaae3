// The SDK host's process on Windows is not built yet: starting one reports so, and the service
// runs the library inside its own process instead.
#include "paradox/platform/child_process.hpp"

namespace platform {

bool child_processes_supported() {
    return false;
}

std::unique_ptr<ChildProcess> start_child(const std::filesystem::path&, std::string& error) {
    error = "a separate SDK process is not available on this system yet";
    return nullptr;
}

std::unique_ptr<ParentChannel> open_parent_channel(int, char*[]) {
    return nullptr;
}

}  // namespace platform
