// Gathers the status from where each fact is kept: the panel entries' run-time fields, the model,
// the connections' list, the server side's counts and the platform's process figures.
#include "paradox/status/status_figures.hpp"

#include <algorithm>
#include <map>

#include "paradox/config/settings.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/host_sdk.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/connection_registry.hpp"
#include "paradox/server/server_figures.hpp"
#include "src/clock.hpp"

#ifndef ALVORIN_VERSION
// Used when the build defines no version; the text reaches the build-info label and the JSON
// version field.
#define ALVORIN_VERSION "unknown"
#endif

namespace paradox {

namespace {

// Turns microseconds since the epoch into seconds; for example, 1,500,000 µs gives 1.5.
double seconds_of(uint64_t utc_us) {
    return static_cast<double>(utc_us) / 1e6;
}

// Taken as the program loads, which is when the service starts.
const double process_start_seconds = seconds_of(util::utc_now_us());

// Counts the panel's objects inside modify_objects's callback. Type 1 lands in slot 0, so the
// slots follow object_kind_names.
std::array<uint64_t, 4> objects_by_kind(uint32_t panel_id) {
    std::array<uint64_t, 4> counts{};
    modify_objects(panel_id, [&](ObjectList& objects) {
        for (const PanelObject& object : objects) {
            // A type of 0 wraps to a huge size_t and a type above 4 falls past the end; the check
            // below skips both kinds rather than counting them.
            auto kind = static_cast<std::size_t>(object.type) - 1;
            if (kind < counts.size()) ++counts[kind];
        }
    });
    return counts;
}

// Only authorized connections are counted. The map's operator[] starts a new panel id at zero
// before the increment.
std::map<uint32_t, uint64_t> servers_by_panel() {
    std::map<uint32_t, uint64_t> counts;
    for (const auto& connection :
         select_connections([](const KestrumConnection& c) { return c.authorized(); })) {
        ++counts[connection->panel_id()];
    }
    return counts;
}

PanelStatus panel_status(const ConnectionSettings& entry) {
    const PanelActivity& activity = entry.runtime->activity;
    PanelStatus status;
    status.panel_id = entry.panel_id;
    status.linked = entry.runtime->connected;
    uint64_t changed = activity.link_changed_us;
    // Zero means the link never changed, so the service's start is shown instead, as the metric's
    // help text says.
    status.link_changed_seconds = changed != 0 ? seconds_of(changed) : process_start_seconds;
    status.link_losses = activity.link_losses;
    // Zero means no event yet; the optional stays empty, so JSON writes null and the metric writes
    // 0.
    if (uint64_t event = activity.last_event_us; event != 0) {
        status.last_event_seconds = seconds_of(event);
    }
    status.objects = objects_by_kind(entry.panel_id);
    status.commands_done = activity.commands_done;
    status.commands_stale = activity.commands_stale;
    status.commands_offline = activity.commands_offline;
    status.commands_failed = activity.commands_failed;
    status.commands_slow = activity.commands_slow;
    status.commands_timed = activity.commands_timed;
    // The round trips are summed in microseconds and turned into seconds here, which gives the
    // summary's _sum.
    status.command_round_trip_seconds = static_cast<double>(activity.command_round_trip_us) / 1e6;
    status.state_changes = activity.state_changes;
    status.slow = entry.runtime->slow;
    return status;
}

// A panel id given twice shows once: servers, commands and lookups reach its first entry only.
std::vector<PanelStatus> panel_statuses(const SdkHostFigures& hosts) {
    std::vector<PanelStatus> panels;
    // Built once before the loop, so the registry is walked once rather than once per panel.
    std::map<uint32_t, uint64_t> servers = servers_by_panel();
    for (const PanelEntry& entry : linked_panels(*panel_entries())) {
        PanelStatus& status = panels.emplace_back(panel_status(*entry));
        // operator[] gives 0 for a panel that no server is logged in for.
        status.servers_logged_in = servers[entry->panel_id];
        // Left empty when no host serves the panel; the per-panel SDK host metric then writes no
        // sample for it.
        if (auto host = hosts.host_by_panel.find(entry->panel_id);
            host != hosts.host_by_panel.end())
            status.sdk_host = host->second;
        if (auto why = hosts.set_apart.find(entry->panel_id); why != hosts.set_apart.end())
            status.set_apart = why->second;
    }
    return panels;
}

// Turns each index back into a Reason to get its name, so names and counts pair one to one in
// enumeration order. Each load is separate, so the values need not come from a single instant.
template <typename Reason, std::size_t count>
ReasonCounts reason_counts(const std::array<std::atomic<uint64_t>, count>& counts) {
    ReasonCounts result;
    for (std::size_t i = 0; i < count; ++i) {
        result.emplace_back(reason_name(static_cast<Reason>(i)), counts[i].load());
    }
    return result;
}

// Must run after panel_statuses. logged_in is summed from the panels, so it counts authorized
// connections only for panel ids in the list, not server_figures.logged_in.
ServerStatus server_status(const std::vector<PanelStatus>& panels) {
    ServerStatus status;
    status.awaiting_login = connections_awaiting_login();
    for (const PanelStatus& panel : panels) status.logged_in += panel.servers_logged_in;
    // Each of these assignments is an implicit atomic load.
    status.frames_sent = server_figures.frames_sent;
    status.output_bytes_queued = server_figures.output_bytes_queued;
    status.failed_logins = server_figures.failed_logins;
    status.accepted_logins = server_figures.accepted_logins;
    status.logins_refused = reason_counts<LoginRefusal>(server_figures.logins_refused);
    status.connections_refused =
        reason_counts<ConnectionRefusal>(server_figures.connections_refused);
    status.connections_closed = reason_counts<OutputClosing>(server_figures.connections_closed);
    return status;
}

}  // namespace

namespace {

// Walks fixed reason lists, so every reason is shown with 0 when the figures lack it. A key that
// is not in a list is not shown at all.
SdkHostStatus sdk_host_status(const SdkHostFigures& figures) {
    SdkHostStatus status;
    status.starts = figures.starts;
    for (const char* reason : {"exit", "signal", "exception", "limit", "malformed"}) {
        auto found = figures.ends.find(reason);
        status.ends.emplace_back(reason, found == figures.ends.end() ? 0 : found->second);
    }
    // A zero start stays 0, unlike the link and reload times, which fall back to the service's
    // start.
    status.last_start_seconds = figures.last_start_us != 0 ? seconds_of(figures.last_start_us) : 0;
    status.hosts = figures.hosts;
    for (const char* reason : {"named", "alone", "split", "renewed", "returned"}) {
        auto found = figures.moves.find(reason);
        status.moves.emplace_back(reason, found == figures.moves.end() ? 0 : found->second);
    }
    return status;
}

SettingsStatus settings_status() {
    SettingsStatus status;
    status.reloads_applied = reload_figures.applied;
    status.reloads_refused = reload_figures.refused;
    status.last_reload_successful = reload_figures.last_successful;
    const uint64_t last = reload_figures.last_us;
    // Zero means no reload came, so the service's start is shown instead.
    status.last_reload_seconds = last != 0 ? seconds_of(last) : process_start_seconds;
    status.file_writable_by_all = settings_file_writable_by_all;
    return status;
}

}  // namespace

// The SDK host figures are read once and shared by the panels and the host status, so both
// describe the same moment. The panels come before the server status because server_status sums
// them.
StatusSnapshot take_snapshot() {
    StatusSnapshot snapshot;
    const SdkHostFigures hosts = sdk_host_figures();
    snapshot.panels = panel_statuses(hosts);
    snapshot.server = server_status(snapshot.panels);
    snapshot.process = {ALVORIN_VERSION, process_start_seconds, platform::read_process_figures()};
    snapshot.sdk_host = sdk_host_status(hosts);
    snapshot.settings = settings_status();
    return snapshot;
}

}  // namespace paradox
