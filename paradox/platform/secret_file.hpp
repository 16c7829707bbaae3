// Files that hold secrets (the panels' passwords): closed to everyone but the service and the
// machine's administrators.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Closes a file the service has just created, before anything is written to it: mode 0600 on
// Linux; on Windows a protected access list (no inherited entries) that gives full control to the
// local system account and the Administrators group, and nothing to anyone else. False when the
// system refused.
bool close_to_others(const std::filesystem::path& file);

// Whether an existing file may be read by ordinary users. On Windows: an allow entry for Everyone,
// Users, Authenticated Users or Interactive with read access. On Linux an existing file's mode
// is left to its administrator and never pointed out: always false.
bool readable_by_users(const std::filesystem::path& file);

// Whether every user of the machine may change an existing file (followed through a symbolic
// link): the "other" write bit on Linux (mode 666); on Windows an allow entry for the same user
// groups with write access. Such a file decides where the service connects, and with which
// passwords, so its administrator is told. False when it cannot be looked at.
bool writable_by_all(const std::filesystem::path& file);

// The text of a secret file that an administrator's command is about to rewrite. Refused, with why
// in fault, when it is not a file of its own (a symbolic link, or a file with a second hard link:
// a command run as root or SYSTEM must neither read nor write another file through it), or when
// it is larger than largest bytes.
std::optional<std::string> read_secret_file(const std::filesystem::path& file, uintmax_t largest,
                                            std::string& fault);

// Replaces a secret file's text whole: written to a new file beside it that gets its owner and
// mode (Linux) or its access list (Windows) before any byte, then renamed over it, so that a
// reader sees the old text or the new, and nobody else ever sees either. False, with why in
// fault and the file as it was, when it cannot.
bool replace_secret_file(const std::filesystem::path& file, const std::string& text,
                         std::string& fault);

}  // namespace platform
