// The panel worker and the connection-status callback.
//
// An offline panel is retried with a delay of its own (1 s, doubling, at most 30 s) so that it does
// not hold back the others, and the worker sleeps on the command queue's signal (at most 100 ms)
// whenever a pass executed no command, so an idle service uses no CPU.
#include "paradox/panel/session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "paradox/config/process_state.hpp"
#include "paradox/log/log.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/documents/status_lists.hpp"
#include "paradox/panel/commands.hpp"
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
constexpr auto idle_wait = std::chrono::milliseconds(100);
constexpr uint64_t trouble_interval_us = 300'000'000;
constexpr int32_t connect_timeout = 30;

// When each entry (by its index in connection_list) may next be tried, and its current delay.
// Touched only by the panel worker.
struct RetryState {
    Clock::time_point next_attempt{};
    Clock::duration delay = first_retry_delay;
};
std::vector<RetryState> retry_states;

RetryState& retry_state_of(size_t index) {
    if (retry_states.size() < connection_list.size()) retry_states.resize(connection_list.size());
    return retry_states[index];
}

void schedule_retry(RetryState& state) {
    state.next_attempt = Clock::now() + state.delay;
    state.delay = std::min<Clock::duration>(state.delay * 2, longest_retry_delay);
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
    sdk_start_monitoring(entry.panel_id);
    if (auto monitoring = sdk_read(SdkText::monitoring, entry.panel_id)) {
        parse_monitoring_info(entry.panel_id, *monitoring);
    }
    log_line("Send new tree\n");
    send_new_tree(entry.panel_id);
}

void connect_entry(ConnectionSettings& entry, RetryState& retry) {
    try {
        if (!connect_panel(entry)) {
            log_line("Could not create connection to %s:%i\n", entry.host.c_str(),
                     static_cast<int>(entry.port));
            schedule_retry(retry);
            return;
        }
        retry = RetryState{};
        entry.connected = true;
        send_link_status(entry);
        // A reconnected panel is read again from the start; its old objects must not stay.
        clear_objects(entry.panel_id);
        read_connected_panel(entry);
    } catch (const std::exception& error) {
        log_line("Connect error: %s\n", error.what());
    }
}

void connect_panels() {
    if (stop_requested) return;
    for (size_t index = 0; index < connection_list.size(); ++index) {
        ConnectionSettings& entry = connection_list[index];
        if (entry.connected) continue;
        RetryState& retry = retry_state_of(index);
        if (Clock::now() < retry.next_attempt) continue;
        connect_entry(entry, retry);
        ++platform::progress.panel_worker;  // a connection attempt may take the SDK's 30 s
    }
}

// Executes the oldest queued command, if any; true when one was executed.
bool execute_next_command() {
    std::lock_guard lock(control_queue_mutex);
    if (control_queue.empty()) return false;
    ControlCommand command = control_queue.front();
    execute_command(command);
    control_queue.pop_front();
    return true;
}

void check_troubles(ConnectionSettings& entry) {
    if (!sdk_has_read_monitoring()) return;
    uint64_t now = util::utc_now_us();
    if (entry.last_trouble_report != 0 && now - entry.last_trouble_report <= trouble_interval_us)
        return;
    auto text = sdk_read(SdkText::monitoring, entry.panel_id);
    if (!text) return;
    for (const std::string& trouble : parse_troubles_info(*text)) {
        send_trouble_text(trouble, entry.panel_id);
        entry.last_trouble_report = util::utc_now_us();
    }
}

bool any_connected() {
    return std::any_of(connection_list.begin(), connection_list.end(),
                       [](const ConnectionSettings& entry) { return entry.connected.load(); });
}

// Sleeps until a command can be executed, a stop is requested, or 100 ms have passed.
void wait_for_work() {
    std::unique_lock lock(control_queue_mutex);
    control_queue_signal.wait_for(lock, idle_wait, [] {
        return stop_requested.load() || (!control_queue.empty() && any_connected());
    });
}

// One pass over the entries; true when it executed a command.
bool run_pass() {
    bool executed = false;
    for (ConnectionSettings& entry : connection_list) {
        if (!entry.connected) {
            connect_panels();
            continue;
        }
        executed = execute_next_command() || executed;
        check_troubles(entry);
    }
    return executed;
}

void panel_loop() {
    while (!stop_requested) {
        ++platform::progress.panel_worker;  // seen by the service manager's watchdog
        if (!run_pass()) wait_for_work();
    }
    sdk_unregister_all_callbacks();
    for (const ConnectionSettings& entry : connection_list) sdk_disconnect_panel(entry.panel_id);
}

}  // namespace

void panel_worker() {
    sdk_register_callbacks(on_connection_status, on_monitoring_status);
    connect_panels();
    panel_loop();
}

void PARADOX_API_CALL on_connection_status(uint32_t panel_id, const sdk_char* status) {
    auto entry = std::find_if(connection_list.begin(), connection_list.end(),
                              [panel_id](const auto& e) { return e.panel_id == panel_id; });
    if (entry == connection_list.end()) return;
    std::wstring text = sdk_text::wide_from_sdk(status);
    log_line("STATUS %ls\n", text.c_str());
    if (text != L"DISCONNECTED") return;
    entry->connected = false;
    send_link_status(*entry);
    sdk_disconnect_panel(panel_id);
}

void wake_panel_worker() {
    control_queue_signal.notify_all();
}

void reset_panel_session() {
    retry_states.clear();
}

}  // namespace paradox
