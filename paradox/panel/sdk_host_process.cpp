// One SDK host on the service's side. Its channel is read by the service's I/O thread where the
// system lets an event loop wait on it, else by a reader thread. Whatever the host sends that it
// has no business sending (bytes that are no message, an answer to no call, a second greeting,
// more events than the service can hold) ends it: the host may run a library gone wrong, and the
// service trusts nothing of it but well-formed answers to its own calls.
#include "paradox/panel/sdk_host_process.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "paradox/log/log.hpp"
#include "paradox/run_state/run_state.hpp"

namespace paradox {

namespace {

using sdk_channel::Entry;
using sdk_channel::Kind;
using sdk_channel::Message;

constexpr const char* entry_names[] = {"RegisterConnectionStatusChangedCallback",
                                       "RegisterMonitoringStatusChangedCallback",
                                       "ConnectPanel",
                                       "RetrievePanelInfo",
                                       "ReadAllAreas",
                                       "ReadAllZones",
                                       "ReadAllPGMs",
                                       "StartMonitoring",
                                       "ReadMonitoring",
                                       "ControlArea",
                                       "ControlPGM",
                                       "UnregisterAllCallback",
                                       "DisconnectPanel"};

const char* name_of(Entry entry) {
    return entry_names[static_cast<int>(entry) - 1];
}

std::atomic<uint32_t> last_call_id{0};
// The call of a read sent ahead whose process ended before the read was taken; no call has it.
constexpr uint32_t lost_with_process = 0;

// A call's id: never the mark above, also once the count has wrapped round.
uint32_t next_call_id() {
    uint32_t id = ++last_call_id;
    while (id == lost_with_process) id = ++last_call_id;
    return id;
}

// Why a host was ended that sent more events than the bound over all hosts allows, holding the
// most of them.
constexpr const char* over_all_hosts = "more events than the service holds for all SDK hosts";

std::string reason_of(const std::string& how, bool malformed, bool at_limit) {
    if (at_limit) return "limit";
    if (malformed) return "malformed";
    return how.substr(0, how.find(' '));
}

}  // namespace

// One process's channel as it is read: the bytes not yet a whole message, the events taken, and
// what made the host's messages unreadable.
struct SdkHost::Reader {
    std::shared_ptr<platform::ChildProcess> process;
    uint64_t generation = 0;
    sdk_channel::Decoder decoder;
    std::vector<HostEvent> events;
    bool malformed = false;
    std::string detail;
};

SdkHost::SdkHost(SdkHostOwner& owner, uint32_t number, const SdkHostLimits& limits,
                 boost::asio::io_context* event_loop, RestartDelay delay)
    : owner_(owner), number_(number), limits_(limits), event_loop_(event_loop), delay_(delay) {}

bool SdkHost::running() {
    std::lock_guard lock(mutex_);
    return process_ != nullptr;
}

bool SdkHost::may_start(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return !retired_ && delay_.may_start(now);
}

uint64_t SdkHost::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

SdkHost::Clock::time_point SdkHost::next_start() {
    std::lock_guard lock(mutex_);
    return delay_.next_start();
}

RestartDelay SdkHost::delay() {
    std::lock_guard lock(mutex_);
    return delay_;
}

std::optional<Message> SdkHost::launch() {
    if (!begin_launch()) return std::nullopt;
    return await_greeting();
}

bool SdkHost::begin_launch() {
    std::string error;
    std::shared_ptr<platform::ChildProcess> started = owner_.spawn(error);
    std::unique_lock lock(mutex_);
    if (!started) {
        delay_.failed_start(Clock::now());
        return false;
    }
    const uint64_t host_generation = ++generation_;
    process_ = started;
    hello_.reset();
    greeting_.reset();
    if (!start_reading(started, host_generation)) {
        process_.reset();
        ++generation_;
        delay_.failed_start(Clock::now());
        lock.unlock();
        log_line("Paradox: the SDK host's channel can not be read; it is ended\n");
        started->kill();
        started->wait(std::chrono::seconds(5));
        owner_.spawn_undone();
        return false;
    }
    // Retired while it was being started: the process ends with its channel, and its end is
    // handled as any.
    if (retired_) {
        ending_on_purpose_ = true;
        started->close_channel();
        return false;
    }
    launching_ = std::move(started);
    launching_generation_ = host_generation;
    return true;
}

bool SdkHost::launch_pending() {
    std::lock_guard lock(mutex_);
    return launching_ != nullptr;
}

std::optional<Message> SdkHost::await_greeting() {
    std::unique_lock lock(mutex_);
    const std::shared_ptr<platform::ChildProcess> started = std::move(launching_);
    if (!started) return std::nullopt;
    const uint64_t host_generation = launching_generation_;
    const uint64_t notices = stop_notices_;
    // The stop itself, not only its notice, ends the wait: a stop may come before this host was
    // there to be told.
    changed_.wait_until(lock, Clock::now() + limits_.call, [&] {
        return greeting_.has_value() || generation_ != host_generation ||
               stop_notices_ != notices || stop_requested || owner_.stopping();
    });
    if (!greeting_ && generation_ == host_generation) {
        ending_on_purpose_ = true;
        if (!stop_requested && !owner_.stopping())
            log_line("Paradox: the SDK host did not greet within %lld ms; it is ended\n",
                     static_cast<long long>(limits_.call.count()));
        started->kill();
    }
    if (greeting_) delay_.started(Clock::now());
    // The greeting, even of a host that ended right after it.
    return greeting_;
}

// Under the mutex: when a call begun at `started` must have been answered. Once the service
// stops, every call shares what is left of the stop's own budget.
SdkHost::Clock::time_point SdkHost::deadline_of(Entry entry, Clock::time_point started) {
    Clock::time_point deadline = started + limits_.call;
    if (entry == Entry::connect_panel) deadline += limits_.connect_extra;
    if (std::optional<Clock::time_point> stop = owner_.stop_deadline())
        deadline = std::min(deadline, *stop);
    return deadline;
}

bool SdkHost::send(const std::shared_ptr<platform::ChildProcess>& process, const Message& message,
                   Clock::time_point deadline) {
    return send(process, sdk_channel::encode(message), deadline);
}

bool SdkHost::send(const std::shared_ptr<platform::ChildProcess>& process,
                   const std::vector<uint8_t>& bytes, Clock::time_point deadline) {
    std::lock_guard lock(write_mutex_);
    return process->write(bytes.data(), bytes.size(), deadline);
}

// Under the mutex, given as `lock`: ends the running process because `entry` for `panel_id` did
// not return in time, or (not `sent`) the host did not take it in time. The lock is let go while
// the line is written and the process ended; the channel is closed after the kill, so that nothing
// that holds the host's end of it hides the end.
void SdkHost::end_at_limit(std::unique_lock<std::mutex>& lock, Entry entry, uint32_t panel_id,
                           bool sent) {
    const std::shared_ptr<platform::ChildProcess> process = process_;
    ended_at_limit_ = true;
    lock.unlock();
    if (sent) {
        log_line("Paradox: %s for panel_id %u did not return in time; the SDK host is ended\n",
                 name_of(entry), panel_id);
    } else {
        log_line("Paradox: the SDK host did not take %s for panel_id %u in time; it is ended\n",
                 name_of(entry), panel_id);
    }
    if (process) {
        process->kill();
        process->close_channel();
    }
    lock.lock();
}

// Under the mutex: the call whose limit a wait for call `id` keeps. The host carries out the main
// thread's calls one after another, so the oldest of them still unanswered is the one under way; a
// call made inside a callback runs beside them and is timed alone.
SdkHost::Calls::const_iterator SdkHost::call_timed_for(uint32_t id) const {
    auto own = calls_.find(id);
    if (own == calls_.end() || own->second.within != 0) return own;
    for (auto call = calls_.begin(); call != calls_.end(); ++call)
        if (!call->second.answer && call->second.within == 0) return call;
    return own;
}

// Under the mutex: when a call must have been answered. The host begins a main-thread call once
// it has answered the one before.
SdkHost::Clock::time_point SdkHost::deadline_of(const Call& call) {
    Clock::time_point started = call.sent_at;
    if (call.within == 0) started = std::max(started, last_main_answer_);
    return deadline_of(call.entry, started);
}

// Under the mutex: waits, for call `id`, until call `awaited_id` is answered (the same call, or the
// last of the reads sent ahead with it), the process ends, or the call under way is past its
// limit, which ends the process.
SdkHost::Waited SdkHost::wait_for(std::unique_lock<std::mutex>& lock, uint32_t id,
                                  uint32_t awaited_id, uint64_t host_generation, bool sent) {
    auto answered = [&] {
        auto found = calls_.find(awaited_id);
        return found == calls_.end() || found->second.answer.has_value();
    };
    for (;;) {
        if (generation_ != host_generation) return Waited::ended;
        if (answered()) return Waited::answered;
        // Already being ended at a limit: its end follows, and is not waited for past a call's
        // limit.
        if (ended_at_limit_) {
            changed_.wait_until(lock, Clock::now() + limits_.call,
                                [&] { return generation_ != host_generation; });
            return Waited::ended;
        }
        const auto timed = call_timed_for(id);
        if (timed == calls_.end()) return Waited::ended;
        const uint32_t timed_id = timed->first;
        const Clock::time_point deadline = deadline_of(timed->second);
        if (!sent && Clock::now() < deadline) return Waited::not_sent;
        if (sent) {
            const uint64_t notices = stop_notices_;
            const bool woken = changed_.wait_until(lock, deadline, [&] {
                return generation_ != host_generation || answered() || stop_notices_ != notices;
            });
            // Woken, or the call timed was answered meanwhile: the next under way has its own
            // limit.
            if (woken || call_timed_for(id) != calls_.find(timed_id)) continue;
            if (Clock::now() < deadline_of(calls_.at(timed_id))) continue;
        }
        const Call& late = calls_.at(timed_id);
        end_at_limit(lock, late.entry, late.panel_id, sent || timed_id != id);
        return timed_id == id ? Waited::own_limit : Waited::other_limit;
    }
}

// Under the mutex: takes call `id` away, with its answer when it has one.
std::optional<Message> SdkHost::answer_of(uint32_t id, std::optional<Clock::duration>* own_time) {
    auto found = calls_.find(id);
    if (found == calls_.end()) return std::nullopt;
    std::optional<Message> answer = std::move(found->second.answer);
    if (answer && own_time != nullptr)
        *own_time = found->second.answered_at - found->second.began_at;
    calls_.erase(found);
    return answer;
}

std::optional<Message> SdkHost::call(Entry entry, uint32_t panel_id,
                                     std::optional<std::string> text, int32_t number,
                                     uint32_t within, uint64_t generation_expected,
                                     bool* ended_meanwhile,
                                     std::optional<Clock::duration>* own_time) {
    std::unique_lock lock(mutex_);
    if (auto ahead = reads_ahead_.find(panel_id); ahead != reads_ahead_.end()) {
        const ReadAhead taken = ahead->second;
        reads_ahead_.erase(ahead);
        const bool taking = within == 0 && taken.entry == entry;
        if (taking && taken.call_id == lost_with_process) {
            if (ended_meanwhile != nullptr) *ended_meanwhile = true;
            return std::nullopt;
        }
        if (taking) return take_read_ahead(lock, taken, ended_meanwhile, own_time);
        // Any other call for the panel makes an earlier read stale (a link lost and linked again
        // must be read afresh).
        if (auto call = calls_.find(taken.call_id); call != calls_.end()) {
            if (call->second.answer) {
                calls_.erase(call);
            } else {
                call->second.abandoned = true;
            }
        }
    }
    // No process serves the call: it tells nothing of the panel, only of its host.
    if (!process_ || (generation_expected != 0 && generation_expected != generation_)) {
        if (ended_meanwhile != nullptr) *ended_meanwhile = true;
        return std::nullopt;
    }
    const std::shared_ptr<platform::ChildProcess> process = process_;
    const uint64_t host_generation = generation_;
    const uint32_t id = next_call_id();
    Call& made = calls_[id];
    made.entry = entry;
    made.panel_id = panel_id;
    made.within = within;
    made.sent_at = Clock::now();
    const Clock::time_point deadline = deadline_of(made);
    // The stop's budget is spent: the call is not made.
    if (deadline <= made.sent_at) {
        calls_.erase(id);
        return std::nullopt;
    }
    lock.unlock();
    // The write counts against the call's limit: a frozen host whose channel is full holds it.
    const bool sent =
        send(process, {Kind::call, entry, id, within, panel_id, number, std::move(text)}, deadline);
    lock.lock();
    const Waited waited = wait_for(lock, id, id, host_generation, sent);
    std::optional<Message> answer = answer_of(id, nullptr);
    if (answer) {
        if (entry == Entry::connect_panel && answer->number >= 0) linked_.insert(panel_id);
        if (entry == Entry::disconnect_panel) linked_.erase(panel_id);
        return answer;
    }
    if ((waited == Waited::ended || waited == Waited::other_limit) && ended_meanwhile != nullptr)
        *ended_meanwhile = true;
    return std::nullopt;
}

// Under the mutex: the answer of a read sent ahead. The first taken waits for the last of its
// reads, so the whole lot wakes this thread once.
std::optional<Message> SdkHost::take_read_ahead(std::unique_lock<std::mutex>& lock, ReadAhead ahead,
                                                bool* ended_meanwhile,
                                                std::optional<Clock::duration>* own_time) {
    if (calls_.find(ahead.call_id) == calls_.end()) return std::nullopt;
    const Waited waited = wait_for(lock, ahead.call_id, ahead.last_id, generation_, true);
    std::optional<Message> answer = answer_of(ahead.call_id, own_time);
    if (!answer && (waited == Waited::ended || waited == Waited::other_limit) &&
        ended_meanwhile != nullptr)
        *ended_meanwhile = true;
    return answer;
}

void SdkHost::read_ahead(Entry entry, const std::vector<uint32_t>& panels) {
    std::unique_lock lock(mutex_);
    if (!process_) return;
    const std::shared_ptr<platform::ChildProcess> process = process_;
    const Clock::time_point now = Clock::now();
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> sent_reads;  // panel, call id
    for (uint32_t panel_id : panels) {
        if (auto ahead = reads_ahead_.find(panel_id); ahead != reads_ahead_.end()) {
            if (ahead->second.call_id != lost_with_process) continue;
            reads_ahead_.erase(ahead);
        }
        const uint32_t id = next_call_id();
        Call& read = calls_[id];
        read.entry = entry;
        read.panel_id = panel_id;
        read.sent_at = now;
        read.wakes = false;
        sent_reads.emplace_back(panel_id, id);
        const std::vector<uint8_t> message =
            sdk_channel::encode({Kind::call, entry, id, 0, panel_id, 0, std::nullopt});
        bytes.insert(bytes.end(), message.begin(), message.end());
    }
    if (sent_reads.empty()) return;
    const uint32_t last_id = sent_reads.back().second;
    calls_[last_id].wakes = true;
    for (const auto& [panel_id, id] : sent_reads) reads_ahead_[panel_id] = {entry, id, last_id};
    const Clock::time_point deadline = deadline_of(calls_[sent_reads.front().second]);
    lock.unlock();
    if (send(process, bytes, deadline)) return;
    lock.lock();
    // Not sent: each read is made on its own when its turn comes, and fails with the channel.
    for (const auto& [panel_id, id] : sent_reads) {
        calls_.erase(id);
        if (auto ahead = reads_ahead_.find(panel_id);
            ahead != reads_ahead_.end() && ahead->second.call_id == id)
            reads_ahead_.erase(ahead);
    }
    if (Clock::now() < deadline || process_ != process) return;
    end_at_limit(lock, entry, sent_reads.front().first, false);
}

void SdkHost::drop_reads_ahead() {
    std::lock_guard lock(mutex_);
    for (const auto& [panel_id, ahead] : reads_ahead_) {
        auto call = calls_.find(ahead.call_id);
        if (call == calls_.end()) continue;
        if (call->second.answer) {
            calls_.erase(call);
        } else {
            call->second.abandoned = true;
        }
    }
    reads_ahead_.clear();
}

void SdkHost::event_done(uint32_t event_id, uint64_t from_generation) {
    std::unique_lock lock(mutex_);
    if (!process_ || generation_ != from_generation) return;
    const std::shared_ptr<platform::ChildProcess> process = process_;
    const Clock::time_point deadline = deadline_of(Entry::register_connection_status, Clock::now());
    lock.unlock();
    send(process,
         sdk_channel::make_message(Kind::event_done, Entry::register_connection_status, event_id),
         deadline);
}

void SdkHost::notify_stop() {
    {
        std::lock_guard lock(mutex_);
        ++stop_notices_;
    }
    changed_.notify_all();
}

void SdkHost::retire() {
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        retired_ = true;
        ending_on_purpose_ = process_ != nullptr;
        process = process_;
    }
    // The host ends itself once its channel ends.
    if (process) process->close_channel();
}

void SdkHost::end_now() {
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        ending_on_purpose_ = process_ != nullptr;
        process = process_;
    }
    if (process) process->kill();
}

std::size_t SdkHost::queued_event_bytes() {
    std::lock_guard lock(mutex_);
    return queued_bytes_;
}

bool SdkHost::linked(uint32_t panel_id) {
    std::lock_guard lock(mutex_);
    return process_ != nullptr && linked_.count(panel_id) != 0;
}

void SdkHost::restart_delay_afresh() {
    std::lock_guard lock(mutex_);
    delay_.start_afresh();
}

bool SdkHost::end_over_event_bound() {
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        if (!process_ || ended_over_event_bound_) return false;
        ended_over_event_bound_ = true;
        process = process_;
    }
    process->kill();
    process->close_channel();
    // What it sent and waits is dropped: its panels are read afresh once they are linked again.
    std::unique_lock events_lock(events_mutex_);
    drop_events(events_lock);
    return true;
}

// Under the mutex: hands one message of the host to the call that waits for it, an event to
// `events`; false when the host has no business sending it.
bool SdkHost::deliver(Message message, uint64_t from_generation, std::vector<HostEvent>& events,
                      bool& wakes) {
    if (from_generation != generation_) return true;
    switch (message.kind) {
        case Kind::hello:
            if (hello_) return false;
            hello_ = message;
            greeting_ = std::move(message);
            wakes = true;
            return true;
        case Kind::result: {
            auto found = calls_.find(message.id);
            if (found == calls_.end() || found->second.answer) return false;
            Call& call = found->second;
            call.answered_at = Clock::now();
            call.began_at = call.sent_at;
            if (call.within == 0) {
                call.began_at = std::max(call.sent_at, last_main_answer_);
                last_main_answer_ = call.answered_at;
            }
            // The last of a lot wakes whoever waits for the lot, taken or not.
            wakes = wakes || call.wakes;
            if (call.abandoned) {
                calls_.erase(found);
                return true;
            }
            call.answer = std::move(message);
            return true;
        }
        case Kind::event: {
            if (message.entry != Entry::register_connection_status &&
                message.entry != Entry::register_monitoring_status)
                return false;
            const std::size_t bytes = message.text ? message.text->size() : 0;
            if (queued_events_ >= limits_.queued_events ||
                queued_bytes_ + bytes > limits_.queued_event_bytes)
                return false;
            ++queued_events_;
            queued_bytes_ += bytes;
            events.push_back({shared_from_this(), from_generation, std::move(message), false});
            return true;
        }
        default:
            return false;
    }
}

// Hands out every whole message of the bytes read; false once the host sent what it must not.
// Only an answer or the greeting wakes those waiting for one: a state change wakes no call, nor
// does a read sent ahead before the last of its lot.
bool SdkHost::take_bytes(Reader& reader, const uint8_t* bytes, std::size_t count) {
    reader.decoder.feed(bytes, count);
    bool answered = false;
    std::unique_lock lock(mutex_);
    while (std::optional<Message> message = reader.decoder.next()) {
        const Kind kind = message->kind;
        if (!deliver(std::move(*message), reader.generation, reader.events, answered)) {
            reader.malformed = true;
            reader.detail = kind == Kind::result  ? "an answer to no call under way"
                            : kind == Kind::event ? "more events than the service holds"
                                                  : "a message it has no business sending";
            break;
        }
    }
    if (!reader.malformed && reader.decoder.malformed()) {
        reader.malformed = true;
        reader.detail = reader.decoder.fault();
    }
    lock.unlock();
    if (answered) changed_.notify_all();
    for (HostEvent& event : reader.events) {
        const std::size_t bytes = event.message.text ? event.message.text->size() : 0;
        if (!reader.malformed && owner_.hold_event(*this, bytes)) {
            take_event(std::move(event));
            continue;
        }
        if (!reader.malformed) {
            reader.malformed = true;
            reader.detail = over_all_hosts;
        }
        release_event(bytes, false);
    }
    reader.events.clear();
    return !reader.malformed;
}

// The process's end, however it came: its panels are lost and its owner decides what follows.
void SdkHost::reading_ended(Reader& reader) {
    HostEnd end;
    bool at_limit = false;
    {
        std::lock_guard lock(mutex_);
        end.generation = reader.generation;
        ++generation_;
        for (const auto& [id, call] : calls_) {
            if (call.panel_id != 0 && !call.answer) {
                end.during_call_for = call.panel_id;
                break;
            }
        }
        // Reads sent ahead that the process did not answer go with it; their reads say so. An
        // answer that came before the end is kept for its read.
        for (auto& [panel_id, ahead] : reads_ahead_) {
            auto call = calls_.find(ahead.call_id);
            if (call != calls_.end() && call->second.answer) continue;
            if (call != calls_.end()) calls_.erase(call);
            ahead.call_id = lost_with_process;
        }
        std::erase_if(calls_, [](const auto& call) { return call.second.abandoned; });
        const bool greeted = hello_.has_value() && hello_->text.has_value();
        process_.reset();
        hello_.reset();
        end.linked.swap(linked_);
        at_limit = std::exchange(ended_at_limit_, false);
        if (std::exchange(ended_over_event_bound_, false) && !reader.malformed) {
            reader.malformed = true;
            reader.detail = over_all_hosts;
        }
        end.greeted = greeted;
        end.fault =
            !std::exchange(ending_on_purpose_, false) && !stop_requested && !owner_.stopping();
        if (greeted) {
            delay_.ended(Clock::now());
        } else {
            delay_.failed_start(Clock::now());
        }
    }
    changed_.notify_all();
    // A host that sent what it must not is not asked to end: it is ended.
    if (reader.malformed) reader.process->kill();
    reader.process->close_channel();
    std::optional<std::string> how = reader.process->wait(std::chrono::seconds(2));
    if (!how) {
        reader.process->kill();
        how = reader.process->wait(std::chrono::seconds(5));
    }
    end.how = how.value_or("unknown");
    end.reason = reason_of(end.how, reader.malformed, at_limit);
    end.detail = reader.detail;
    owner_.host_ended(shared_from_this(), std::move(end));
}

void SdkHost::release_event(std::size_t bytes, bool held_by_owner) {
    {
        std::lock_guard lock(mutex_);
        queued_events_ -= std::min<std::size_t>(queued_events_, 1);
        queued_bytes_ -= std::min(queued_bytes_, bytes);
    }
    if (held_by_owner) owner_.event_released(*this, bytes);
}

void SdkHost::run_event(const HostEvent& event) {
    if (!event.lost_with_host)
        release_event(event.message.text ? event.message.text->size() : 0, true);
    owner_.run_callback(event);
}

// On the reading thread: a monitoring event runs right here when no callback of this host runs or
// waits before it, which keeps the host's order and crosses no thread more than the library inside
// the service would; anything else waits for the host's events thread. A connection-status event
// always does, since its calls need the reading thread to read their answers.
void SdkHost::take_event(HostEvent event) {
    std::unique_lock lock(events_mutex_);
    if (events_running_ || !events_.empty() || events_end_ ||
        event.message.entry != Entry::register_monitoring_status) {
        lock.unlock();
        return queue_event(std::move(event));
    }
    events_running_ = true;
    lock.unlock();
    run_event(event);
    lock.lock();
    events_running_ = false;
    // Queued meanwhile (a link lost with the process, from the thread that saw its end).
    if (!events_.empty() && !events_end_) events_running_ = start_events_thread();
    if (!events_running_) events_idle_.notify_all();
}

void SdkHost::queue_event(HostEvent event) {
    std::unique_lock lock(events_mutex_);
    events_.push_back(std::move(event));
    if (events_end_) return drop_events(lock);
    if (!events_running_) events_running_ = start_events_thread();
}

// Under `events_lock`: the events that wait are dropped.
void SdkHost::drop_events(std::unique_lock<std::mutex>& events_lock) {
    std::deque<HostEvent> dropped;
    dropped.swap(events_);
    events_lock.unlock();
    for (const HostEvent& event : dropped) {
        if (!event.lost_with_host)
            release_event(event.message.text ? event.message.text->size() : 0, true);
    }
    events_lock.lock();
}

// Under `events_mutex_`: a thread that runs this host's waiting callbacks and ends when none
// waits. False when no thread can be made: the events wait for the next one.
bool SdkHost::start_events_thread() {
    owner_.events_thread(true);
    try {
        std::thread([self = shared_from_this()] { self->run_events(); }).detach();
        return true;
    } catch (const std::system_error& error) {
        owner_.events_thread(false);
        log_line("Paradox: no thread for the SDK host's callbacks: %s\n", error.what());
        return false;
    }
}

void SdkHost::run_events() {
    std::unique_lock lock(events_mutex_);
    while (!events_.empty() && !events_end_) {
        HostEvent event = std::move(events_.front());
        events_.pop_front();
        lock.unlock();
        run_event(event);
        lock.lock();
    }
    if (events_end_) drop_events(lock);
    events_running_ = false;
    events_idle_.notify_all();
    lock.unlock();
    owner_.events_thread(false);
}

bool SdkHost::end_events(Clock::time_point deadline) {
    std::unique_lock lock(events_mutex_);
    events_end_ = true;
    drop_events(lock);
    return events_idle_.wait_until(lock, deadline, [this] { return !events_running_; });
}

// Under the mutex: starts reading a new process's channel; false when neither the event loop nor
// a thread of its own can read it. Its end waits for the child, which the event loop must not: it
// goes to a thread of its own (or, when none can be made, waits there all the same).
bool SdkHost::start_reading(const std::shared_ptr<platform::ChildProcess>& process,
                            uint64_t host_generation) {
    auto reader = std::make_shared<Reader>();
    reader->process = process;
    reader->generation = host_generation;
    std::shared_ptr<SdkHost> self = shared_from_this();
    auto reading_ended = [self, reader] {
        try {
            std::thread([self, reader] { self->reading_ended(*reader); }).detach();
        } catch (const std::system_error&) {
            self->reading_ended(*reader);
        }
    };
    try {
        if (event_loop_ != nullptr && process->read_on(
                                          *event_loop_,
                                          [self, reader](const uint8_t* bytes, std::size_t count) {
                                              return self->take_bytes(*reader, bytes, count);
                                          },
                                          reading_ended))
            return true;
        std::thread([self, reader] {
            std::vector<uint8_t> buffer(65536);
            for (;;) {
                const std::size_t count = reader->process->read(buffer.data(), buffer.size());
                if (count == 0 || !self->take_bytes(*reader, buffer.data(), count)) break;
            }
            self->reading_ended(*reader);
        }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace paradox
