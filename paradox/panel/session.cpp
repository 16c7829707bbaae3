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
// Its time comes from the clock it is given (panel_clock, which also stamps queued commands), read
// where each time matters (an SDK call may take many seconds), so that tests move it on instead of
// waiting. Each run of the worker is an object of its own, made on its thread, that holds what it
// keeps of the panels; the SDK's callback reaches none of it, only the entries' run-time state.
#include "paradox/panel/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "paradox/config/panel_changes.hpp"
#include "paradox/log/change_lines.hpp"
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
// Trouble reads sent ahead together at most: a command behind them waits for this many.
constexpr std::size_t reads_ahead_at_most = 16;
// Panels about to be connected whose SDK hosts start together at most.
constexpr std::size_t connects_ahead_at_most = 16;

// The passes begun, and when the latest began on the worker's clock: tests wait for a pass that
// began after they moved the clock. Written by the worker, read by any thread.
std::atomic<uint64_t> passes_begun{0};
std::atomic<Clock::rep> pass_began{0};

// What the worker keeps of each panel it links, by panel id.
struct EntryState {
    Clock::time_point next_attempt{};
    Clock::duration delay = first_retry_delay;
    std::optional<Clock::time_point> up_since;  // set while the worker holds a link
    Clock::time_point next_trouble_poll{};
    Clock::duration trouble_spacing{};  // the poll interval, longer while the panel is slow
    // The last monitoring text read and its troubles: a quiet panel's text seldom changes.
    std::wstring last_monitoring;
    std::vector<std::string> last_troubles;
    bool read_ahead = false;  // its trouble read was sent ahead in this pass
};

// The worker's loop over the panel entries. Made on the worker thread, which alone uses it.
class PanelWorker {
  public:
    using Now = Clock::time_point (*)();
    PanelWorker(const SessionTiming& timing, Now now) : timing_(timing), now_(now) {}

    // Passes until stop_requested is seen, then unregisters the SDK's callbacks and disconnects
    // every panel.
    void run();

  private:
    void run_pass();
    void begin_pass();
    void run_commands_until_due();
    bool run_next_command();
    void run_command(const ControlCommand& command);
    bool serve_entry(const ConnectionSettings& entry);
    void note_progress();
    void wait_for_work();

    void connect_entry(const ConnectionSettings& entry, EntryState& state);
    bool open_link(const ConnectionSettings& entry, EntryState& state);
    void drop_failed_link(const ConnectionSettings& entry, EntryState& state);
    void check_troubles(const ConnectionSettings& entry, EntryState& state);
    bool trouble_read_due(const ConnectionSettings& entry, const EntryState& state,
                          Clock::time_point now) const;
    void read_troubles_ahead(const ConnectionSettings& from);
    void drop_reads_ahead();
    void start_hosts_ahead(const ConnectionSettings& from);
    void note_answer(const ConnectionSettings& entry, EntryState& state, bool in_time);
    Clock::time_point next_poll_time(const ConnectionSettings& entry, const EntryState& state,
                                     Clock::time_point now) const;
    bool in_time(Clock::time_point started) const;
    Clock::time_point next_entry_due(Clock::time_point now);

    bool list_replaced() const;
    void apply_list(const PanelList& list);
    const ConnectionSettings* linked_entry(int32_t panel_id) const;
    bool answers_in_time(int32_t panel_id) const;

    const SessionTiming timing_;
    const Now now_;
    std::unordered_map<uint32_t, EntryState> entry_states_;
    // The list of entries the worker has put into effect, and the panels it links from it, in
    // list order. A reload puts a new list in force; the worker ends its pass between two entries
    // and takes the list up at the next.
    PanelList applied_list_ = std::make_shared<const PanelEntries>();
    PanelEntries panels_;
};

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
Clock::time_point PanelWorker::next_poll_time(const ConnectionSettings& entry,
                                              const EntryState& state,
                                              Clock::time_point now) const {
    if (entry.runtime->slow) return now + state.trouble_spacing;
    const auto earliest = (now + timing_.trouble_poll * 3 / 4).time_since_epoch();
    const auto past_grid = earliest % timing_.trouble_poll;
    const auto to_grid = past_grid.count() == 0 ? past_grid : timing_.trouble_poll - past_grid;
    return Clock::time_point(earliest + to_grid);
}

// The first answer in time after a slow spell, or a call unanswered in time while the link is
// still up, changes the panel's pace; each is logged once.
void PanelWorker::note_answer(const ConnectionSettings& entry, EntryState& state, bool in_time) {
    if (in_time) {
        state.trouble_spacing = timing_.trouble_poll;
        if (entry.runtime->slow.exchange(false))
            log_line("Paradox: panel_id %u answers again\n", entry.panel_id);
        return;
    }
    if (!entry.runtime->connected) return;
    state.trouble_spacing = std::min(state.trouble_spacing * 2, timing_.longest_slow_poll);
    if (!entry.runtime->slow.exchange(true))
        log_line("Paradox: panel_id %u does not answer in time; its polls are spaced out\n",
                 entry.panel_id);
}

bool PanelWorker::in_time(Clock::time_point started) const {
    return now_() - started < timing_.slow_answer;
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
void PanelWorker::drop_failed_link(const ConnectionSettings& entry, EntryState& state) {
    sdk_disconnect_panel(entry.panel_id);
    if (mark_link(entry, false)) send_link_status(entry);
    clear_objects(entry.panel_id);
    end_panel_read(entry.panel_id);
    state.up_since.reset();
    schedule_retry(state, now_());
}

// True when the link came up and stayed up until it was marked connected.
bool PanelWorker::open_link(const ConnectionSettings& entry, EntryState& state) {
    const uint32_t losses = entry.runtime->sdk_losses.load();
    if (!connect_panel(entry)) {
        log_line("Could not create connection to %s:%i\n", entry.host.c_str(),
                 static_cast<int>(entry.port));
        // A library host waiting out its restart delay is not the panel's fault: the next
        // attempt comes when the host may start, and the panel's own delay does not grow.
        if (std::optional<Clock::duration> host_wait = sdk_host_starts_in()) {
            state.next_attempt = now_() + *host_wait;
        } else {
            schedule_retry(state, now_());
        }
        return false;
    }
    mark_link(entry, true);
    if (entry.runtime->sdk_losses.load() != losses) {
        // Lost while the attempt was returning; the loss may have come before the mark above.
        sdk_disconnect_panel(entry.panel_id);
        mark_link(entry, false);
        schedule_retry(state, now_());
        return false;
    }
    state.up_since = now_();
    state.trouble_spacing = timing_.trouble_poll;
    state.next_trouble_poll = *state.up_since;  // troubles already there are sent at once
    return true;
}

void PanelWorker::connect_entry(const ConnectionSettings& entry, EntryState& state) {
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
const ConnectionSettings* PanelWorker::linked_entry(int32_t panel_id) const {
    PanelEntry entry = entry_for_panel(panels_, static_cast<uint32_t>(panel_id));
    return entry.get();  // owned by panels_
}

// A command runs only while it is still what the server wants: not after its panel was lost
// (the server was told so) or removed, and not long after it was sent. A slow panel's command is
// tried once. How long it took goes into the figures only: the panel's pace follows its reads and
// connects.
void PanelWorker::run_command(const ControlCommand& command) {
    const ConnectionSettings* entry = linked_entry(command.panel_id);
    PanelActivity* activity = entry != nullptr ? &entry->runtime->activity : nullptr;
    if (now_() - command.queued_at > command_wait_limit) {
        if (activity != nullptr) ++activity->commands_stale;
        return report_dropped_command(command, "waited too long");
    }
    if (entry == nullptr || !entry->runtime->connected) {
        if (activity != nullptr) ++activity->commands_offline;
        return report_dropped_command(command, "panel not connected");
    }
    const auto started = now_();
    execute_command(command);
    const auto finished = now_();
    if (finished - started >= timing_.slow_answer) ++activity->commands_slow;
    ++activity->commands_timed;
    activity->command_round_trip_us += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(finished - command.queued_at)
            .count());
}

bool PanelWorker::answers_in_time(int32_t panel_id) const {
    const ConnectionSettings* entry = linked_entry(panel_id);
    return entry == nullptr || !entry->runtime->slow;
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

bool PanelWorker::trouble_read_due(const ConnectionSettings& entry, const EntryState& state,
                                   Clock::time_point now) const {
    return entry.runtime->connected && now >= state.next_trouble_poll &&
           !troubles_reported_lately(entry);
}

// Quiet panels' reads fall due together: the due ones from this entry on (a slow panel's excepted,
// it is read alone) are sent ahead at once, and the pass then takes their answers one by one.
void PanelWorker::read_troubles_ahead(const ConnectionSettings& from) {
    const Clock::time_point now = now_();
    std::vector<uint32_t> panels;
    std::vector<EntryState*> states;
    auto entry = std::find_if(panels_.begin(), panels_.end(),
                              [&](const PanelEntry& each) { return each.get() == &from; });
    for (; entry != panels_.end() && panels.size() < reads_ahead_at_most; ++entry) {
        EntryState& state = entry_states_[(*entry)->panel_id];
        if ((*entry)->runtime->slow || !trouble_read_due(**entry, state, now)) continue;
        panels.push_back((*entry)->panel_id);
        states.push_back(&state);
    }
    if (panels.size() < 2) return;
    for (EntryState* state : states) state->read_ahead = true;
    sdk_read_monitoring_ahead(panels);
}

// Reads sent ahead for entries that the pass did not reach (a stop, a new list, a lost link).
void PanelWorker::drop_reads_ahead() {
    bool any = false;
    for (auto& [panel_id, state] : entry_states_)
        any = std::exchange(state.read_ahead, false) || any;
    if (any) sdk_drop_reads_ahead();
}

void PanelWorker::check_troubles(const ConnectionSettings& entry, EntryState& state) {
    if (!sdk_has_read_monitoring()) return;
    if (now_() < state.next_trouble_poll) return;
    if (troubles_reported_lately(entry)) {
        state.next_trouble_poll = next_poll_time(entry, state, now_());
        return;
    }
    if (!state.read_ahead && !entry.runtime->slow) read_troubles_ahead(entry);
    state.read_ahead = false;  // taken now
    const auto started = now_();
    auto text = sdk_read(SdkText::monitoring, entry.panel_id);
    // A read sent ahead is timed by the host's own time for it, not by the wait for those before.
    const std::optional<Clock::duration> own_time = sdk_own_time_of_last_read();
    const bool answered_in_time = own_time ? *own_time < timing_.slow_answer : in_time(started);
    // A read that failed with its SDK host tells nothing of the panel: its loss follows.
    if (text || !sdk_host_ended_during_last_call())
        note_answer(entry, state, text.has_value() && answered_in_time);
    state.next_trouble_poll = next_poll_time(entry, state, now_());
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

// Panels due for a connection attempt from this entry on start their SDK hosts together, so that
// a host per panel costs the starts of many panels one wait, not one each.
void PanelWorker::start_hosts_ahead(const ConnectionSettings& from) {
    const Clock::time_point now = now_();
    std::vector<uint32_t> panels;
    auto entry = std::find_if(panels_.begin(), panels_.end(),
                              [&](const PanelEntry& each) { return each.get() == &from; });
    for (; entry != panels_.end() && panels.size() < connects_ahead_at_most; ++entry) {
        if ((*entry)->runtime->connected) continue;
        if (entry_due(**entry, entry_states_[(*entry)->panel_id]) <= now)
            panels.push_back((*entry)->panel_id);
    }
    sdk_start_hosts_ahead(panels, [this](uint32_t panel_id) {
        return build_settings_document(*entry_for_panel(panels_, panel_id));
    });
}

// The earliest time at which an entry needs the worker; the bound of a sleep when none does.
Clock::time_point PanelWorker::next_entry_due(Clock::time_point now) {
    Clock::time_point due = now + longest_wait;
    for (const PanelEntry& entry : panels_) {
        due = std::min(due, entry_due(*entry, entry_states_[entry->panel_id]));
    }
    return due;
}

// Takes a panel down before a reload's list leaves it out or links it anew.
void unlink(const ConnectionSettings& entry) {
    sdk_disconnect_panel(entry.panel_id);
    if (mark_link(entry, false)) send_link_status(entry);
    entry.runtime->slow = false;
}

// Puts a list of entries into effect: the panels it removes or changes are unlinked (a removed
// one's objects dropped), those it adds or changes are due at once, the others go on as they are.
void PanelWorker::apply_list(const PanelList& list) {
    for (const PanelDifference& difference : compare_panels(*applied_list_, *list)) {
        const uint32_t panel_id = difference.panel_id;
        if (difference.change == PanelChange::unchanged) continue;
        if (difference.change != PanelChange::added) {
            unlink(*entry_for_panel(*applied_list_, panel_id));
        }
        entry_states_.erase(panel_id);
        if (difference.change == PanelChange::removed) {
            sdk_forget_panel(panel_id);
            drop_objects(panel_id);
        } else {
            entry_states_.emplace(panel_id, EntryState{});
        }
    }
    applied_list_ = list;
    panels_ = linked_panels(*list);
}

bool PanelWorker::list_replaced() const {
    return panel_entries() != applied_list_;
}

void PanelWorker::run() {
    sdk_register_callbacks(on_connection_status, on_monitoring_status);
    while (!stop_requested) {
        run_pass();
        wait_for_work();
    }
    sdk_unregister_all_callbacks();
    for (const PanelEntry& entry : panels_) sdk_disconnect_panel(entry->panel_id);
}

// One pass over the entries in list order, each connected or polled when due, with the commands
// in between: they run while none is due, and one runs after each entry served, so that a command
// waits at most one attempt or poll. A reload's list is taken up at the next pass.
void PanelWorker::run_pass() {
    begin_pass();
    for (const PanelEntry& entry : panels_) {
        if (stop_requested || list_replaced()) break;
        run_commands_until_due();
        if (!stop_requested && serve_entry(*entry)) run_next_command();
    }
    drop_reads_ahead();
    run_commands_until_due();
}

void PanelWorker::begin_pass() {
    note_progress();
    pass_began = now_().time_since_epoch().count();
    ++passes_begun;
    if (list_replaced()) apply_list(panel_entries());
    state_change_lines().write_due();
}

// Commands, one after another, for as long as no entry is due.
void PanelWorker::run_commands_until_due() {
    while (!stop_requested && now_() < next_entry_due(now_()) && run_next_command()) {
    }
    flush_dropped_commands();
}

// Runs the oldest command for a panel that answers, else the oldest for a slow one; false when
// none waits. Executed or dropped, a command is the worker's progress.
bool PanelWorker::run_next_command() {
    std::optional<ControlCommand> command =
        control_queue.take([this](int32_t panel_id) { return answers_in_time(panel_id); });
    if (!command) return false;
    run_command(*command);
    note_progress();
    return true;
}

// Gives the entry its connection attempt or its trouble poll when one is due; true when it did.
bool PanelWorker::serve_entry(const ConnectionSettings& entry) {
    EntryState& state = entry_states_[entry.panel_id];
    const Clock::time_point now = now_();
    if (entry.runtime->connected) {
        if (entry_due(entry, state) > now) return false;
        check_troubles(entry, state);
    } else {
        note_lost_link(entry, state, now);
        if (now < state.next_attempt) return false;
        start_hosts_ahead(entry);
        connect_entry(entry, state);
    }
    note_progress();  // a connection attempt may take the SDK's 30 s
    return true;
}

// The worker's progress, which the service's watchdog reads: counted at each pass and after each
// step that may have held the worker for an SDK call's whole limit (an entry served, a command).
void PanelWorker::note_progress() {
    ++progress.panel_worker;
}

// Sleeps until the next due time, a command, a stop, or a lost link. The due time is on the
// worker's clock and the sleep in real time: a test that moves the clock wakes the worker itself.
void PanelWorker::wait_for_work() {
    const Clock::time_point now = now_();
    const Clock::duration until_due = next_entry_due(now) - now;
    control_queue.wait(std::max(until_due, Clock::duration::zero()), progress.panel_worker_waiting);
}

}  // namespace

void panel_worker(SessionTiming timing) {
    PanelWorker worker(timing, panel_clock);
    worker.run();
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

WorkerPass latest_worker_pass() {
    const uint64_t count = passes_begun;
    return {count, Clock::time_point(Clock::duration(pass_began.load()))};
}

}  // namespace paradox
