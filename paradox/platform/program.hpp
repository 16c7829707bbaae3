// The running program's own file, the panel SDK library's candidate files, and the log's rotation.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Full path of the running program file (wide text).
std::wstring program_path();

// Library files to try for the panel SDK, in order. A full path is opened as it is; a bare name
// is searched for as the system searches for a library.
std::vector<std::filesystem::path> panel_sdk_library_candidates();

// The SDK host program beside the running program that can load the panel SDK library the host
// will find: on Windows the x86 or the x64 host, as the library's PE header says. A library that
// no host here can load is named in `unloadable`, with what it was built for; the host of the
// program's own kind is then returned, and fails to load it.
std::filesystem::path sdk_host_program(std::string& unloadable);

// Native load flags added when a candidate with a full path is opened: on Windows the library's
// own dependencies are then looked for beside it and in the system folder only, never in the
// working directory or a PATH folder. 0 where the system's default search is kept.
unsigned panel_sdk_dependency_search();

// Size past which the service rotates its own log; 0 where the system rotates it (logrotate on
// Linux).
uintmax_t own_log_rotation_size();

}  // namespace platform
