// The reload of the settings, run on the service thread one at a time. The new list of panel
// entries goes into force on the I/O thread together with the closing of the servers it leaves
// without a login (panels removed, logins or passwords changed), so that no login can fall
// between the two; the panel worker then links, relinks and unlinks the panels that changed.
#include "paradox/alvorin/reload.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "paradox/alvorin/status_line.hpp"
#include "paradox/config/panel_changes.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/panel/session.hpp"
#include "paradox/platform/service_manager.hpp"
#include "paradox/server/connection_registry.hpp"
#include "paradox/server/control_queue.hpp"
#include "paradox/server/listener.hpp"
#include "src/clock.hpp"

namespace paradox {

namespace {

std::atomic<bool> reload_asked{false};

// The panels whose servers logged in with what the new settings no longer hold.
std::set<uint32_t> panels_to_log_out(const std::vector<PanelDifference>& differences) {
    std::set<uint32_t> panels;
    for (const PanelDifference& difference : differences) {
        if (difference.change == PanelChange::removed ||
            difference.change == PanelChange::credentials) {
            panels.insert(difference.panel_id);
        }
    }
    return panels;
}

void swap_and_log_out(PanelEntries entries, const std::set<uint32_t>& panels) {
    install_panel_entries(std::move(entries));
    close_selected([&panels](const KestrumConnection& connection) {
        return connection.authorized() && panels.contains(connection.panel_id());
    });
    // A server commands only its own panel, so these are the closed servers' commands; here, on
    // the thread that queues commands, no later one of theirs can slip in.
    drop_waiting_commands(
        [&panels](int32_t panel_id) { return panels.contains(static_cast<uint32_t>(panel_id)); },
        "logged out");
}

// On the I/O thread, where logins run; at once when there is no listener.
void put_in_force(PanelEntries entries, std::set<uint32_t> panels) {
    boost::asio::io_context* io = listener_context();
    if (io == nullptr) return swap_and_log_out(std::move(entries), panels);
    std::packaged_task<void()> swap([&] { swap_and_log_out(std::move(entries), panels); });
    std::future<void> done = swap.get_future();
    boost::asio::post(*io, [&swap] { swap(); });
    done.wait();
}

void count_reload(bool applied) {
    ++(applied ? reload_figures.applied : reload_figures.refused);
    reload_figures.last_successful = applied;
    reload_figures.last_us = util::utc_now_us();
}

void refuse(const std::string& reason) {
    log_line("Settings not reloaded: %s\n", reason.c_str());
    count_reload(false);
    platform::report_reloaded("Settings not reloaded: " + reason);
}

std::string joined(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

size_t count_of(const std::vector<PanelDifference>& differences, PanelChange change) {
    return static_cast<size_t>(std::count_if(
        differences.begin(), differences.end(),
        [change](const PanelDifference& difference) { return difference.change == change; }));
}

void log_applied(const std::vector<PanelDifference>& differences,
                 const std::vector<std::string>& waiting) {
    log_line("Settings reloaded: %zu panels added, %zu changed, %zu removed, %zu unchanged\n",
             count_of(differences, PanelChange::added),
             count_of(differences, PanelChange::address) +
                 count_of(differences, PanelChange::credentials),
             count_of(differences, PanelChange::removed),
             count_of(differences, PanelChange::unchanged));
    if (!waiting.empty()) {
        log_line("Settings reloaded without %s: they take effect at the next start\n",
                 joined(waiting).c_str());
    }
}

void apply(SettingsFile file) {
    const PanelList before = panel_entries();
    PanelEntries after = entries_from(std::move(file.entries), *before);
    const std::vector<PanelDifference> differences = compare_panels(*before, after);
    put_in_force(std::move(after), panels_to_log_out(differences));
    wake_panel_worker();
    log_applied(differences, keys_waiting_for_restart(file));
    count_reload(true);
    platform::report_reloaded(current_activity());
}

void reload(bool applicable) {
    platform::report_reloading();
    if (!applicable) {
        return refuse("the service did not start with its settings; restart it instead");
    }
    point_out_writable_settings_file();
    SettingsReading reading = read_settings_again();
    if (!reading.file) {
        // The fault's line as start-up logs it, then why nothing changed.
        log_line("%s", reading.fault.c_str());
        return refuse(reading.fault.substr(0, reading.fault.find('\n')));
    }
    apply(std::move(*reading.file));
}

}  // namespace

void ask_for_reload() {
    reload_asked = true;
    platform::wake_service_thread();
}

void reload_if_asked(bool applicable) {
    if (reload_asked.exchange(false)) reload(applicable);
}

}  // namespace paradox
