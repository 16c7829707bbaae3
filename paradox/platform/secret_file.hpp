// Files that hold secrets (the panels' passwords): closed to everyone but the service and the
// machine's administrators.
#pragma once
#include <filesystem>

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

}  // namespace platform
