// The panel worker and the connection-status callback.
//
// Each pass gives every due offline panel at most one connection attempt and executes the queued
// commands after each attempt, so an offline or silent panel costs the others at most one attempt.
// An offline panel is retried with a delay of its own (1 s, doubling, at most 30 s) that starts
// afresh only after a link has stayed up for a while, so a module that drops every link is not
// hammered. The worker sleeps on the command queue's signal (at most 100 ms) between passes, and
// reads a quiet panel's troubles every two seconds, so an idle service uses next to no CPU.
#include "paradox/panel/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "paradox/config/process_state.hpp"
#include "paradox/log/log.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/commands.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/panel/documents/status_lists.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/platform/service_manager.hpp"
#include "paradox/sdk_api/sdk_text.hpp"
#include "paradox/server/broadcast.hpp"
#include "paradox/server/control_queue.hpp"
#include "src/clock.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto first_retry_delay = std::chrono::seconds(1);
constexpr auto longest_retry_delay = std::chrono::seconds(30);
// A link that lasted this long was a working one: its loss starts the retry delays afresh.
constexpr auto stable_link = std::chrono::seconds(30);
constexpr auto idle_wait = std::chrono::milliseconds(100);
// A quiet panel's troubles are read this often. Each read is a request to the panel's module, which
// serves few a second, and wakes the SDK and this worker: with many panels the polls are what an
// idle service spends its processor time on.
constexpr auto trouble_poll_interval = std::chrono::seconds(2);
constexpr uint64_t trouble_interval_us = 300'000'000;
// Longer than one connection attempt of the stand-in SDK, so a command behind one still runs.
constexpr auto command_wait_limit = std::chrono::seconds(10);
constexpr int32_t connect_timeout = 30;

// What the worker keeps of each entry (by its index in connection_list). Worker only.
struct EntryState {
    Clock::time_point next_attempt{};
    Clock::duration delay = first_retry_delay;
    std::optional<Clock::time_point> up_since;  // set while the worker holds a link
    Clock::time_point next_trouble_poll{};
};
std::vector<EntryState> entry_states;

// Losses reported by the SDK per entry, counted by the callback after its disconnect, so the
// worker can tell that a link it has just opened was lost before it marked it connected.
std::unique_ptr<std::atomic<uint32_t>[]> link_losses;
size_t link_loss_count = 0;

void prepare_entry_states() {
    entry_states.assign(connection_list.size(), EntryState{});
    link_losses = std::make_unique<std::atomic<uint32_t>[]>(connection_list.size());
    link_loss_count = connection_list.size();
}

void schedule_retry(EntryState& state) {
    state.next_attempt = Clock::now() + state.delay;
    state.delay = std::min<Clock::duration>(state.delay * 2, longest_retry_delay);
}

// The worker's first look at an entry whose link the SDK reported lost.
void note_lost_link(EntryState& state) {
    if (!state.up_since) return;
    if (Clock::now() - *state.up_since >= stable_link) {
        state.delay = first_retry_delay;
        state.next_attempt = Clock::now();
    } else {
        schedule_retry(state);
    }
    state.up_since.reset();
}

// Marks the entry linked or not, and records when that changed and each link lost; gives the mark
// it had.
bool mark_link(ConnectionSettings& entry, bool up) {
    bool was = entry.connected.exchange(up);
    if (was == up) return was;
    entry.activity.link_changed_us = util::utc_now_us();
    if (!up) ++entry.activity.link_losses;
    return was;
}

bool connect_panel(ConnectionSettings& entry) {
    SdkResult status =
        sdk_connect_panel(entry.panel_id, build_settings_document(entry), connect_timeout);
    log_line("Paradox: panel_id %u connect status = %s 0x%x\n", entry.panel_id,
             status.ok ? "connected" : "not connected", static_cast<uint32_t>(status.result));
    return status.ok;
}

// Reads a freshly connected panel whole, starts its monitoring and hands its tree to the servers.
void read_connected_panel(ConnectionSettings& entry) {
    PanelDescription description;
    if (auto info = sdk_read(SdkText::panel_info, entry.panel_id)) {
        parse_panel_info(*info, description);
    }
    read_areas(entry);
    read_zones(entry, description.description);
    read_pgms(entry);
    expect_first_monitoring(entry.panel_id);
    sdk_start_monitoring(entry.panel_id);
    if (auto monitoring = sdk_read(SdkText::monitoring, entry.panel_id)) {
        parse_monitoring_info(entry.panel_id, *monitoring);
    }
    log_line("Send new tree\n");
    send_new_tree(entry.panel_id);
}

// A panel that failed while it was read is taken down whole and retried, rather than left
// marked connected with a partial tree that its servers would never see completed.
void drop_failed_link(ConnectionSettings& entry, EntryState& state) {
    sdk_disconnect_panel(entry.panel_id);
    if (mark_link(entry, false)) send_link_status(entry);
    clear_objects(entry.panel_id);
    state.up_since.reset();
    schedule_retry(state);
}

// True when the link came up and stayed up until it was marked connected.
bool open_link(size_t index, ConnectionSettings& entry, EntryState& state) {
    const uint32_t losses = link_losses[index].load();
    if (!connect_panel(entry)) {
        log_line("Could not create connection to %s:%i\n", entry.host.c_str(),
                 static_cast<int>(entry.port));
        schedule_retry(state);
        return false;
    }
    mark_link(entry, true);
    if (link_losses[index].load() != losses) {
        // Lost while the attempt was returning; the loss may have come before the mark above.
        sdk_disconnect_panel(entry.panel_id);
        mark_link(entry, false);
        schedule_retry(state);
        return false;
    }
    state.up_since = Clock::now();
    return true;
}

void connect_entry(size_t index) {
    ConnectionSettings& entry = connection_list[index];
    EntryState& state = entry_states[index];
    try {
        if (!open_link(index, entry, state)) return;
        send_link_status(entry);
        // A reconnected panel is read again from the start; its old objects must not stay.
        clear_objects(entry.panel_id);
        read_connected_panel(entry);
    } catch (const std::exception& error) {
        log_line("Connect error: %s\n", error.what());
        drop_failed_link(entry, state);
    }
}

// A command runs only while it is still what the server wants: not after its panel was lost
// (the server was told so), and not long after it was sent.
void run_command(const ControlCommand& command) {
    ConnectionSettings* entry = entry_for_panel(static_cast<uint32_t>(command.panel_id));
    if (Clock::now() - command.queued_at > command_wait_limit) {
        if (entry != nullptr) ++entry->activity.commands_stale;
        return report_dropped_command(command.panel_id, "waited too long");
    }
    if (entry != nullptr && !entry->connected) {
        ++entry->activity.commands_offline;
        return report_dropped_command(command.panel_id, "panel not connected");
    }
    execute_command(command);
}

// Executes the queued commands, oldest first, each outside the queue's lock.
void run_queued_commands() {
    while (!stop_requested) {
        std::optional<ControlCommand> command = take_command();
        if (!command) break;
        run_command(*command);
    }
    flush_dropped_commands();
}

void check_troubles(ConnectionSettings& entry, EntryState& state) {
    if (!sdk_has_read_monitoring()) return;
    if (Clock::now() < state.next_trouble_poll) return;
    state.next_trouble_poll = Clock::now() + trouble_poll_interval;
    uint64_t now = util::utc_now_us();
    if (entry.last_trouble_report != 0 && now - entry.last_trouble_report <= trouble_interval_us)
        return;
    auto text = sdk_read(SdkText::monitoring, entry.panel_id);
    if (!text) return;
    for (const std::string& trouble : parse_troubles_info(*text)) {
        send_trouble_text(trouble, entry.panel_id);
        entry.last_trouble_report = util::utc_now_us();
        entry.activity.last_event_us = entry.last_trouble_report;
    }
}

// Sleeps until a command waits, a stop is requested, or 100 ms have passed.
void wait_for_work() {
    std::unique_lock lock(control_queue_mutex);
    control_queue_signal.wait_for(lock, idle_wait,
                                  [] { return stop_requested.load() || !control_queue.empty(); });
}

// One pass: every connected entry's troubles, and one attempt for every due offline entry,
// with the queued commands executed before the pass and after each attempt.
void run_pass() {
    run_queued_commands();
    for (size_t index = 0; index < connection_list.size() && !stop_requested; ++index) {
        ConnectionSettings& entry = connection_list[index];
        EntryState& state = entry_states[index];
        if (entry.connected) {
            check_troubles(entry, state);
            continue;
        }
        note_lost_link(state);
        if (Clock::now() < state.next_attempt) continue;
        connect_entry(index);
        ++platform::progress.panel_worker;  // a connection attempt may take the SDK's 30 s
        run_queued_commands();
    }
}

void panel_loop() {
    while (!stop_requested) {
        ++platform::progress.panel_worker;  // seen by the service manager's watchdog
        run_pass();
        wait_for_work();
    }
    sdk_unregister_all_callbacks();
    for (const ConnectionSettings& entry : connection_list) sdk_disconnect_panel(entry.panel_id);
}

}  // namespace

void panel_worker() {
    prepare_entry_states();
    sdk_register_callbacks(on_connection_status, on_monitoring_status);
    panel_loop();
}

void PARADOX_API_CALL on_connection_status(uint32_t panel_id, const sdk_char* status) {
    auto entry = std::find_if(connection_list.begin(), connection_list.end(),
                              [panel_id](const auto& e) { return e.panel_id == panel_id; });
    if (entry == connection_list.end()) return;
    std::wstring text = sdk_text::wide_from_sdk(status);
    log_line("STATUS %ls\n", text.c_str());
    if (text != L"DISCONNECTED") return;
    // Disconnect before the mark: once the entry reads not connected the worker may connect the
    // panel again, and a disconnect arriving after that would tear the new link down.
    sdk_disconnect_panel(panel_id);
    auto index = static_cast<size_t>(entry - connection_list.begin());
    if (index < link_loss_count) ++link_losses[index];
    mark_link(*entry, false);
    send_link_status(*entry);
}

void wake_panel_worker() {
    control_queue_signal.notify_all();
}

void reset_panel_session() {
    entry_states.clear();
}

}  // namespace paradox
