// Writes the status as Prometheus metrics and as JSON. Every text written is one of ours (names,
// reasons, the version), so only numbers come from outside and nothing needs escaping.
#include "paradox/status/status_page.hpp"

#include <cstdio>
#include <functional>

namespace paradox {

namespace {

// %.15g keeps 15 significant digits: 1.5 prints as "1.5", and 1700000000.123456 prints as
// "1700000000.12346". Its longest output fits well within 32 bytes.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// A bool or a uint32_t converts equally well to uint64_t and to double, so callers wrap those in
// uint64_t{} to pick this overload without ambiguity.
std::string number(uint64_t value) {
    return std::to_string(value);
}

// One metric family: its help and type lines, then one sample per call of `add`.
class Family {
  public:
    // Writes the HELP and TYPE lines on construction, so every sample added later follows them
    // within the family.
    Family(std::string& out, const char* name, const char* type, const char* help)
        : out_(out), name_(name) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Empty labels give the bare name; for example, labels reason="malformed" with value 3 write
    // name{reason="malformed"} 3.
    void add(const std::string& labels, const std::string& value) {
        out_ += name_;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + value + "\n";
    }

  private:
    // Refers to the caller's string, so a Family must not outlive it.
    std::string& out_;
    const char* name_;
};

// For example, panel 7 gives panel_id="7", which the callers extend with further labels after a
// comma.
std::string panel_label(const PanelStatus& panel) {
    return "panel_id=\"" + std::to_string(panel.panel_id) + "\"";
}

using PanelValue = std::function<std::string(const PanelStatus&)>;

// Writes one family with one sample per panel, in snapshot order, and takes each value from the
// callback.
void per_panel(std::string& out, const StatusSnapshot& snapshot, const char* name, const char* type,
               const char* help, const PanelValue& value) {
    Family family(out, name, type, help);
    for (const PanelStatus& panel : snapshot.panels) family.add(panel_label(panel), value(panel));
}

// Writes four samples per panel, each labelled with both the panel and the kind, such as
// panel_id="7",kind="zone".
void panel_objects(std::string& out, const StatusSnapshot& snapshot) {
    Family family(out, "alvorin_panel_objects", "gauge", "Objects of the panel by kind.");
    for (const PanelStatus& panel : snapshot.panels) {
        for (std::size_t kind = 0; kind < panel.objects.size(); ++kind) {
            family.add(panel_label(panel) + ",kind=\"" + object_kind_names[kind] + "\"",
                       number(panel.objects[kind]));
        }
    }
}

void panel_commands(std::string& out, const StatusSnapshot& snapshot) {
    Family family(out, "alvorin_panel_commands_total", "counter",
                  "Servers' commands for the panel by outcome: done, dropped because stale, "
                  "dropped because the panel was offline, failed.");
    for (const PanelStatus& panel : snapshot.panels) {
        // The outcomes are written in a fixed order within each panel.
        const std::pair<const char*, uint64_t> outcomes[] = {{"done", panel.commands_done},
                                                             {"stale", panel.commands_stale},
                                                             {"offline", panel.commands_offline},
                                                             {"failed", panel.commands_failed}};
        for (const auto& [outcome, count] : outcomes) {
            family.add(panel_label(panel) + ",outcome=\"" + outcome + "\"", number(count));
        }
    }
}

// The time from a server's command frame to the library's answer, as a summary without
// quantiles: its sum and count, whose rates give the mean round trip.
void command_round_trips(std::string& out, const StatusSnapshot& snapshot) {
    // Writes its lines itself rather than through Family, because the summary needs two sample
    // names, _sum and _count, under one HELP and TYPE pair.
    const std::string name = "alvorin_panel_command_round_trip_seconds";
    out += "# HELP " + name +
           " Commands run for the panel, from the server's frame to the library's answer.\n";
    out += "# TYPE " + name + " summary\n";
    for (const PanelStatus& panel : snapshot.panels) {
        // The labels end in a space, so each line reads, for example, name_sum{panel_id="7"} 0.25.
        const std::string labels = "{" + panel_label(panel) + "} ";
        out += name + "_sum" + labels + number(panel.command_round_trip_seconds) + "\n";
        out += name + "_count" + labels + number(panel.commands_timed) + "\n";
    }
}

// Writes the families in this fixed order. Every per-panel family has one sample for each panel in
// the snapshot.
void panel_metrics(std::string& out, const StatusSnapshot& snapshot) {
    per_panel(out, snapshot, "alvorin_panel_linked", "gauge",
              "1 while the service's link to the panel is up.",
              [](const PanelStatus& p) { return number(uint64_t{p.linked}); });
    per_panel(out, snapshot, "alvorin_panel_link_changed_timestamp_seconds", "gauge",
              "When the link last came up or went down (the service's start if never).",
              [](const PanelStatus& p) { return number(p.link_changed_seconds); });
    per_panel(out, snapshot, "alvorin_panel_link_losses_total", "counter",
              "Links to the panel that were up and went down.",
              [](const PanelStatus& p) { return number(p.link_losses); });
    per_panel(out, snapshot, "alvorin_panel_last_event_timestamp_seconds", "gauge",
              "When the panel last reported a state change or a trouble (0: not yet).",
              [](const PanelStatus& p) { return number(p.last_event_seconds.value_or(0)); });
    per_panel(out, snapshot, "alvorin_panel_state_changes_total", "counter",
              "Objects' states that the panel reported changed.",
              [](const PanelStatus& p) { return number(p.state_changes); });
    panel_objects(out, snapshot);
    panel_commands(out, snapshot);
    command_round_trips(out, snapshot);
    per_panel(out, snapshot, "alvorin_panel_slow_commands_total", "counter",
              "Commands done or failed that took the panel longer than its answer limit.",
              [](const PanelStatus& p) { return number(p.commands_slow); });
    per_panel(out, snapshot, "alvorin_panel_slow", "gauge",
              "1 while the panel is set aside because its calls time out.",
              [](const PanelStatus& p) { return number(uint64_t{p.slow}); });
    per_panel(out, snapshot, "alvorin_panel_servers_logged_in", "gauge",
              "Servers logged in for the panel.",
              [](const PanelStatus& p) { return number(p.servers_logged_in); });
}

// Writes the samples in ReasonCounts order: enumeration order for the server counts, and the fixed
// lists of sdk_host_status for the host counts.
void by_reason(std::string& out, const char* name, const char* help, const ReasonCounts& counts) {
    Family family(out, name, "counter", help);
    for (const auto& [reason, count] : counts)
        family.add("reason=\"" + reason + "\"", number(count));
}

// A temporary Family writes the header and one sample without labels, then is gone before the next
// family starts.
void single(std::string& out, const char* name, const char* type, const char* help,
            const std::string& value) {
    Family(out, name, type, help).add("", value);
}

// The connections family holds two samples told apart by their state label.
void server_metrics(std::string& out, const ServerStatus& server) {
    Family connections(out, "alvorin_server_connections", "gauge",
                       "Server connections waiting for a login, and logged in.");
    connections.add("state=\"awaiting_login\"", number(server.awaiting_login));
    connections.add("state=\"logged_in\"", number(server.logged_in));
    single(out, "alvorin_server_frames_sent_total", "counter", "Frames written to servers.",
           number(server.frames_sent));
    single(out, "alvorin_server_output_queued_bytes", "gauge",
           "Bytes of frames waiting to be written to servers.", number(server.output_bytes_queued));
    single(out, "alvorin_server_failed_logins_total", "counter",
           "Logins whose credential did not match.", number(server.failed_logins));
    single(out, "alvorin_server_accepted_logins_total", "counter",
           "Logins whose credential matched.", number(server.accepted_logins));
    by_reason(out, "alvorin_server_logins_refused_total",
              "Logins refused without comparing the credential, by reason.", server.logins_refused);
    by_reason(out, "alvorin_server_connections_refused_total",
              "Connections closed as soon as accepted, by reason.", server.connections_refused);
    by_reason(out, "alvorin_server_connections_closed_total",
              "Logged-in connections closed for output they did not read, by bound.",
              server.connections_closed);
}

// Each reason family always lists every reason, because sdk_host_status fills the zeros.
void sdk_host_metrics(std::string& out, const SdkHostStatus& host) {
    single(out, "alvorin_sdk_host_starts_total", "counter",
           "Starts of the process that runs the panel library.", number(host.starts));
    by_reason(out, "alvorin_sdk_host_ends_total",
              "Ends of the panel library's process that the service did not ask for, by how it "
              "ended: exit, signal, exception, a call past its limit, a message that could not be "
              "read.",
              host.ends);
    single(out, "alvorin_sdk_host_last_start_timestamp_seconds", "gauge",
           "When the panel library's process last started (0: never).",
           number(host.last_start_seconds));
    single(out, "alvorin_sdk_hosts", "gauge", "Processes running the panel library.",
           number(host.hosts));
    by_reason(out, "alvorin_sdk_host_moves_total",
              "Panels moved to another process of the panel library, or set apart in their own, "
              "by reason: named (the library ended twice while serving it), alone (it ended "
              "again with the panel alone), split (its process's panels were split), renewed "
              "(set apart, its entry changed), returned (back after a quiet period).",
              host.moves);
}

// Only panels that have an SDK host get a sample here, while set_apart below writes 0 or 1 for
// every panel.
void panel_host_metrics(std::string& out, const StatusSnapshot& snapshot) {
    Family hosts(out, "alvorin_panel_sdk_host", "gauge",
                 "The process of the panel library that serves the panel (0: the shared one).");
    for (const PanelStatus& panel : snapshot.panels)
        if (panel.sdk_host) hosts.add(panel_label(panel), number(uint64_t{*panel.sdk_host}));
    per_panel(out, snapshot, "alvorin_panel_set_apart", "gauge",
              "1 while the panel has a process of the panel library of its own because the "
              "library faulted while serving it.",
              [](const PanelStatus& panel) { return number(uint64_t{panel.set_apart ? 1u : 0u}); });
}

// A single family holds both results, told apart by the result label.
void settings_metrics(std::string& out, const SettingsStatus& settings) {
    Family reloads(out, "alvorin_settings_reloads_total", "counter",
                   "Reloads of the settings file: applied, or refused for a fault in the file.");
    reloads.add("result=\"applied\"", number(settings.reloads_applied));
    reloads.add("result=\"refused\"", number(settings.reloads_refused));
    single(out, "alvorin_settings_last_reload_successful", "gauge",
           "1 when the last reload was applied (or none came since the start), 0 when refused.",
           number(uint64_t{settings.last_reload_successful}));
    single(out, "alvorin_settings_last_reload_timestamp_seconds", "gauge",
           "When the settings were last reloaded, applied or refused (the service's start if "
           "never).",
           number(settings.last_reload_seconds));
    single(out, "alvorin_settings_file_writable_by_all", "gauge",
           "1 when every user of the machine may write the settings file, which holds the "
           "panels' passwords, as found at the start or the last reload; 0 otherwise.",
           number(uint64_t{settings.file_writable_by_all}));
}

// Build info is the usual constant 1 carrying the version as a label. A process figure the
// platform did not supply leaves out its whole family, HELP and TYPE included.
void process_metrics(std::string& out, const ProcessStatus& process) {
    Family(out, "alvorin_build_info", "gauge", "The service's version.")
        .add("version=\"" + process.version + "\"", "1");
    single(out, "process_start_time_seconds", "gauge", "Start time of the process since the epoch.",
           number(process.start_seconds));
    const platform::ProcessFigures& figures = process.figures;
    if (figures.resident_bytes) {
        single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               number(*figures.resident_bytes));
    }
    if (figures.open_descriptors) {
        single(out, "process_open_fds", "gauge", "Open file descriptors (handles on Windows).",
               number(*figures.open_descriptors));
    }
    if (figures.descriptor_limit) {
        single(out, "process_max_fds", "gauge", "Most file descriptors the process may open.",
               number(*figures.descriptor_limit));
    }
    if (figures.cpu_seconds) {
        single(out, "process_cpu_seconds_total", "counter",
               "User and system CPU time spent, in seconds.", number(*figures.cpu_seconds));
    }
}

// Wraps the text in quotes as it stands.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string field(const char* name, const std::string& value) {
    return quoted(name) + ":" + value;
}

// A size above 1 means an item was already written, so a comma goes before each later item; for
// example, items a and b with '[' and ']' give [a,b], and no items give [].
std::string joined(const std::vector<std::string>& items, char open, char close) {
    std::string out(1, open);
    for (const std::string& item : items) {
        if (out.size() > 1) out += ",";
        out += item;
    }
    return out + close;
}

std::string object(const std::vector<std::string>& fields) {
    return joined(fields, '{', '}');
}

std::string boolean(bool value) {
    return value ? "true" : "false";
}

// An empty optional gives null. A present value goes through number, whose overload depends on
// Value.
template <typename Value>
std::string or_null(const std::optional<Value>& value) {
    return value ? number(*value) : "null";
}

// The objects become one JSON object keyed by kind name, such as
// {"area":2,"zone":12,"door":0,"pgm":1}.
std::string panel_json(const PanelStatus& panel) {
    std::vector<std::string> objects;
    for (std::size_t kind = 0; kind < panel.objects.size(); ++kind) {
        objects.push_back(field(object_kind_names[kind], number(panel.objects[kind])));
    }
    // sdk_host is widened to optional<uint64_t> so that number is not ambiguous for a uint32_t.
    return object({field("panel_id", number(uint64_t{panel.panel_id})),
                   field("linked", boolean(panel.linked)),
                   field("link_changed_time", number(panel.link_changed_seconds)),
                   field("link_losses", number(panel.link_losses)),
                   field("last_event_time", or_null(panel.last_event_seconds)),
                   field("objects", object(objects)),
                   field("commands", object({field("done", number(panel.commands_done)),
                                             field("stale", number(panel.commands_stale)),
                                             field("offline", number(panel.commands_offline)),
                                             field("failed", number(panel.commands_failed))})),
                   field("slow_commands", number(panel.commands_slow)),
                   field("slow", boolean(panel.slow)),
                   field("servers_logged_in", number(panel.servers_logged_in)),
                   field("sdk_host", or_null(std::optional<uint64_t>(panel.sdk_host))),
                   field("set_apart", panel.set_apart ? quoted(*panel.set_apart) : "null")});
}

// The reason names become the keys, kept in the order of the counts.
std::string reasons_json(const ReasonCounts& counts) {
    std::vector<std::string> fields;
    for (const auto& [reason, count] : counts)
        fields.push_back(field(reason.c_str(), number(count)));
    return object(fields);
}

std::string server_json(const ServerStatus& server) {
    return object({field("connections_awaiting_login", number(server.awaiting_login)),
                   field("connections_logged_in", number(server.logged_in)),
                   field("frames_sent", number(server.frames_sent)),
                   field("output_queued_bytes", number(server.output_bytes_queued)),
                   field("failed_logins", number(server.failed_logins)),
                   field("logins_refused", reasons_json(server.logins_refused)),
                   field("connections_refused", reasons_json(server.connections_refused)),
                   field("connections_closed", reasons_json(server.connections_closed))});
}

std::string settings_json(const SettingsStatus& settings) {
    return object({field("reloads_applied", number(settings.reloads_applied)),
                   field("reloads_refused", number(settings.reloads_refused)),
                   field("last_reload_successful", boolean(settings.last_reload_successful)),
                   field("last_reload_time", number(settings.last_reload_seconds)),
                   field("file_writable_by_all", boolean(settings.file_writable_by_all))});
}

// A figure the platform did not supply is written as null rather than left out.
std::string process_json(const ProcessStatus& process) {
    const platform::ProcessFigures& figures = process.figures;
    return object({field("version", quoted(process.version)),
                   field("start_time", number(process.start_seconds)),
                   field("resident_memory_bytes", or_null(figures.resident_bytes)),
                   field("open_fds", or_null(figures.open_descriptors)),
                   field("max_fds", or_null(figures.descriptor_limit)),
                   field("cpu_seconds", or_null(figures.cpu_seconds))});
}

}  // namespace

// Panels are written in snapshot order, and the whole text ends in a newline.
std::string status_json(const StatusSnapshot& snapshot) {
    std::vector<std::string> panels;
    for (const PanelStatus& panel : snapshot.panels) panels.push_back(panel_json(panel));
    return object({field("panels", joined(panels, '[', ']')),
                   field("server", server_json(snapshot.server)),
                   field("settings", settings_json(snapshot.settings)),
                   field("process", process_json(snapshot.process))}) +
           "\n";
}

// Appends every section to one string in a fixed order, panels first and the process last.
std::string metrics_text(const StatusSnapshot& snapshot) {
    std::string out;
    panel_metrics(out, snapshot);
    server_metrics(out, snapshot.server);
    sdk_host_metrics(out, snapshot.sdk_host);
    panel_host_metrics(out, snapshot);
    settings_metrics(out, snapshot.settings);
    process_metrics(out, snapshot.process);
    return out;
}

}  // namespace paradox
