// The systemd unit file of the service: its text for a program path, and where it is written.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* unit_name = "alvorin.service";

// The unit that runs program (an absolute path) without arguments; nothing when the path cannot
// be written into a unit (a line break, a control character or a dollar sign in it).
std::optional<std::string> unit_text(const std::filesystem::path& program);

// The folder that install writes the unit into and delete removes it from: the system's unit
// folder, or the folder that ALVORIN_SYSTEMD_UNIT_DIR names (a test hook; only the command
// words read it).
std::filesystem::path unit_folder();

}  // namespace platform
