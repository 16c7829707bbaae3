// One SDK host: the process that runs the panel maker's library for some panels, its channel, the
// calls under way on it and the events it sends, whose callbacks it runs in their order on a
// thread of its own. A host is a place that lasts; its process starts, ends and starts again on
// the host's own delay. What the host cannot decide alone (what a callback does, how a process is
// started, what its end means for its panels) it asks its owner.
#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "paradox/panel/host_sdk.hpp"
#include "paradox/panel/restart_delay.hpp"
#include "paradox/platform/child_process.hpp"
#include "paradox/sdk_channel/channel.hpp"

namespace paradox {

class SdkHost;

// A callback of the library as the host sent it, or a link lost with its host.
struct HostEvent {
    std::shared_ptr<SdkHost> host;
    uint64_t generation = 0;
    sdk_channel::Message message;
    bool lost_with_host = false;
};

// How a host's process ended, for its owner.
struct HostEnd {
    std::string how;                          // "signal 11 (Segmentation fault)", "exit code 3"
    std::string reason;                       // exit, signal, exception, limit, malformed
    std::string detail;                       // what could not be read, when it was a message
    std::optional<uint32_t> during_call_for;  // the panel of a call under way at the end
    std::set<uint32_t> linked;                // panels linked on it, lost with it
    uint64_t generation = 0;                  // the process's, as its events carry it
    bool fault = true;                        // false when the stop or the owner ended it
    bool greeted = false;  // it had greeted with a library loaded: its panels were served
};

// The owner's side: the pool.
class SdkHostOwner {
  public:
    virtual ~SdkHostOwner() = default;
    // Runs the service's callback for an event, on the host's events thread or its reading thread.
    virtual void run_callback(const HostEvent& event) = 0;
    // An event of `bytes` waits for its callback: false when the events waiting over all hosts are
    // more than the service holds and `host` holds the most of them (the host holding the most is
    // ended when it is another).
    virtual bool hold_event(SdkHost& host, std::size_t bytes) = 0;
    virtual void event_released(SdkHost& host, std::size_t bytes) = 0;
    // A thread that runs a host's callbacks starts or ends: the stop waits for them all.
    virtual void events_thread(bool started) = 0;
    // The process ended and is reaped; on a thread of its own.
    virtual void host_ended(const std::shared_ptr<SdkHost>& host, HostEnd end) = 0;
    // Starts a host process, on a thread that lasts (a child may be tied to the thread that
    // started it).
    virtual std::unique_ptr<platform::ChildProcess> spawn(std::string& error) = 0;
    // A process that spawn gave could not be read and was ended at once: it counts no more.
    virtual void spawn_undone() = 0;
    // The stop's budget: calls under way and to come end by this time once the stop has begun.
    virtual std::optional<std::chrono::steady_clock::time_point> stop_deadline() = 0;
    virtual bool stopping() = 0;
};

class SdkHost : public std::enable_shared_from_this<SdkHost> {
  public:
    using Clock = std::chrono::steady_clock;
    using Message = sdk_channel::Message;

    SdkHost(SdkHostOwner& owner, uint32_t number, const SdkHostLimits& limits,
            boost::asio::io_context* event_loop, RestartDelay delay);

    uint32_t number() const { return number_; }
    // Starts the process when none runs and its delay has passed, and waits for its greeting; the
    // greeting, or nothing (the reason logged).
    std::optional<Message> launch();
    // The two halves of launch: the start, without waiting for the greeting, so that the starts
    // of many hosts overlap (false when no process could be started), and the wait for the
    // greeting of the process so started.
    bool begin_launch();
    std::optional<Message> await_greeting();
    // A process was started and its greeting is not awaited yet.
    bool launch_pending();
    bool running();
    bool may_start(Clock::time_point now);
    // One call: its answer, or nothing when there is no process, the channel ended, or the call
    // is past its limit (which ends the process). `within`: the event whose callback makes it.
    // `generation_expected`, when not 0: the call fails at once unless the process is that one.
    // `ended_meanwhile`: set when the process ended while the call was under way.
    // A read that was asked ahead for the panel is not made again: its answer is taken, and
    // `own_time` is set to how long the host took for it alone.
    std::optional<Message> call(sdk_channel::Entry entry, uint32_t panel_id,
                                std::optional<std::string> text, int32_t number, uint32_t within,
                                uint64_t generation_expected, bool* ended_meanwhile = nullptr,
                                std::optional<Clock::duration>* own_time = nullptr);
    // Sends one read for each panel at once, in one write, for the calls of those reads that
    // follow to take: the host carries them out one after another, and the first taken waits for
    // them all, so that the reads of many panels wake the service and the host once, not once
    // each. Nothing is sent when no process runs.
    void read_ahead(sdk_channel::Entry entry, const std::vector<uint32_t>& panels);
    // Reads asked ahead and not taken are no longer wanted; their answers are dropped.
    void drop_reads_ahead();
    // Tells the process that the service has handled its connection-status event.
    void event_done(uint32_t event_id, uint64_t from_generation);
    uint64_t generation();
    // A stop notice: calls under way look at the stop's budget again.
    void notify_stop();
    // Ends the process, not for a fault (the stop, or the host no longer serves any panel).
    void retire();
    // Ends the running process at once, not for a fault (it greeted without a library).
    void end_now();
    // The restart delay, for a host that takes over some of this one's panels.
    RestartDelay delay();
    // When the host may start a process again.
    Clock::time_point next_start();
    // The bytes of this host's events that wait for their callbacks.
    std::size_t queued_event_bytes();
    // Panels whose ConnectPanel succeeded on the running process.
    bool linked(uint32_t panel_id);
    // The fault that grew the delay has moved away with a panel: the next start is after the
    // first delay.
    void restart_delay_afresh();
    // Ends the running process because the events over all hosts are more than the service holds
    // and this host holds the most of them; false when it had been ended so already, or no process
    // runs.
    bool end_over_event_bound();

    // The library's callbacks of this host run in the order it sent them, on a thread of this
    // host's while one runs or waits (a monitoring event that nothing waits before runs at once on
    // the reading thread): a callback held up here holds up no other host's. A link lost with the
    // process goes after its events.
    void queue_event(HostEvent event);
    // No callback runs after this; waits, until `deadline` at most, for the one under way.
    bool end_events(Clock::time_point deadline);

  private:
    struct Reader;
    struct Call {
        sdk_channel::Entry entry{};
        uint32_t panel_id = 0;
        uint32_t within = 0;  // made inside a callback: carried out beside the main calls
        Clock::time_point sent_at{};
        std::optional<Message> answer;
        Clock::time_point began_at{};  // when the host could begin it
        Clock::time_point answered_at{};
        bool wakes = true;       // its answer wakes the calls that wait
        bool abandoned = false;  // read ahead and no longer wanted
    };
    using Calls = std::map<uint32_t, Call>;
    // A read asked ahead: its call, and the last call of the reads sent with it.
    struct ReadAhead {
        sdk_channel::Entry entry{};
        uint32_t call_id = 0;
        uint32_t last_id = 0;
    };
    enum class Waited { answered, ended, not_sent, own_limit, other_limit };

    bool start_reading(const std::shared_ptr<platform::ChildProcess>& process, uint64_t gen);
    bool take_bytes(Reader& reader, const uint8_t* bytes, std::size_t count);
    bool deliver(Message message, uint64_t from_generation, std::vector<HostEvent>& events,
                 bool& wakes);
    void reading_ended(Reader& reader);
    HostEnd end_of(const std::shared_ptr<platform::ChildProcess>& process, const Reader& reader);
    Clock::time_point deadline_of(sdk_channel::Entry entry, Clock::time_point started);
    Calls::const_iterator call_timed_for(uint32_t id) const;
    Clock::time_point deadline_of(const Call& call);
    Waited wait_for(std::unique_lock<std::mutex>& lock, uint32_t id, uint32_t awaited_id,
                    uint64_t host_generation, bool sent);
    std::optional<Message> take_read_ahead(std::unique_lock<std::mutex>& lock, ReadAhead ahead,
                                           bool* ended_meanwhile,
                                           std::optional<Clock::duration>* own_time);
    std::optional<Message> answer_of(uint32_t id, std::optional<Clock::duration>* own_time);
    bool send(const std::shared_ptr<platform::ChildProcess>& process, const Message& message,
              Clock::time_point deadline);
    bool send(const std::shared_ptr<platform::ChildProcess>& process,
              const std::vector<uint8_t>& bytes, Clock::time_point deadline);
    void end_at_limit(std::unique_lock<std::mutex>& lock, sdk_channel::Entry entry,
                      uint32_t panel_id, bool sent);
    void take_event(HostEvent event);
    // An event handed on or dropped no longer counts against the bounds of waiting ones (nor
    // against the owner's, once it held it).
    void release_event(std::size_t bytes, bool held_by_owner);
    void drop_events(std::unique_lock<std::mutex>& events_lock);
    void run_event(const HostEvent& event);
    void run_events();
    bool start_events_thread();

    SdkHostOwner& owner_;
    const uint32_t number_;
    const SdkHostLimits limits_;
    boost::asio::io_context* const event_loop_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<platform::ChildProcess> process_;  // null while none runs
    uint64_t generation_ = 0;          // moves on at every start and every end of a process
    std::optional<Message> hello_;     // the running process's greeting
    std::optional<Message> greeting_;  // the latest launch's, kept past that process's end
    // The process begun and its generation, until its greeting is awaited.
    std::shared_ptr<platform::ChildProcess> launching_;
    uint64_t launching_generation_ = 0;
    Calls calls_;                                // under way, by call id
    std::map<uint32_t, ReadAhead> reads_ahead_;  // by panel
    // When the latest call of the main thread was answered: the host begins the next then.
    Clock::time_point last_main_answer_{};
    std::set<uint32_t> linked_;  // panels whose ConnectPanel succeeded on this process
    bool ended_at_limit_ = false;
    bool ended_over_event_bound_ = false;
    bool retired_ = false;
    bool ending_on_purpose_ = false;  // the running process is ended by the owner, not a fault
    uint64_t stop_notices_ = 0;
    std::size_t queued_events_ = 0;
    std::size_t queued_bytes_ = 0;
    RestartDelay delay_;
    std::mutex write_mutex_;  // one message at a time on the channel

    // The events waiting for their callbacks; guarded by `events_mutex_`, never held with `mutex_`.
    std::mutex events_mutex_;
    std::condition_variable events_idle_;
    std::deque<HostEvent> events_;
    bool events_running_ = false;  // a callback runs, on the events thread or the reading thread
    bool events_end_ = false;
};

}  // namespace paradox
