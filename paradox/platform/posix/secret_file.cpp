// Secret files on Linux: the owner's alone.
#include "paradox/platform/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "paradox/platform/posix/file_descriptor.hpp"

namespace platform {

// Replaces every permission bit with owner read and write only, so group and others lose all
// access; false if the change fails.
bool close_to_others(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    return !error;
}

// Always false here; the file is not looked at.
bool readable_by_users(const std::filesystem::path& /*file*/) {
    return false;
}

// True only when the status can be read and the others-write bit is set, so a missing file gives
// false.
bool writable_by_all(const std::filesystem::path& file) {
    std::error_code error;
    const std::filesystem::perms mode = std::filesystem::status(file, error).permissions();
    return !error && (mode & std::filesystem::perms::others_write) != std::filesystem::perms::none;
}

namespace {

// Why a file found by fstat or lstat is not one of its own, or nothing.
std::optional<std::string> not_its_own(const struct stat& seen) {
    // Checked first because lstat reports a link itself, while fstat on an O_NOFOLLOW descriptor
    // never sees one.
    if (S_ISLNK(seen.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(seen.st_mode)) return "it is not a file";
    // A second name, or none (st_nlink 0), means the data is reachable some other way.
    if (seen.st_nlink != 1) return "it has another hard link";
    return std::nullopt;
}

// The new file beside file, with file's owner and mode; -1 with why in fault.
int make_replacement(const std::filesystem::path& file, const struct stat& original,
                     std::string& made, std::string& fault) {
    // mkostemp rewrites the six X characters in place, so made ends up naming the file it created,
    // for the later rename or unlink.
    made = file.string() + ".new-XXXXXX";
    Descriptor created(mkostemp(made.data(), O_CLOEXEC));
    if (created.get() < 0) {
        fault = "can't write beside it: " + error_text(errno);
        return -1;
    }
    // When the effective ids already match the original's, no fchown is needed.
    const bool same_owner = original.st_uid == geteuid() && original.st_gid == getegid();
    if ((!same_owner && fchown(created.get(), original.st_uid, original.st_gid) != 0) ||
        fchmod(created.get(), original.st_mode & 07777) != 0) {
        fault = "can't give the new file the owner and mode of the old: " + error_text(errno);
        unlink(made.c_str());
        return -1;
    }
    // Released so that Descriptor's destructor leaves it open for the caller; every earlier return
    // lets it close.
    return created.release();
}

}  // namespace

std::optional<std::string> read_secret_file(const std::filesystem::path& file, uintmax_t largest,
                                            std::string& fault) {
    // Not blocking: a FIFO in the file's place would otherwise hold the command at the open.
    Descriptor opened(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat seen {};
    if (opened.get() < 0 || fstat(opened.get(), &seen) != 0) {
        // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link.
        fault = errno == ELOOP ? "it is a symbolic link" : error_text(errno);
        return std::nullopt;
    }
    std::string text;
    if (std::optional<std::string> why = not_its_own(seen)) {
        fault = *why;
    } else if (static_cast<uintmax_t>(seen.st_size) > largest) {
        fault = "it is larger than " + std::to_string(largest) + " bytes";
    } else if (!read_all(opened.get(), largest, text)) {
        fault = error_text(errno);
    } else {
        return text;
    }
    return std::nullopt;
}

bool replace_secret_file(const std::filesystem::path& file, const std::string& text,
                         std::string& fault) {
    struct stat original {};
    // lstat, so that a link at the path is judged rather than followed.
    if (lstat(file.c_str(), &original) != 0) {
        fault = error_text(errno);
        return false;
    }
    if (std::optional<std::string> why = not_its_own(original)) {
        fault = *why;
        return false;
    }
    std::string made;
    Descriptor replacement(make_replacement(file, original, made, fault));
    if (replacement.get() < 0) return false;
    // Written and synced before the rename, so the name shows either the old content or the whole
    // new content; the sibling name keeps both on one filesystem.
    if (write_all(replacement.get(), text) && fsync(replacement.get()) == 0 &&
        rename(made.c_str(), file.c_str()) == 0) {
        return true;
    }
    fault = error_text(errno);
    // The old file is untouched on any failure; only the temporary is removed.
    unlink(made.c_str());
    return false;
}

}  // namespace platform
