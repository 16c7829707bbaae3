// The pool of SDK hosts. Calls come from the panel worker (and, for DisconnectPanel, from inside a
// connection-status callback, where they go to the host that sent the event). One events thread
// runs the service's callbacks in the order each host sent them, as the library's own callback
// threads would; a monitoring event that nothing waits before runs at once on the reading thread,
// so that a state change crosses no thread more than it would with the library inside the
// service. A host's end costs only its own panels: the isolation rule moves panels between hosts
// at such ends, and at a changed entry.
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

bool sets_apart(MoveReason reason) {
    return reason == MoveReason::named || reason == MoveReason::alone;
}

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
    void run_there(std::function<void()> task) {
        std::packaged_task<void()> packaged(std::move(task));
        std::future<void> done = packaged.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(packaged));
        }
        ready_.notify_one();
        done.wait();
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
      isolation_(isolated) {
    events_thread_ = std::thread([this] { run_events(); });
}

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

// A host for a connection attempt: running, or started now when its delay has passed; the new
// process gets the service's callbacks registered before anything else.
bool SdkHostPool::ensure_running(const std::shared_ptr<SdkHost>& host) {
    if (host->running()) return true;
    if (stopping_ || stop_requested || !host->may_start(Clock::now())) return false;
    std::optional<Message> greeting = host->launch();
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

// A panel whose settings changed is a new panel: set apart before, it rejoins the shared host.
// Only a hash of the settings is kept, never the settings, which hold the panel's password.
void SdkHostPool::note_entry(uint32_t panel_id, const std::optional<std::string>& document) {
    const std::size_t hash = std::hash<std::string>{}(document.value_or(std::string()));
    std::shared_ptr<SdkHost> from;
    std::optional<PanelMove> move;
    {
        std::lock_guard lock(mutex_);
        auto [entry, added] = entries_.try_emplace(panel_id, hash);
        if (added || entry->second == hash) return;
        entry->second = hash;
        move = isolation_.entry_changed(panel_id);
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
    std::unique_ptr<platform::ChildProcess> started;
    launcher_->run_there([&] { started = platform::start_child(program_, error); });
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
        case MoveReason::rejoined:
            return log_line("Paradox: panel_id %u rejoins the shared SDK host: its entry changed\n",
                            move.panel_id);
    }
}

}  // namespace

// Moves panels between hosts: a host that takes over some of another's panels starts on that
// host's delay; a host left without panels ends.
void SdkHostPool::apply_moves(const std::vector<PanelMove>& moves,
                              const std::shared_ptr<SdkHost>& from) {
    std::vector<std::shared_ptr<SdkHost>> emptied;
    {
        std::lock_guard lock(mutex_);
        for (const PanelMove& move : moves) {
            log_move(move);
            ++figures_.moves[move_reason_name(move.reason)];
            if (hosts_.count(move.to_host) == 0) {
                make_host(move.to_host, move.reason == MoveReason::rejoined
                                            ? RestartDelay(paces_of(limits_))
                                            : from->delay());
            }
        }
        emptied = take_emptied_hosts();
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

// The hosts left without panels, out of the pool; the shared host stays. Under `mutex_`.
std::vector<std::shared_ptr<SdkHost>> SdkHostPool::take_emptied_hosts() {
    std::vector<std::shared_ptr<SdkHost>> emptied;
    for (auto host = hosts_.begin(); host != hosts_.end();) {
        if (isolation_.panels_of(host->first).empty() &&
            host->first != PanelIsolation::shared_host) {
            emptied.push_back(host->second);
            host = hosts_.erase(host);
        } else {
            ++host;
        }
    }
    return emptied;
}

// A panel that left the settings no longer holds a host: one it had of its own ends.
void SdkHostPool::forget_panel(uint32_t panel_id) {
    std::vector<std::shared_ptr<SdkHost>> emptied;
    {
        std::lock_guard lock(mutex_);
        entries_.erase(panel_id);
        reads_ahead_.erase(panel_id);
        if (!isolation_.entry_removed(panel_id)) return;
        emptied = take_emptied_hosts();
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
            queue_event({host, end.generation,
                         sdk_channel::make_message(Kind::event, Entry::register_connection_status,
                                                   0, panel_id),
                         true});
        }
    }
    // Told under the lock: the stop's wait may end the pool as soon as it sees the count.
    std::lock_guard lock(mutex_);
    --live_processes_;
    changed_.notify_all();
}

bool SdkHostPool::stop() {
    stopping_ = true;
    std::vector<std::shared_ptr<SdkHost>> hosts = every_host();
    for (const std::shared_ptr<SdkHost>& host : hosts) host->retire();
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        ended = changed_.wait_for(lock, limits_.stop + std::chrono::seconds(10),
                                  [this] { return live_processes_ == 0; });
        hosts_.clear();
    }
    {
        std::lock_guard lock(events_mutex_);
        events_end_ = true;
    }
    events_ready_.notify_all();
    if (events_thread_.joinable()) events_thread_.join();
    events_.clear();
    return ended;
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

void SdkHostPool::queue_event(HostEvent event) {
    {
        std::lock_guard lock(events_mutex_);
        events_.push_back(std::move(event));
    }
    events_ready_.notify_one();
}

// On the reading thread: a monitoring event runs right here when no callback runs or waits before
// it, which keeps the host's order; anything else goes to the events thread. A connection-status
// event always does, since its calls need the reading thread to read their results.
void SdkHostPool::host_event(HostEvent event) {
    {
        std::unique_lock lock(events_mutex_);
        if (events_running_ || !events_.empty() ||
            event.message.entry != Entry::register_monitoring_status) {
            events_.push_back(std::move(event));
            lock.unlock();
            events_ready_.notify_one();
            return;
        }
        events_running_ = true;
    }
    run_callback(event);
    bool queued_meanwhile = false;
    {
        std::lock_guard lock(events_mutex_);
        events_running_ = false;
        queued_meanwhile = !events_.empty();
    }
    // The events thread sleeps through a state change that nothing queued behind.
    if (queued_meanwhile) events_ready_.notify_one();
}

// The SDK text of a callback: the host's, or the library's word for a link lost with its host.
sdk_text::SdkString callback_text(const HostEvent& event) {
    if (event.lost_with_host) return {'D', 'I', 'S', 'C', 'O', 'N', 'N', 'E', 'C', 'T', 'E', 'D'};
    if (!event.message.text) return {};
    return sdk_channel::text_units<sdk_text::SdkString>(*event.message.text);
}

void SdkHostPool::run_callback(const HostEvent& event) {
    if (!event.lost_with_host)
        event.host->event_taken(event.message.text ? event.message.text->size() : 0);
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

void SdkHostPool::run_events() {
    for (;;) {
        std::unique_lock lock(events_mutex_);
        events_ready_.wait(
            lock, [this] { return events_end_ || (!events_.empty() && !events_running_); });
        if (events_.empty()) return;
        HostEvent event = std::move(events_.front());
        events_.pop_front();
        events_running_ = true;
        lock.unlock();
        run_callback(event);
        lock.lock();
        events_running_ = false;
    }
}

}  // namespace paradox
