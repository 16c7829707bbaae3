// One picture of the service as the status listener shows it: each panel's link and commands, the
// server side's connections and counts, and the process. Taken on request, never kept.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paradox/platform/process_figures.hpp"

namespace paradox {

struct PanelStatus {
    uint32_t panel_id = 0;
    bool linked = false;
    double link_changed_seconds = 0;  // since the epoch; the service's start while never changed
    uint64_t link_losses = 0;
    std::optional<double> last_event_seconds;  // last state change or trouble text
    std::array<uint64_t, 4> objects{};         // areas, zones, doors, PGM outputs
    uint64_t commands_done = 0;
    uint64_t commands_stale = 0;
    uint64_t commands_offline = 0;
    uint64_t commands_failed = 0;
    uint64_t commands_slow = 0;   // done or failed, past the slow-answer limit
    uint64_t commands_timed = 0;  // run, with their time from the server's frame to the answer
    double command_round_trip_seconds = 0;
    uint64_t state_changes = 0;
    bool slow = false;
    uint64_t servers_logged_in = 0;
    std::optional<uint32_t> sdk_host;      // the SDK host that serves it (0: the shared one)
    std::optional<std::string> set_apart;  // why it has an SDK host of its own
};

using ReasonCounts = std::vector<std::pair<std::string, uint64_t>>;

struct ServerStatus {
    uint64_t awaiting_login = 0;
    uint64_t logged_in = 0;
    uint64_t frames_sent = 0;
    uint64_t output_bytes_queued = 0;
    uint64_t failed_logins = 0;
    uint64_t accepted_logins = 0;
    ReasonCounts logins_refused;       // without comparing the credential
    ReasonCounts connections_refused;  // closed as soon as accepted
    ReasonCounts connections_closed;   // logged in, closed for output they did not read
};

struct ProcessStatus {
    std::string version;
    double start_seconds = 0;
    platform::ProcessFigures figures;
};

// The SDK host's starts and ends (all zero while the library runs inside the service).
struct SdkHostStatus {
    uint64_t starts = 0;
    ReasonCounts ends;  // exit, signal, exception, limit, malformed
    double last_start_seconds = 0;
    uint64_t hosts = 0;  // processes running
    ReasonCounts moves;  // panels moved between hosts: named, alone, split, renewed, returned
};

// The settings' reloads: applied, refused, whether the last one was applied, and when it came.
struct SettingsStatus {
    uint64_t reloads_applied = 0;
    uint64_t reloads_refused = 0;
    bool last_reload_successful = true;
    double last_reload_seconds = 0;     // since the epoch; the service's start while none came
    bool file_writable_by_all = false;  // as found at the start or the last reload
};

struct StatusSnapshot {
    std::vector<PanelStatus> panels;  // in settings order, one per panel id
    ServerStatus server;
    ProcessStatus process;
    SdkHostStatus sdk_host;
    SettingsStatus settings;
};

// The object kinds in the order of PanelStatus::objects, as the status names them.
constexpr std::array<const char*, 4> object_kind_names{"area", "zone", "door", "pgm"};

// Reads the live figures; on the I/O thread, so it takes the model's and the connections' locks
// only briefly and one at a time.
StatusSnapshot take_snapshot();

}  // namespace paradox
