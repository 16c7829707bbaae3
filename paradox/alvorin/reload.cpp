// The reload of the settings, run on the service thread one at a time. The new list of panel
// entries goes into force on the I/O thread together with the closing of the servers it leaves
// without a login (panels removed, logins or passwords changed), so that no login can fall
// between the two; the panel worker then links, relinks and unlinks the panels that changed.
#include "paradox/alvorin/reload.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "paradox/alvorin/reload_answer.hpp"
#include "paradox/alvorin/service.hpp"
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

// A reload's new list on its way to the I/O thread. Shared by both threads, since the service
// thread may stop waiting for it before the I/O thread has taken it up.
struct PendingReload {
    PanelEntries entries;
    std::set<uint32_t> panels_to_log_out;
    std::vector<PanelDifference> differences;
    std::vector<std::string> waiting;
    std::mutex mutex;
    std::condition_variable taken_up;
    bool in_force = false;
    bool given_up = false;  // the service thread stopped waiting: the I/O thread reports it
};

// A reload that the I/O thread has not put in force yet; the next one waits for it to end.
std::atomic<bool> reload_unconfirmed{false};

// Puts the list in force, then wakes the worker to link the panels that changed. A list taken up
// after the service thread stopped waiting is still the newest, so it applies, and says so.
void put_in_force(PendingReload& reload) {
    install_panel_entries(std::move(reload.entries));
    close_selected([&reload](const KestrumConnection& connection) {
        return connection.authorized() && reload.panels_to_log_out.contains(connection.panel_id());
    });
    // A server commands only its own panel, so these are the closed servers' commands; here, on
    // the thread that queues commands, no later one of theirs can slip in.
    drop_waiting_commands(
        [&reload](int32_t panel_id) {
            return reload.panels_to_log_out.contains(static_cast<uint32_t>(panel_id));
        },
        "logged out");
    wake_panel_worker();
    bool late = false;
    {
        std::lock_guard lock(reload.mutex);
        reload.in_force = true;
        late = reload.given_up;
    }
    reload.taken_up.notify_all();
    if (!late) return;
    log_line("Settings reload confirmed late: the new panel list is in force\n");
    log_applied(reload.differences, reload.waiting);
    count_reload(true);
    reload_unconfirmed = false;
}

// On the I/O thread, where logins run, so that no login falls between the new list and the
// closing of the servers it leaves without a login; at once when there is no listener. False when
// the I/O thread did not take the list up within the limit.
bool put_in_force_on_io_thread(const std::shared_ptr<PendingReload>& reload) {
    boost::asio::io_context* io = listener_context();
    if (io == nullptr) {
        put_in_force(*reload);
        return true;
    }
    boost::asio::post(*io, [reload] { put_in_force(*reload); });
    std::unique_lock lock(reload->mutex);
    if (reload->taken_up.wait_for(lock, service_limits.reload, [&] { return reload->in_force; }))
        return true;
    // Under the lock, so that a list taken up right after this reports itself late.
    reload->given_up = true;
    reload_unconfirmed = true;
    return false;
}

// The I/O thread may take the list up later: the reload is neither applied nor refused until
// then, and the service thread goes on to its health checks.
void report_unconfirmed() {
    const auto limit = service_limits.reload.count();
    const std::string within =
        limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms";
    const std::string line =
        "Settings reload not confirmed in time: the I/O thread did not take up the new panel "
        "list within " +
        within;
    log_line("%s; it applies when that thread goes on\n", line.c_str());
    reload_figures.last_successful = false;
    reload_figures.last_us = util::utc_now_us();
    platform::report_reloaded(line);
}

void apply(SettingsFile file) {
    const PanelList before = panel_entries();
    auto reload = std::make_shared<PendingReload>();
    reload->entries = entries_from(std::move(file.entries), *before);
    reload->differences = compare_panels(*before, reload->entries);
    reload->panels_to_log_out = panels_to_log_out(reload->differences);
    reload->waiting = keys_waiting_for_restart(file);
    if (!put_in_force_on_io_thread(reload)) return report_unconfirmed();
    log_applied(reload->differences, reload->waiting);
    count_reload(true);
    platform::report_reloaded(current_activity());
}

void reload(bool applicable) {
    platform::report_reloading();
    // The command word that asked waits for the first outcome after this line.
    log_line("%s\n", reload_begun_line);
    if (!applicable) {
        return refuse("the service did not start with its settings; restart it instead");
    }
    if (reload_unconfirmed) {
        return refuse("the last reload is not in force yet; the I/O thread has not taken it up");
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
