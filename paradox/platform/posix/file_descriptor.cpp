// Whole reads and writes that go on after an interrupted call.
#include "paradox/platform/posix/file_descriptor.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace platform {

// Closes the descriptor held, if any, before taking the new one, so reset() with no argument just
// closes it.
void Descriptor::reset(int descriptor) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = descriptor;
}

bool read_all(int descriptor, size_t largest, std::string& text) {
    std::array<char, 4096> buffer{};
    // Each pass may add up to 4096 bytes, so text can end as long as largest + 4096; a size above
    // largest tells the caller the read was cut short.
    while (text.size() <= largest) {
        const ssize_t got = read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(buffer.data(), static_cast<size_t>(got));
    }
    return true;
}

bool write_all(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = write(descriptor, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        // A partial write leaves the rest of text for the next pass.
        text.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

std::string error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace platform
