// Secret files on Linux: the owner's alone.
#include "paradox/platform/secret_file.hpp"

#include <system_error>

namespace platform {

bool close_to_others(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    return !error;
}

bool readable_by_users(const std::filesystem::path& /*file*/) {
    return false;
}

bool writable_by_all(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::perms mode = std::filesystem::status(file, error).permissions();
    return !error && (mode & std::filesystem::perms::others_write) != std::filesystem::perms::none;
}

}  // namespace platform
