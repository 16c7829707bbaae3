// The pool of SDK hosts. Calls come from the panel worker (and, for DisconnectPanel, from inside a
// connection-status callback, where they go to the host that sent the event). Each host runs the
// service's callbacks for its own events, in the order it sent them; the pool says what a callback
// does and keeps the bound of events over all hosts. A host's end costs only its own panels: the
// isolation rule moves panels between hosts at such ends, at a changed entry, and once a quiet
// period has passed.
#include "paradox/panel/sdk_host_pool.hpp"

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "paradox/log/log.hpp"
#include "paradox/platform/event_log.hpp"
#include "paradox/run_state/run_state.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/clock.hpp"

namespace paradox {

namespace {

// Hosts started ahead at once at most: a site of many panels, each in a host of its own, never
// starts them all in one go.
constexpr std::size_t starts_ahead_at_most = 16;

using Clock = std::chrono::steady_clock;
using sdk_channel::Entry;
using sdk_channel::Kind;
using sdk_channel::Message;

// The connection-status event that this thread is handling: its calls go to the host that sent it,
// and only while that host's process is the one that sent it.
struct Handling {
    std::shared_ptr<SdkHost> host;
    uint64_t generation = 0;
    uint32_t event_id = 0;
};
thread_local Handling handling;
thread_local bool last_call_lost_host = false;
thread_local std::optional<Clock::time_point> host_starts_at;
thread_local std::optional<Clock::duration> last_read_own_time;

Message failed(Entry entry) {
    Message result = sdk_channel::make_message(Kind::result, entry);
    result.number = -1;
    return result;
}

RestartDelay::Paces paces_of(const SdkHostLimits& limits) {
    return {limits.first_restart, limits.longest_restart, limits.quiet};
}

PanelIsolation::Paces isolation_paces(const SdkHostLimits& limits) {
    PanelIsolation::Paces paces;
    paces.quiet = limits.return_after_quiet;
    return paces;
}

bool sets_apart(MoveReason reason) {
    return reason == MoveReason::named || reason == MoveReason::alone;
}

// What an event waiting for its callback is counted for against the bound over all hosts: its text
// and a little for the event itself.
std::size_t held_for(std::size_t bytes) {
    return bytes + 64;
}

// How often the pool looks for panels whose quiet period has passed.
constexpr auto return_check_spacing = std::chrono::seconds(1);

}  // namespace

bool sdk_host_ended_during_last_call() {
    return last_call_lost_host;
}

std::optional<Clock::duration> sdk_own_time_of_last_read() {
    return last_read_own_time;
}

std::optional<Clock::duration> sdk_host_starts_in() {
    if (!host_starts_at) return std::nullopt;
    return std::max(*host_starts_at - Clock::now(), Clock::duration::zero());
}

// One thread that lasts as long as the pool starts every host: on Linux a host is ended by the
// kernel when the thread that started it ends, and the panel worker, which starts most of them,
// ends before the hosts at a stop.
class SdkHostPool::Launcher {
  public:
    Launcher() : thread_([this] { run(); }) {}
    ~Launcher() {
        {
            std::lock_guard lock(mutex_);
            end_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    // False when the task has not run within `limit`: it may still run later.
    bool run_there(std::function<void()> task, std::chrono::milliseconds limit) {
        std::packaged_task<void()> packaged(std::move(task));
        std::future<void> done = packaged.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(packaged));
        }
        ready_.notify_one();
        return done.wait_for(limit) == std::future_status::ready;
    }

  private:
    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return end_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            std::packaged_task<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<void()>> tasks_;
    bool end_ = false;
    std::thread thread_;
};

SdkHostPool::SdkHostPool(std::filesystem::path program, boost::asio::io_context* event_loop,
                         const SdkHostLimits& limits, bool isolated)
    : program_(std::move(program)),
      event_loop_(event_loop),
      limits_(limits),
      isolated_(isolated),
      launcher_(std::make_unique<Launcher>()),
      isolation_(isolated, isolation_paces(limits)) {}

SdkHostPool::~SdkHostPool() {
    stop();
}

std::shared_ptr<SdkHost> SdkHostPool::make_host(uint32_t number, RestartDelay delay) {
    auto host = std::make_shared<SdkHost>(*this, number, limits_, event_loop_, delay);
    hosts_[number] = host;
    return host;
}

std::optional<Message> SdkHostPool::start() {
    std::shared_ptr<SdkHost> shared;
    {
        std::lock_guard lock(mutex_);
        shared = make_host(PanelIsolation::shared_host, RestartDelay(paces_of(limits_)));
    }
    std::optional<Message> greeting = shared->launch();
    // With every panel in a host of its own, the first host only tells what the library holds.
    if (isolated_) {
        shared->retire();
        std::lock_guard lock(mutex_);
        hosts_.erase(PanelIsolation::shared_host);
    }
    return greeting;
}

std::shared_ptr<SdkHost> SdkHostPool::host_of(uint32_t panel_id) {
    std::lock_guard lock(mutex_);
    const uint32_t number = isolation_.host_of(panel_id);
    if (auto found = hosts_.find(number); found != hosts_.end()) return found->second;
    return make_host(number, RestartDelay(paces_of(limits_)));
}

// The host of a call: that of its panel, or, for a read sent ahead, the host it was sent to.
std::shared_ptr<SdkHost> SdkHostPool::host_for_call(Entry entry, uint32_t panel_id) {
    {
        std::lock_guard lock(mutex_);
        auto ahead = reads_ahead_.find(panel_id);
        if (ahead != reads_ahead_.end()) {
            auto [read, host] = std::move(ahead->second);
            reads_ahead_.erase(ahead);
            if (entry == read) return host;
        }
    }
    return host_of(panel_id);
}

void SdkHostPool::start_ahead(
    const std::vector<std::pair<uint32_t, std::optional<std::string>>>& panels) {
    std::vector<std::shared_ptr<SdkHost>> starting;
    for (const auto& [panel_id, document] : panels) {
        if (stopping_ || stop_requested || starting.size() == starts_ahead_at_most) break;
        note_entry(panel_id, document);
        std::shared_ptr<SdkHost> host = host_of(panel_id);
        if (std::find(starting.begin(), starting.end(), host) != starting.end()) continue;
        if (host->running() || !host->may_start(Clock::now())) continue;
        starting.push_back(host);
    }
    for (const std::shared_ptr<SdkHost>& host : starting) host->begin_launch();
}

// A host for a connection attempt: running, or started now when its delay has passed (or started
// ahead and greeted meanwhile); the new process gets the service's callbacks registered before
// anything else.
bool SdkHostPool::ensure_running(const std::shared_ptr<SdkHost>& host) {
    if (!host->launch_pending()) {
        if (host->running()) return true;
        if (stopping_ || stop_requested || !host->may_start(Clock::now())) return false;
        if (!host->begin_launch()) return false;
    }
    std::optional<Message> greeting = host->await_greeting();
    if (!greeting) return false;
    if (!greeting->text) {
        log_line(
            "Paradox: the SDK host found no panel library (Paradox API can not be loaded); "
            "it is ended and started again later\n");
        host->end_now();
        return false;
    }
    if (connection_callback_)
        host->call(Entry::register_connection_status, 0, std::nullopt, 0, 0, 0);
    if (monitoring_callback_)
        host->call(Entry::register_monitoring_status, 0, std::nullopt, 0, 0, 0);
    return true;
}

std::vector<std::shared_ptr<SdkHost>> SdkHostPool::every_host() {
    std::vector<std::shared_ptr<SdkHost>> hosts;
    std::lock_guard lock(mutex_);
    for (const auto& [number, host] : hosts_) hosts.push_back(host);
    return hosts;
}

// The calls that concern the library rather than a panel go to every host that runs (one that
// does not answers at once).
Message SdkHostPool::call_every_host(Entry entry) {
    Message result = failed(entry);
    result.number = 0;
    for (const std::shared_ptr<SdkHost>& host : every_host()) {
        if (std::optional<Message> answer = host->call(entry, 0, std::nullopt, 0, 0, 0))
            result = std::move(*answer);
    }
    return result;
}

// A panel seen for the first time may be one that left the settings set apart; a panel whose
// settings changed is a new panel: set apart before, it starts again in a host of its own. Only a
// hash of the settings is kept, never the settings, which hold the panel's password.
void SdkHostPool::note_entry(uint32_t panel_id, const std::optional<std::string>& document) {
    const std::size_t hash = std::hash<std::string>{}(document.value_or(std::string()));
    std::shared_ptr<SdkHost> from;
    std::optional<PanelMove> move;
    {
        std::lock_guard lock(mutex_);
        auto [entry, added] = entries_.try_emplace(panel_id, hash);
        if (added) isolation_.entry_added(panel_id, Clock::now());
        if (added || entry->second == hash) return;
        entry->second = hash;
        move = isolation_.entry_changed(panel_id, Clock::now());
        if (!move) return;
        if (auto found = hosts_.find(move->from_host); found != hosts_.end()) from = found->second;
    }
    apply_moves({*move}, from);
}

Message SdkHostPool::call(Entry entry, uint32_t panel_id, std::optional<std::string> text,
                          int32_t number) {
    last_call_lost_host = false;
    host_starts_at.reset();
    last_read_own_time.reset();
    bool ended = false;
    std::optional<Message> answer;
    if (handling.host) {
        answer = handling.host->call(entry, panel_id, std::move(text), number, handling.event_id,
                                     handling.generation, &ended);
    } else if (entry == Entry::register_connection_status ||
               entry == Entry::register_monitoring_status || entry == Entry::unregister_all) {
        return call_every_host(entry);
    } else {
        return_quiet_panels();
        if (entry == Entry::connect_panel) note_entry(panel_id, text);
        std::shared_ptr<SdkHost> host = host_for_call(entry, panel_id);
        if (entry == Entry::connect_panel && !ensure_running(host)) {
            host_starts_at = host->next_start();
            return failed(entry);
        }
        answer =
            host->call(entry, panel_id, std::move(text), number, 0, 0, &ended, &last_read_own_time);
    }
    last_call_lost_host = ended;
    return answer ? std::move(*answer) : failed(entry);
}

void SdkHostPool::read_ahead(Entry entry, const std::vector<uint32_t>& panels) {
    std::map<uint32_t, std::pair<std::shared_ptr<SdkHost>, std::vector<uint32_t>>> by_host;
    for (uint32_t panel_id : panels) {
        std::shared_ptr<SdkHost> host = host_of(panel_id);
        auto& [held_by, reads] = by_host[host->number()];
        held_by = host;
        reads.push_back(panel_id);
    }
    for (auto& [number, reads] : by_host) {
        {
            std::lock_guard lock(mutex_);
            for (uint32_t panel_id : reads.second) reads_ahead_[panel_id] = {entry, reads.first};
        }
        reads.first->read_ahead(entry, reads.second);
    }
}

void SdkHostPool::drop_reads_ahead() {
    {
        std::lock_guard lock(mutex_);
        reads_ahead_.clear();
    }
    for (const std::shared_ptr<SdkHost>& host : every_host()) host->drop_reads_ahead();
}

void SdkHostPool::set_callbacks(ConnectionStatusCallback connection,
                                MonitoringStatusCallback monitoring) {
    if (connection) connection_callback_ = connection;
    if (monitoring) monitoring_callback_ = monitoring;
}

std::unique_ptr<platform::ChildProcess> SdkHostPool::spawn(std::string& error) {
    // What the launcher's thread hands back; a child it starts after the wait gave up is ended
    // there, never left without an owner.
    struct Start {
        std::mutex mutex;
        std::unique_ptr<platform::ChildProcess> child;
        std::string error;
        bool abandoned = false;
    };
    auto start = std::make_shared<Start>();
    const bool in_time = launcher_->run_there(
        [this, start] {
            std::string failure;
            std::unique_ptr<platform::ChildProcess> child =
                platform::start_child(program_, failure);
            std::lock_guard lock(start->mutex);
            if (start->abandoned) return;
            start->child = std::move(child);
            start->error = std::move(failure);
        },
        limits_.call);
    std::unique_ptr<platform::ChildProcess> started;
    {
        std::lock_guard lock(start->mutex);
        start->abandoned = !in_time;
        started = std::move(start->child);
        error = in_time ? start->error : "the thread that starts SDK hosts did not answer in time";
    }
    if (!started) {
        log_line("Paradox: the SDK host %s can not be started: %s\n", program_.string().c_str(),
                 error.c_str());
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    ++live_processes_;
    ++figures_.starts;
    figures_.last_start_us = util::utc_now_us();
    return started;
}

void SdkHostPool::spawn_undone() {
    std::lock_guard lock(mutex_);
    --live_processes_;
    --figures_.starts;
    changed_.notify_all();
}

std::optional<Clock::time_point> SdkHostPool::stop_deadline() {
    if (!stop_requested) return std::nullopt;
    std::lock_guard lock(stop_mutex_);
    if (!stop_deadline_) stop_deadline_ = Clock::now() + limits_.stop;
    return stop_deadline_;
}

void SdkHostPool::notify_stop() {
    stop_deadline();
    for (const std::shared_ptr<SdkHost>& host : every_host()) host->notify_stop();
}

namespace {

// The log's words for a move.
void log_move(const PanelMove& move) {
    switch (move.reason) {
        case MoveReason::named:
            return log_line(
                "Paradox: panel_id %u is set apart in an SDK host of its own: the library ended "
                "twice while serving it\n",
                move.panel_id);
        case MoveReason::alone:
            return log_line(
                "Paradox: panel_id %u is set apart in an SDK host of its own: the library ended "
                "again while it was alone in its host\n",
                move.panel_id);
        case MoveReason::split:
            return log_line(
                "Paradox: panel_id %u moves to SDK host %u: the library ended again while its "
                "host served it and others\n",
                move.panel_id, move.to_host);
        case MoveReason::renewed:
            return log_line(
                "Paradox: panel_id %u starts again in an SDK host of its own: its entry changed; "
                "it returns to the shared SDK host after a quiet period\n",
                move.panel_id);
        case MoveReason::returned:
            if (move.to_host == move.from_host)
                return log_line(
                    "Paradox: panel_id %u is no longer set apart: its SDK host ran a quiet "
                    "period\n",
                    move.panel_id);
            return log_line(
                "Paradox: panel_id %u returns to the shared SDK host: its SDK host ran a quiet "
                "period\n",
                move.panel_id);
    }
}

}  // namespace

// Moves panels between hosts: a host that takes over the panels that a fault split off starts on
// the delay of the host they left; a renewed or returned panel's host on the first delay. A host
// that a panel named by its faults has left restarts on the first delay, the fault gone with it.
// A host left without panels ends.
void SdkHostPool::apply_moves(const std::vector<PanelMove>& moves,
                              const std::shared_ptr<SdkHost>& from) {
    std::vector<std::shared_ptr<SdkHost>> emptied;
    {
        std::lock_guard lock(mutex_);
        for (const PanelMove& move : moves) {
            log_move(move);
            ++figures_.moves[move_reason_name(move.reason)];
            const bool fresh =
                !from || move.reason == MoveReason::renewed || move.reason == MoveReason::returned;
            if (hosts_.count(move.to_host) == 0)
                make_host(move.to_host, fresh ? RestartDelay(paces_of(limits_)) : from->delay());
        }
        for (const PanelMove& move : moves) {
            if (move.reason != MoveReason::named || move.from_host == move.to_host) continue;
            if (auto left = hosts_.find(move.from_host); left != hosts_.end())
                left->second->restart_delay_afresh();
        }
        emptied = take_emptied_hosts(moves);
    }
    for (const PanelMove& move : moves) {
        if (sets_apart(move.reason))
            platform::write_event(platform::ServiceEvent::panel_set_apart,
                                  {std::to_string(move.panel_id),
                                   move.reason == MoveReason::named
                                       ? "the library ended twice while serving it"
                                       : "the library ended again while it was alone in its host"});
    }
    for (const std::shared_ptr<SdkHost>& host : emptied) host->retire();
}

// The hosts that the moves left without panels, out of the pool; the shared host stays. Under
// `mutex_`.
std::vector<std::shared_ptr<SdkHost>> SdkHostPool::take_emptied_hosts(
    const std::vector<PanelMove>& moves) {
    std::vector<std::shared_ptr<SdkHost>> emptied;
    for (const PanelMove& move : moves) {
        const uint32_t left = move.from_host;
        if (left == PanelIsolation::shared_host || !isolation_.panels_of(left).empty()) continue;
        auto host = hosts_.find(left);
        if (host == hosts_.end()) continue;
        emptied.push_back(host->second);
        hosts_.erase(host);
    }
    return emptied;
}

// Panels whose quiet period has passed go back to the shared host, one host's at a time; looked
// at once a second at most, on the worker's calls.
void SdkHostPool::return_quiet_panels() {
    std::vector<PanelMove> moves;
    std::shared_ptr<SdkHost> from;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        if (now < next_return_check_) return;
        next_return_check_ = now + return_check_spacing;
        moves = isolation_.returns_due(now);
        if (moves.empty()) return;
        if (auto found = hosts_.find(moves.front().from_host); found != hosts_.end())
            from = found->second;
    }
    apply_moves(moves, from);
}

// A panel that left the settings no longer holds a host: one it had of its own ends.
void SdkHostPool::forget_panel(uint32_t panel_id) {
    std::vector<std::shared_ptr<SdkHost>> emptied;
    {
        std::lock_guard lock(mutex_);
        entries_.erase(panel_id);
        reads_ahead_.erase(panel_id);
        const std::optional<uint32_t> left = isolation_.entry_removed(panel_id, Clock::now());
        if (!left) return;
        emptied = take_emptied_hosts({{panel_id, *left, *left, MoveReason::returned}});
    }
    if (emptied.empty()) return;  // its host was never made
    log_line("Paradox: panel_id %u has left the settings: its own SDK host ends\n", panel_id);
    for (const std::shared_ptr<SdkHost>& host : emptied) host->retire();
}

void SdkHostPool::host_ended(const std::shared_ptr<SdkHost>& host, HostEnd end) {
    if (end.fault) {
        std::string after;
        if (end.reason == "malformed") after = ", after a message that could not be read";
        if (!end.detail.empty()) after += ": " + end.detail;
        log_line("Paradox: the SDK host ended: %s%s\n", end.how.c_str(), after.c_str());
        platform::write_event(platform::ServiceEvent::sdk_host_ended, {end.how});
    }
    std::vector<PanelMove> moves;
    {
        std::lock_guard lock(mutex_);
        if (end.fault) ++figures_.ends[end.reason];
        if (end.fault && end.greeted)
            moves = isolation_.host_ended(host->number(), end.during_call_for, Clock::now());
    }
    if (!moves.empty()) apply_moves(moves, host);
    if (!stopping_) {
        for (uint32_t panel_id : end.linked) {
            host->queue_event({host, end.generation,
                               sdk_channel::make_message(
                                   Kind::event, Entry::register_connection_status, 0, panel_id),
                               true});
        }
    }
    // Told under the lock: the stop's wait may end the pool as soon as it sees the count.
    std::lock_guard lock(mutex_);
    --live_processes_;
    changed_.notify_all();
}

// Every host is retired at once, and the stop waits for their ends and their callbacks within one
// bound for them all.
bool SdkHostPool::stop() {
    stopping_ = true;
    std::vector<std::shared_ptr<SdkHost>> hosts = every_host();
    for (const std::shared_ptr<SdkHost>& host : hosts) host->retire();
    const Clock::time_point deadline = Clock::now() + limits_.stop + std::chrono::seconds(10);
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        ended = changed_.wait_until(lock, deadline, [this] { return live_processes_ == 0; });
        hosts_.clear();
    }
    for (const std::shared_ptr<SdkHost>& host : hosts) host->end_events(deadline);
    std::unique_lock lock(threads_mutex_);
    return threads_changed_.wait_until(lock, deadline, [this] { return events_threads_ == 0; }) &&
           ended;
}

SdkHostFigures SdkHostPool::figures() {
    std::lock_guard lock(mutex_);
    SdkHostFigures figures = figures_;
    figures.hosts = static_cast<uint64_t>(live_processes_);
    figures.host_by_panel = isolation_.hosts_by_panel();
    for (const auto& [panel_id, host] : figures.host_by_panel) {
        if (std::optional<std::string> why = isolation_.set_apart_reason(panel_id))
            figures.set_apart[panel_id] = *why;
    }
    return figures;
}

bool SdkHostPool::hold_event(SdkHost& host, std::size_t bytes) {
    const std::size_t held = held_for(bytes);
    if ((events_held_ += held) <= limits_.all_queued_event_bytes) return true;
    std::shared_ptr<SdkHost> most = host_holding_most_events();
    if (!most || most.get() == &host) {
        events_held_ -= held;
        return false;
    }
    if (most->end_over_event_bound())
        log_line(
            "Paradox: the SDK hosts' events are more than the service holds; the SDK host "
            "that holds the most is ended\n");
    return true;
}

void SdkHostPool::event_released(SdkHost&, std::size_t bytes) {
    events_held_ -= held_for(bytes);
}

std::shared_ptr<SdkHost> SdkHostPool::host_holding_most_events() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<SdkHost> most;
    std::size_t most_bytes = 0;
    for (const auto& [number, host] : hosts_) {
        const std::size_t bytes = host->queued_event_bytes();
        if (!most || bytes > most_bytes) {
            most = host;
            most_bytes = bytes;
        }
    }
    return most;
}

void SdkHostPool::events_thread(bool started) {
    std::lock_guard lock(threads_mutex_);
    events_threads_ += started ? 1 : -1;
    if (events_threads_ == 0) threads_changed_.notify_all();
}

// The SDK text of a callback: the host's, or the library's word for a link lost with its host.
sdk_text::SdkString callback_text(const HostEvent& event) {
    if (event.lost_with_host) return {'D', 'I', 'S', 'C', 'O', 'N', 'N', 'E', 'C', 'T', 'E', 'D'};
    if (!event.message.text) return {};
    return sdk_channel::text_units<sdk_text::SdkString>(*event.message.text);
}

// A link lost with a host that has ended, when the panel is linked again meanwhile (in another
// host, or a new process of the same): the loss is over already.
bool SdkHostPool::superseded(const HostEvent& event) {
    std::shared_ptr<SdkHost> now_serving;
    {
        std::lock_guard lock(mutex_);
        const std::optional<uint32_t> host = isolation_.placed(event.message.panel_id);
        if (!host) return false;
        auto found = hosts_.find(*host);
        if (found == hosts_.end()) return false;
        now_serving = found->second;
    }
    return now_serving->linked(event.message.panel_id) &&
           (now_serving != event.host || now_serving->generation() > event.generation);
}

void SdkHostPool::run_callback(const HostEvent& event) {
    if (event.lost_with_host && superseded(event)) return;
    const sdk_text::SdkString text = callback_text(event);
    const uint32_t panel_id = event.message.panel_id;
    if (event.message.entry == Entry::register_monitoring_status) {
        if (MonitoringStatusCallback callback = monitoring_callback_)
            callback(panel_id, text.c_str());
        return;
    }
    // A link lost with its host: the calls its callback makes have no host to go to.
    handling = {event.host, event.generation, event.lost_with_host ? 0 : event.message.id};
    if (ConnectionStatusCallback callback = connection_callback_) callback(panel_id, text.c_str());
    handling = {};
    if (!event.lost_with_host) event.host->event_done(event.message.id, event.generation);
}

}  // namespace paradox
