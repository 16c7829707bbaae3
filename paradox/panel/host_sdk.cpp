// The service's side of the SDK host. Calls come from the panel worker (and, for DisconnectPanel,
// from inside a connection-status callback). The host's answers and events are read off the
// channel by the service's I/O thread where the system lets an event loop wait on it, else by a
// reader thread per host. One events thread runs the service's callbacks in the order the host
// sent them, as the library's own callback threads would; a monitoring event that nothing waits
// before runs at once on the reading thread, so that a state change crosses no thread more than
// it would with the library inside the service.
#include "paradox/panel/host_sdk.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "paradox/log/log.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/platform/child_process.hpp"
#include "paradox/platform/event_log.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/sdk_channel/channel.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/clock.hpp"

namespace paradox {

namespace {

using Clock = std::chrono::steady_clock;
using sdk_channel::Entry;
using sdk_channel::Kind;
using sdk_channel::Message;
using sdk_channel::text_of;
using Host = std::shared_ptr<platform::ChildProcess>;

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

SdkHostLimits limits;

// Everything below is guarded by `mutex`, but for the two callbacks (set before the worker runs).
std::mutex mutex;
std::condition_variable changed;
std::filesystem::path host_program;
Host current;                                   // the running host; null while there is none
uint64_t generation = 0;                        // moves on at every start and every end of a host
boost::asio::io_context* event_loop = nullptr;  // reads the channel where it can; else a thread
std::optional<Message> hello;
std::map<uint32_t, Message> answers;  // by call id, from the current host
std::set<uint32_t> linked;            // panels whose ConnectPanel succeeded on the current host
bool ended_at_limit = false;
bool stopping = false;
std::optional<Clock::time_point> stop_deadline;
Clock::time_point started_at{};
Clock::time_point next_start{};
Clock::duration restart_delay{};
int live_readers = 0;
uint64_t stop_notices = 0;  // a stop shortens the limits of the calls under way
SdkHostFigures figures;
std::mutex write_mutex;  // one message at a time on the channel
std::atomic<uint32_t> last_call_id{0};
// Set by the worker's registration, read by the events thread; the host's events that follow a
// registration reach this process through a socket, which orders nothing for the compiler.
std::atomic<ConnectionStatusCallback> connection_callback{nullptr};
std::atomic<MonitoringStatusCallback> monitoring_callback{nullptr};
// The connection-status event that this thread is handling: its calls run inside that callback.
thread_local uint32_t handling_event = 0;

// What the events thread runs: a callback from the host, or a link lost with its host.
struct Pending {
    Message message;
    uint64_t generation = 0;
    bool lost_with_host = false;
};
std::mutex events_mutex;
std::condition_variable events_ready;
std::deque<Pending> events;
bool events_running = false;  // a callback runs, on the events thread or the reading thread
bool events_end = false;
std::thread events_thread;

Message failed(Entry entry) {
    Message result = sdk_channel::make_message(Kind::result, entry);
    result.number = -1;
    return result;
}

bool send(const Host& host, const Message& message) {
    const std::vector<uint8_t> bytes = sdk_channel::encode(message);
    std::lock_guard lock(write_mutex);
    return host->write(bytes.data(), bytes.size());
}

// Under the mutex.
void schedule_restart(Clock::time_point now) {
    if (restart_delay == Clock::duration::zero() || now - started_at >= limits.quiet)
        restart_delay = limits.first_restart;
    next_start = now + restart_delay;
    restart_delay = std::min<Clock::duration>(restart_delay * 2, limits.longest_restart);
}

std::string reason_of(const std::string& how, bool malformed, bool at_limit) {
    if (at_limit) return "limit";
    if (malformed) return "malformed";
    return how.substr(0, how.find(' '));
}

void queue_event(Pending pending) {
    {
        std::lock_guard lock(events_mutex);
        events.push_back(std::move(pending));
    }
    events_ready.notify_one();
}

void run_callback(const Pending& pending);

// On the reading thread: a monitoring event runs right here when no callback runs or waits before
// it, which keeps the host's order; anything else goes to the events thread. A connection-status
// event always does, since its calls need the reading thread to read their results.
void dispatch_event(Pending pending) {
    {
        std::unique_lock lock(events_mutex);
        if (events_running || !events.empty() ||
            pending.message.entry != Entry::register_monitoring_status) {
            events.push_back(std::move(pending));
            lock.unlock();
            events_ready.notify_one();
            return;
        }
        events_running = true;
    }
    run_callback(pending);
    bool queued_meanwhile = false;
    {
        std::lock_guard lock(events_mutex);
        events_running = false;
        queued_meanwhile = !events.empty();
    }
    // The events thread sleeps through a state change that nothing queued behind.
    if (queued_meanwhile) events_ready.notify_one();
}

// The host's end, however it came: its panels are lost, and a new host waits for its delay.
void host_ended(const Host& host, uint64_t ended_generation, bool malformed) {
    std::set<uint32_t> lost;
    bool at_limit = false;
    bool stopped = false;
    {
        std::lock_guard lock(mutex);
        if (ended_generation != generation) return;
        ++generation;
        current.reset();
        answers.clear();
        lost.swap(linked);
        at_limit = std::exchange(ended_at_limit, false);
        stopped = stopping;
        schedule_restart(Clock::now());
    }
    changed.notify_all();
    // A host that sent what is no message is not asked to end: it is ended.
    if (malformed) host->kill();
    host->close_channel();
    std::optional<std::string> how = host->wait(std::chrono::seconds(2));
    if (!how) {
        host->kill();
        how = host->wait(std::chrono::seconds(5));
    }
    if (stopped) return;
    const std::string reason = reason_of(how.value_or("unknown"), malformed, at_limit);
    log_line("Paradox: the SDK host ended: %s%s\n", how.value_or("unknown").c_str(),
             malformed ? ", after a message that could not be read" : "");
    platform::write_event(platform::ServiceEvent::sdk_host_ended, {how.value_or("unknown")});
    {
        std::lock_guard lock(mutex);
        ++figures.ends[reason];
    }
    for (uint32_t panel_id : lost)
        queue_event(
            {sdk_channel::make_message(Kind::event, Entry::register_connection_status, 0, panel_id),
             0, true});
}

// Under the mutex: hands one message of the host to whoever waits for it, an event to `ready`;
// false when the host has no business sending it.
bool deliver(Message message, uint64_t from_generation, std::vector<Pending>& ready) {
    if (from_generation != generation) return true;
    switch (message.kind) {
        case Kind::hello:
            hello = std::move(message);
            return true;
        case Kind::result:
            answers[message.id] = std::move(message);
            return true;
        case Kind::event:
            if (message.entry != Entry::register_connection_status &&
                message.entry != Entry::register_monitoring_status)
                return false;
            ready.push_back({std::move(message), from_generation, false});
            return true;
        default:
            return false;
    }
}

// One host's channel as it is read: the bytes not yet a whole message, and the events taken.
struct ChannelReader {
    Host host;
    uint64_t generation = 0;
    sdk_channel::Decoder decoder;
    std::vector<Pending> ready;
    bool malformed = false;
};

// Hands out every whole message of the bytes read; false once the host sent what is no message.
// Only an answer or the greeting wakes those waiting for one: a state change wakes no call.
bool take_bytes(ChannelReader& reader, const uint8_t* bytes, std::size_t count) {
    reader.decoder.feed(bytes, count);
    bool answered = false;
    std::unique_lock lock(mutex);
    while (std::optional<Message> message = reader.decoder.next()) {
        answered = answered || message->kind != Kind::event;
        if (!deliver(std::move(*message), reader.generation, reader.ready)) reader.malformed = true;
    }
    reader.malformed = reader.malformed || reader.decoder.malformed();
    lock.unlock();
    if (answered) changed.notify_all();
    for (Pending& pending : reader.ready) dispatch_event(std::move(pending));
    reader.ready.clear();
    return !reader.malformed;
}

void reading_ended(ChannelReader& reader) {
    host_ended(reader.host, reader.generation, reader.malformed);
    std::lock_guard lock(mutex);
    --live_readers;
    changed.notify_all();
}

// The reader thread, where no event loop can wait on the channel.
void read_on_thread(const std::shared_ptr<ChannelReader>& reader) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const std::size_t count = reader->host->read(buffer.data(), buffer.size());
        if (count == 0 || !take_bytes(*reader, buffer.data(), count)) break;
    }
    reading_ended(*reader);
}

// Under the mutex: starts reading a new host's channel. The host's end waits for the child, which
// the event loop must not: it goes to a thread of its own.
void start_reading(const Host& host, uint64_t host_generation) {
    ++live_readers;
    auto reader = std::make_shared<ChannelReader>();
    reader->host = host;
    reader->generation = host_generation;
    const bool on_loop =
        event_loop != nullptr &&
        host->read_on(
            *event_loop,
            [reader](const uint8_t* bytes, std::size_t count) {
                return take_bytes(*reader, bytes, count);
            },
            [reader] { std::thread([reader] { reading_ended(*reader); }).detach(); });
    if (!on_loop) std::thread([reader] { read_on_thread(reader); }).detach();
}

// Starts a host and waits for its greeting; nothing when it cannot start or does not greet.
std::optional<Message> launch() {
    std::string error;
    std::unique_ptr<platform::ChildProcess> started = platform::start_child(host_program, error);
    std::unique_lock lock(mutex);
    if (!started) {
        log_line("Paradox: the SDK host %s can not be started: %s\n", host_program.string().c_str(),
                 error.c_str());
        schedule_restart(Clock::now());
        return std::nullopt;
    }
    Host host = std::move(started);
    const uint64_t host_generation = ++generation;
    current = host;
    hello.reset();
    started_at = Clock::now();
    ++figures.starts;
    figures.last_start_us = util::utc_now_us();
    start_reading(host, host_generation);
    const uint64_t notices = stop_notices;
    changed.wait_until(lock, started_at + limits.call, [&] {
        return hello.has_value() || generation != host_generation || stop_notices != notices;
    });
    if (!hello && generation == host_generation) {
        ended_at_limit = true;
        host->kill();
    }
    return hello;
}

// Under the mutex: when a call begun at `started` must have been answered. Once the service
// stops, every call shares what is left of the stop's own budget.
Clock::time_point deadline_of(Entry entry, Clock::time_point started) {
    Clock::time_point deadline = started + limits.call;
    if (entry == Entry::connect_panel) deadline += limits.connect_extra;
    if (!stop_requested) return deadline;
    if (!stop_deadline) stop_deadline = Clock::now() + limits.stop;
    return std::min(deadline, *stop_deadline);
}

Message call(Entry entry, uint32_t panel_id, std::optional<std::string> text, int32_t number);

// The worker's connection attempt finds a host running, starting a new one once its delay has
// passed; the new host gets the service's callbacks registered first.
bool ensure_host() {
    {
        std::lock_guard lock(mutex);
        if (current) return true;
        if (stopping || stop_requested || Clock::now() < next_start) return false;
    }
    std::optional<Message> greeting = launch();
    if (!greeting || !greeting->text) return false;
    if (connection_callback) call(Entry::register_connection_status, 0, std::nullopt, 0);
    if (monitoring_callback) call(Entry::register_monitoring_status, 0, std::nullopt, 0);
    return true;
}

void note_linked(Entry entry, uint32_t panel_id, int32_t result) {
    if (entry == Entry::connect_panel && result >= 0) linked.insert(panel_id);
    if (entry == Entry::disconnect_panel) linked.erase(panel_id);
}

// One call on the host: its answer, or a failure with no text when there is no host, the channel
// has ended, or the call is past its limit (which ends the host).
Message call(Entry entry, uint32_t panel_id, std::optional<std::string> text, int32_t number) {
    if (entry == Entry::connect_panel && !ensure_host()) return failed(entry);
    std::unique_lock lock(mutex);
    if (!current) return failed(entry);
    const Host host = current;
    const uint64_t host_generation = generation;
    const uint32_t id = ++last_call_id;
    const Clock::time_point started = Clock::now();
    lock.unlock();
    const bool sent =
        send(host, {Kind::call, entry, id, handling_event, panel_id, number, std::move(text)});
    lock.lock();
    for (;;) {
        const uint64_t notices = stop_notices;
        const Clock::time_point deadline = deadline_of(entry, started);
        if (changed.wait_until(lock, deadline, [&] {
                return !sent || generation != host_generation || answers.count(id) != 0 ||
                       stop_notices != notices;
            })) {
            if (stop_notices == notices) break;
        } else {
            break;
        }
    }
    if (auto answer = answers.find(id); answer != answers.end()) {
        Message result = std::move(answer->second);
        answers.erase(answer);
        note_linked(entry, panel_id, result.number);
        return result;
    }
    if (sent && generation == host_generation) {
        ended_at_limit = true;
        lock.unlock();
        log_line("Paradox: %s for panel_id %u did not return in time; the SDK host is ended\n",
                 name_of(entry), panel_id);
        host->kill();
    }
    return failed(entry);
}

// The SDK text of a callback: the host's, or the library's word for a link lost with its host.
sdk_text::SdkString callback_text(const Pending& pending) {
    if (pending.lost_with_host) return {'D', 'I', 'S', 'C', 'O', 'N', 'N', 'E', 'C', 'T', 'E', 'D'};
    if (!pending.message.text) return {};
    return sdk_channel::text_units<sdk_text::SdkString>(*pending.message.text);
}

void run_callback(const Pending& pending) {
    const sdk_text::SdkString text = callback_text(pending);
    const uint32_t panel_id = pending.message.panel_id;
    if (pending.message.entry == Entry::register_monitoring_status) {
        if (MonitoringStatusCallback callback = monitoring_callback)
            callback(panel_id, text.c_str());
        return;
    }
    handling_event = pending.lost_with_host ? 0 : pending.message.id;
    if (ConnectionStatusCallback callback = connection_callback) callback(panel_id, text.c_str());
    handling_event = 0;
    if (pending.lost_with_host) return;
    std::unique_lock lock(mutex);
    if (!current || generation != pending.generation) return;
    const Host host = current;
    lock.unlock();
    send(host, sdk_channel::make_message(Kind::event_done, Entry::register_connection_status,
                                         pending.message.id));
}

void run_events() {
    for (;;) {
        std::unique_lock lock(events_mutex);
        events_ready.wait(lock, [] { return events_end || (!events.empty() && !events_running); });
        if (events.empty()) return;
        Pending pending = std::move(events.front());
        events.pop_front();
        events_running = true;
        lock.unlock();
        run_callback(pending);
        lock.lock();
        events_running = false;
    }
}

// A text handed out lives until this thread's next read, as the library keeps its own.
int32_t read_through_host(Entry entry, uint32_t panel_id, sdk_char** out) {
    thread_local sdk_text::SdkString held;
    Message result = call(entry, panel_id, std::nullopt, 0);
    if (result.text) {
        held = sdk_channel::text_units<sdk_text::SdkString>(*result.text);
        *out = held.data();
    }
    return result.number;
}

int32_t PARADOX_API_CALL register_connection(ConnectionStatusCallback callback) {
    connection_callback = callback;
    return call(Entry::register_connection_status, 0, std::nullopt, 0).number;
}
int32_t PARADOX_API_CALL register_monitoring(MonitoringStatusCallback callback) {
    monitoring_callback = callback;
    return call(Entry::register_monitoring_status, 0, std::nullopt, 0).number;
}
int32_t PARADOX_API_CALL connect_panel(uint32_t panel_id, sdk_char* document, int32_t timeout) {
    return call(Entry::connect_panel, panel_id, text_of(document), timeout).number;
}
int32_t PARADOX_API_CALL retrieve_panel_info(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::retrieve_panel_info, panel_id, out);
}
int32_t PARADOX_API_CALL read_all_areas(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_all_areas, panel_id, out);
}
int32_t PARADOX_API_CALL read_all_zones(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_all_zones, panel_id, out);
}
int32_t PARADOX_API_CALL read_all_pgms(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_all_pgms, panel_id, out);
}
int32_t PARADOX_API_CALL start_monitoring(uint32_t panel_id) {
    return call(Entry::start_monitoring, panel_id, std::nullopt, 0).number;
}
int32_t PARADOX_API_CALL read_monitoring(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_monitoring, panel_id, out);
}
int32_t PARADOX_API_CALL control_area(uint32_t panel_id, sdk_char* document) {
    return call(Entry::control_area, panel_id, text_of(document), 0).number;
}
int32_t PARADOX_API_CALL control_pgm(uint32_t panel_id, sdk_char* document) {
    return call(Entry::control_pgm, panel_id, text_of(document), 0).number;
}
int32_t PARADOX_API_CALL unregister_all() {
    return call(Entry::unregister_all, 0, std::nullopt, 0).number;
}
int32_t PARADOX_API_CALL disconnect_panel(uint32_t panel_id) {
    return call(Entry::disconnect_panel, panel_id, std::nullopt, 0).number;
}

// The forwarding entry points for those the library holds: bit (entry - 1) of `held`.
void fill_table(int32_t held) {
    auto has = [held](Entry entry) { return (held >> (static_cast<int>(entry) - 1) & 1) != 0; };
    PanelSdk table;
    if (has(Entry::register_connection_status))
        table.RegisterConnectionStatusChangedCallback = register_connection;
    if (has(Entry::register_monitoring_status))
        table.RegisterMonitoringStatusChangedCallback = register_monitoring;
    if (has(Entry::connect_panel)) table.ConnectPanel = connect_panel;
    if (has(Entry::retrieve_panel_info)) table.RetrievePanelInfo = retrieve_panel_info;
    if (has(Entry::read_all_areas)) table.ReadAllAreas = read_all_areas;
    if (has(Entry::read_all_zones)) table.ReadAllZones = read_all_zones;
    if (has(Entry::read_all_pgms)) table.ReadAllPGMs = read_all_pgms;
    if (has(Entry::start_monitoring)) table.StartMonitoring = start_monitoring;
    if (has(Entry::read_monitoring)) table.ReadMonitoring = read_monitoring;
    if (has(Entry::control_area)) table.ControlArea = control_area;
    if (has(Entry::control_pgm)) table.ControlPGM = control_pgm;
    if (has(Entry::unregister_all)) table.UnregisterAllCallback = unregister_all;
    if (has(Entry::disconnect_panel)) table.DisconnectPanel = disconnect_panel;
    panel_sdk = table;
}

void end_events_thread() {
    {
        std::lock_guard lock(events_mutex);
        events_end = true;
    }
    events_ready.notify_all();
    if (events_thread.joinable()) events_thread.join();
    events.clear();
}

}  // namespace

void set_sdk_host_limits(const SdkHostLimits& changed_limits) {
    limits = changed_limits;
}

bool start_sdk_host(const std::filesystem::path& program, boost::asio::io_context* io) {
    panel_sdk = PanelSdk{};
    {
        std::lock_guard lock(mutex);
        host_program = program;
        event_loop = io;
        stopping = false;
        stop_deadline.reset();
        restart_delay = Clock::duration::zero();
        next_start = Clock::time_point{};
        figures = SdkHostFigures{};
    }
    events_end = false;
    events_thread = std::thread(run_events);
    std::optional<Message> greeting = launch();
    if (!greeting || !greeting->text) {
        log_line("Paradox: Paradox API can not be loaded\n");
        return false;
    }
    log_line("Paradox: Paradox API loaded from %s\n", greeting->text->c_str());
    fill_table(greeting->number);
    return true;
}

void stop_sdk_host() {
    std::unique_lock lock(mutex);
    stopping = true;
    if (current) current->close_channel();
    changed.wait_for(lock, limits.stop + std::chrono::seconds(10),
                     [] { return live_readers == 0; });
    lock.unlock();
    end_events_thread();
    panel_sdk = PanelSdk{};
    connection_callback = nullptr;
    monitoring_callback = nullptr;
}

void notify_sdk_host_of_stop() {
    {
        std::lock_guard lock(mutex);
        ++stop_notices;
    }
    changed.notify_all();
}

SdkHostFigures sdk_host_figures() {
    std::lock_guard lock(mutex);
    return figures;
}

}  // namespace paradox
