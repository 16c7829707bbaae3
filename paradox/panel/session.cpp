// The panel worker and the connection-status callback.
//
// Commands run one after another for as long as no entry is due; a due entry (a connection
// attempt, a trouble poll) is served between two commands, and one command runs after each, so a
// stream of commands never holds back a reconnection or a poll, and an offline or silent panel
// costs the others' commands at most one attempt.
// An offline panel is retried with a delay of its own (1 s, doubling, at most 30 s) that starts
// afresh only after a link has stayed up for a while, so a module that drops every link is not
// hammered. A panel whose module keeps its link but stops answering in time is "slow": its trouble
// reads are spaced out (doubling, at most a minute) and every other panel's commands run before
// its own, since one of its calls holds the worker for the SDK's whole answer limit. The SDK is
// only ever called from this one thread. Between passes the worker sleeps until its next due time
// or a command, and quiet panels' trouble reads fall due together, so an idle service rarely wakes.
// Its time comes from panel_clock, read where each time matters (an SDK call may take many
// seconds), so that tests move it on instead of waiting.
#include "paradox/panel/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "paradox/config/panel_changes.hpp"
#include "paradox/log/log.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/commands.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/panel/documents/status_lists.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/server/broadcast.hpp"
#include "paradox/server/control_queue.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/clock.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto first_retry_delay = std::chrono::seconds(1);
constexpr auto longest_retry_delay = std::chrono::seconds(30);
// A link that lasted this long was a working one: its loss starts the retry delays afresh.
constexpr auto stable_link = std::chrono::seconds(30);
// The longest sleep between passes when nothing is due: a bound, not a poll.
constexpr auto longest_wait = std::chrono::minutes(10);
constexpr uint64_t trouble_interval_us = 300'000'000;
// Longer than one connection attempt of the stand-in SDK, so a command behind one still runs.
constexpr auto command_wait_limit = std::chrono::seconds(10);
constexpr int32_t connect_timeout = 30;

SessionTiming timing;

// What the worker keeps of each panel it links, by panel id. Worker only.
struct EntryState {
    Clock::time_point next_attempt{};
    Clock::duration delay = first_retry_delay;
    std::optional<Clock::time_point> up_since;  // set while the worker holds a link
    Clock::time_point next_trouble_poll{};
    Clock::duration trouble_spacing{};  // the poll interval, longer while the panel is slow
    // The last monitoring text read and its troubles: a quiet panel's text seldom changes.
    std::wstring last_monitoring;
    std::vector<std::string> last_troubles;
};
std::unordered_map<uint32_t, EntryState> entry_states;
// The list of entries the worker has put into effect, and the panels it links from it, in list
// order. A reload puts a new list in force; the worker takes it up between two entries.
PanelList applied_list = std::make_shared<const PanelEntries>();
PanelEntries panels;
// The passes begun, and when the latest began on the worker's clock: tests wait for a pass that
// began after they moved the clock.
std::atomic<uint64_t> passes_begun{0};
std::atomic<Clock::rep> pass_began{0};
void schedule_retry(EntryState& state, Clock::time_point now) {
    state.next_attempt = now + state.delay;
    state.delay = std::min<Clock::duration>(state.delay * 2, longest_retry_delay);
}

// The worker's first look at an entry whose link the SDK reported lost.
void note_lost_link(const ConnectionSettings& entry, EntryState& state, Clock::time_point now) {
    if (!state.up_since) return;
    // A lost link is offline, and the next one starts answering afresh.
    entry.runtime->slow = false;
    if (now - *state.up_since >= stable_link) {
        state.delay = first_retry_delay;
        state.next_attempt = now;
    } else {
        schedule_retry(state, now);
    }
    state.up_since.reset();
}

// Marks the entry linked or not, and records when that changed and each link lost; gives the mark
// it had.
bool mark_link(const ConnectionSettings& entry, bool up) {
    PanelRuntime& runtime = *entry.runtime;
    bool was = runtime.connected.exchange(up);
    if (was == up) return was;
    runtime.activity.link_changed_us = util::utc_now_us();
    if (!up) ++runtime.activity.link_losses;
    return was;
}

// Quiet panels' trouble reads fall on a common grid of the poll interval, so that one wake-up of
// the worker serves them all: the first grid point at least three quarters of an interval away (a
// read woken a little late keeps its place). A slow panel's reads wait out their whole spacing.
Clock::time_point next_poll_time(const ConnectionSettings& entry, const EntryState& state,
                                 Clock::time_point now) {
    if (entry.runtime->slow) return now + state.trouble_spacing;
    const auto earliest = (now + timing.trouble_poll * 3 / 4).time_since_epoch();
    const auto past_grid = earliest % timing.trouble_poll;
    const auto to_grid = past_grid.count() == 0 ? past_grid : timing.trouble_poll - past_grid;
    return Clock::time_point(earliest + to_grid);
}

// The first answer in time after a slow spell, or a call unanswered in time while the link is
// still up, changes the panel's pace; each is logged once.
void note_answer(const ConnectionSettings& entry, EntryState& state, bool in_time) {
    if (in_time) {
        state.trouble_spacing = timing.trouble_poll;
        if (entry.runtime->slow.exchange(false))
            log_line("Paradox: panel_id %u answers again\n", entry.panel_id);
        return;
    }
    if (!entry.runtime->connected) return;
    state.trouble_spacing = std::min(state.trouble_spacing * 2, timing.longest_slow_poll);
    if (!entry.runtime->slow.exchange(true))
        log_line("Paradox: panel_id %u does not answer in time; its polls are spaced out\n",
                 entry.panel_id);
}

bool in_time(Clock::time_point started) {
    return panel_clock() - started < timing.slow_answer;
}

bool connect_panel(const ConnectionSettings& entry) {
    SdkResult status =
        sdk_connect_panel(entry.panel_id, build_settings_document(entry), connect_timeout);
    log_line("Paradox: panel_id %u connect status = %s 0x%x\n", entry.panel_id,
             status.ok ? "connected" : "not connected", static_cast<uint32_t>(status.result));
    return status.ok;
}

// Reads a freshly connected panel whole, starts its monitoring and hands its tree to the servers.
void read_connected_panel(const ConnectionSettings& entry) {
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
    end_panel_read(entry.panel_id);
    log_line("Send new tree\n");
    send_new_tree(entry.panel_id);
}

// A panel that failed while it was read is taken down whole and retried, rather than left
// marked connected with a partial tree that its servers would never see completed.
void drop_failed_link(const ConnectionSettings& entry, EntryState& state) {
    sdk_disconnect_panel(entry.panel_id);
    if (mark_link(entry, false)) send_link_status(entry);
    clear_objects(entry.panel_id);
    end_panel_read(entry.panel_id);
    state.up_since.reset();
    schedule_retry(state, panel_clock());
}

// True when the link came up and stayed up until it was marked connected.
bool open_link(const ConnectionSettings& entry, EntryState& state) {
    const uint32_t losses = entry.runtime->sdk_losses.load();
    if (!connect_panel(entry)) {
        log_line("Could not create connection to %s:%i\n", entry.host.c_str(),
                 static_cast<int>(entry.port));
        schedule_retry(state, panel_clock());
        return false;
    }
    mark_link(entry, true);
    if (entry.runtime->sdk_losses.load() != losses) {
        // Lost while the attempt was returning; the loss may have come before the mark above.
        sdk_disconnect_panel(entry.panel_id);
        mark_link(entry, false);
        schedule_retry(state, panel_clock());
        return false;
    }
    state.up_since = panel_clock();
    state.trouble_spacing = timing.trouble_poll;
    state.next_trouble_poll = *state.up_since;  // troubles already there are sent at once
    return true;
}

void connect_entry(const ConnectionSettings& entry, EntryState& state) {
    try {
        if (!open_link(entry, state)) return;
        send_link_status(entry);
        // A reconnected panel is read again from the start; its old objects must not stay.
        begin_panel_read(entry.panel_id);
        read_connected_panel(entry);
    } catch (const std::exception& error) {
        log_line("Connect error: %s\n", error.what());
        drop_failed_link(entry, state);
    }
}

// The entry of a panel the worker links; null for a panel it does not (one a reload removed).
const ConnectionSettings* linked_entry(int32_t panel_id) {
    PanelEntry entry = entry_for_panel(panels, static_cast<uint32_t>(panel_id));
    return entry.get();  // owned by panels
}

// A command runs only while it is still what the server wants: not after its panel was lost
// (the server was told so) or removed, and not long after it was sent. A slow panel's command is
// tried once. How long it took goes into the figures only: the panel's pace follows its reads and
// connects.
void run_command(const ControlCommand& command) {
    const ConnectionSettings* entry = linked_entry(command.panel_id);
    PanelActivity* activity = entry != nullptr ? &entry->runtime->activity : nullptr;
    if (panel_clock() - command.queued_at > command_wait_limit) {
        if (activity != nullptr) ++activity->commands_stale;
        return report_dropped_command(command, "waited too long");
    }
    if (entry == nullptr || !entry->runtime->connected) {
        if (activity != nullptr) ++activity->commands_offline;
        return report_dropped_command(command, "panel not connected");
    }
    const auto started = panel_clock();
    execute_command(command);
    if (!in_time(started)) ++activity->commands_slow;
}

bool answers_in_time(int32_t panel_id) {
    const ConnectionSettings* entry = linked_entry(panel_id);
    return entry == nullptr || !entry->runtime->slow;
}

// Runs the oldest command for a panel that answers, else the oldest for a slow one; false when
// none waits. Executed or dropped, a command is the worker's progress.
bool run_next_command() {
    std::optional<ControlCommand> command = control_queue.take(answers_in_time);
    if (!command) return false;
    run_command(*command);
    ++progress.panel_worker;
    return true;
}

// The panel's troubles from a monitoring text; an unchanged text is not read again.
const std::vector<std::string>& troubles_in(EntryState& state, std::wstring text) {
    if (text != state.last_monitoring) {
        state.last_troubles = parse_troubles_info(text);
        state.last_monitoring = std::move(text);
    }
    return state.last_troubles;
}

bool troubles_reported_lately(const ConnectionSettings& entry) {
    uint64_t now = util::utc_now_us();
    uint64_t last = entry.runtime->last_trouble_report;
    return last != 0 && now - last <= trouble_interval_us;
}

void check_troubles(const ConnectionSettings& entry, EntryState& state) {
    if (!sdk_has_read_monitoring()) return;
    if (panel_clock() < state.next_trouble_poll) return;
    if (troubles_reported_lately(entry)) {
        state.next_trouble_poll = next_poll_time(entry, state, panel_clock());
        return;
    }
    const auto started = panel_clock();
    auto text = sdk_read(SdkText::monitoring, entry.panel_id);
    note_answer(entry, state, text.has_value() && in_time(started));
    state.next_trouble_poll = next_poll_time(entry, state, panel_clock());
    if (!text) return;
    for (const std::string& trouble : troubles_in(state, std::move(*text))) {
        send_trouble_text(trouble, entry.panel_id);
        const uint64_t now = util::utc_now_us();
        entry.runtime->last_trouble_report = now;
        entry.runtime->activity.last_event_us = now;
    }
}

// When the worker must look at the entry next, by itself; a lost link it has not seen yet is due.
Clock::time_point entry_due(const ConnectionSettings& entry, const EntryState& state) {
    if (entry.runtime->connected) {
        return sdk_has_read_monitoring() ? state.next_trouble_poll : Clock::time_point::max();
    }
    return state.up_since ? Clock::time_point{} : state.next_attempt;
}

// The earliest time at which an entry needs the worker; the bound of a sleep when none does.
Clock::time_point next_entry_due(Clock::time_point now) {
    Clock::time_point due = now + longest_wait;
    for (const PanelEntry& entry : panels) {
        due = std::min(due, entry_due(*entry, entry_states[entry->panel_id]));
    }
    return due;
}

// Commands, one after another, for as long as no entry is due.
void run_commands_until_due() {
    while (!stop_requested && panel_clock() < next_entry_due(panel_clock()) && run_next_command()) {
    }
    flush_dropped_commands();
}

// Sleeps until the next due time, a command, a stop, or a lost link. The due time is on the
// worker's clock and the sleep in real time: a test that moves the clock wakes the worker itself.
void wait_for_work() {
    const Clock::time_point now = panel_clock();
    const Clock::duration until_due = next_entry_due(now) - now;
    control_queue.wait(std::max(until_due, Clock::duration::zero()), progress.panel_worker_waiting);
}

// Gives the entry its connection attempt or its trouble poll when one is due; true when it did.
bool serve_entry(const ConnectionSettings& entry) {
    EntryState& state = entry_states[entry.panel_id];
    const Clock::time_point now = panel_clock();
    if (entry.runtime->connected) {
        if (entry_due(entry, state) > now) return false;
        check_troubles(entry, state);
        return true;
    }
    note_lost_link(entry, state, now);
    if (now < state.next_attempt) return false;
    connect_entry(entry, state);
    return true;
}

// Takes a panel down before a reload's list leaves it out or links it anew.
void unlink(const ConnectionSettings& entry) {
    sdk_disconnect_panel(entry.panel_id);
    if (mark_link(entry, false)) send_link_status(entry);
    entry.runtime->slow = false;
}

// Puts a list of entries into effect: the panels it removes or changes are unlinked (a removed
// one's objects dropped), those it adds or changes are due at once, the others go on as they are.
void apply_list(const PanelList& list) {
    for (const PanelDifference& difference : compare_panels(*applied_list, *list)) {
        const uint32_t panel_id = difference.panel_id;
        if (difference.change == PanelChange::unchanged) continue;
        if (difference.change != PanelChange::added) {
            unlink(*entry_for_panel(*applied_list, panel_id));
        }
        entry_states.erase(panel_id);
        if (difference.change == PanelChange::removed) {
            drop_objects(panel_id);
        } else {
            entry_states.emplace(panel_id, EntryState{});
        }
    }
    applied_list = list;
    panels = linked_panels(*list);
}

bool list_replaced() {
    return panel_entries() != applied_list;
}

// One pass over the entries in list order: commands while none is due, and each due entry served
// with one command after it, so that a command waits at most one attempt or poll.
void run_pass() {
    pass_began = panel_clock().time_since_epoch().count();
    ++passes_begun;
    if (list_replaced()) apply_list(panel_entries());
    for (size_t index = 0; index < panels.size() && !stop_requested && !list_replaced(); ++index) {
        run_commands_until_due();
        if (stop_requested || !serve_entry(*panels[index])) continue;
        ++progress.panel_worker;  // a connection attempt may take the SDK's 30 s
        run_next_command();
    }
    run_commands_until_due();
}

void panel_loop() {
    while (!stop_requested) {
        ++progress.panel_worker;  // seen by the service manager's watchdog
        run_pass();
        wait_for_work();
    }
    sdk_unregister_all_callbacks();
    for (const PanelEntry& entry : panels) sdk_disconnect_panel(entry->panel_id);
}

}  // namespace

void panel_worker() {
    sdk_register_callbacks(on_connection_status, on_monitoring_status);
    panel_loop();
}

void PARADOX_API_CALL on_connection_status(uint32_t panel_id, const sdk_char* status) {
    const PanelEntry entry = entry_for_panel(panel_id);
    if (!entry) return;
    std::wstring text = sdk_text::wide_from_sdk(status);
    log_line("STATUS %ls\n", text.c_str());
    if (text != L"DISCONNECTED") return;
    // Disconnect before the mark: once the entry reads not connected the worker may connect the
    // panel again, and a disconnect arriving after that would tear the new link down.
    sdk_disconnect_panel(panel_id);
    ++entry->runtime->sdk_losses;
    mark_link(*entry, false);
    send_link_status(*entry);
    wake_panel_worker();
}

void wake_panel_worker() {
    control_queue.wake();
}

void reset_panel_session() {
    entry_states.clear();
    applied_list = std::make_shared<const PanelEntries>();
    panels.clear();
    passes_begun = 0;
    pass_began = 0;
    timing = SessionTiming{};
}

WorkerPass latest_worker_pass() {
    const uint64_t count = passes_begun;
    return {count, Clock::time_point(Clock::duration(pass_began.load()))};
}

void set_session_timing(const SessionTiming& changed) {
    timing = changed;
}

}  // namespace paradox
