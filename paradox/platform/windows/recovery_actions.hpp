// What the service control manager does when the service fails: restart it, so that an
// unattended site gets its service back after a crash or after a fault it stopped itself for.
#pragma once
#include <windows.h>

#include <array>
#include <string>

namespace platform {

// Restart after 5 s, then after 30 s, then after 2 minutes; the count starts again after a day
// without failure.
inline constexpr std::array<SC_ACTION, 3> restart_actions{{
    {SC_ACTION_RESTART, 5 * 1000},
    {SC_ACTION_RESTART, 30 * 1000},
    {SC_ACTION_RESTART, 120 * 1000},
}};
inline constexpr DWORD failure_count_reset_seconds = 24 * 60 * 60;

// The failure-actions record that install registers.
SERVICE_FAILURE_ACTIONSW recovery_record();

// Registers the restart actions, also for a stop with a non-zero exit code (not only a crash).
// Returns an empty text, or a line saying which request the manager refused and its code.
std::string set_recovery_actions(SC_HANDLE service);
// Whether the manager holds the restart actions that install registers, the flag included.
bool restarts_as_installed(SC_HANDLE service);

}  // namespace platform
