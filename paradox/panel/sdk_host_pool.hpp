// The SDK hosts of the service: it owns them, routes each call to the host of the call's panel,
// starts a host when a panel of its needs it and its delay has passed, keeps the bound of the
// events waiting over all hosts, and, when a host ends by a fault or a quiet period has passed,
// asks the isolation rule which panels go where. Each host runs its own callbacks.
#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paradox/panel/host_sdk.hpp"
#include "paradox/panel/panel_isolation.hpp"
#include "paradox/panel/sdk_host_process.hpp"
#include "sdk_api/paradox_api.h"

namespace paradox {

class SdkHostPool final : public SdkHostOwner {
  public:
    using Clock = std::chrono::steady_clock;
    using Message = sdk_channel::Message;

    SdkHostPool(std::filesystem::path program, boost::asio::io_context* event_loop,
                const SdkHostLimits& limits, bool isolated);
    ~SdkHostPool() override;

    // Starts the shared host and gives its greeting: the library loaded and its entry points, or
    // nothing when no host could start.
    std::optional<Message> start();
    // One call of the SDK on the host of its panel; a failure with no text when that host is
    // not running, ended meanwhile, or the call is past its limit.
    Message call(sdk_channel::Entry entry, uint32_t panel_id, std::optional<std::string> text,
                 int32_t number);
    // Reads of several panels sent at once, each to its panel's host, for the calls that follow to
    // take (see SdkHost::read_ahead); those not taken are dropped.
    void read_ahead(sdk_channel::Entry entry, const std::vector<uint32_t>& panels);
    void drop_reads_ahead();
    // The panels about to be connected, with their settings documents: the hosts they need start
    // now, a bounded number at once, without waiting for one another's greetings.
    void start_ahead(const std::vector<std::pair<uint32_t, std::optional<std::string>>>& panels);
    // The panel has left the settings: a host that served it alone ends.
    void forget_panel(uint32_t panel_id);
    void set_callbacks(ConnectionStatusCallback connection, MonitoringStatusCallback monitoring);
    void notify_stop();
    // Ends every host at once and waits for their ends within the stop's bound; false when one
    // has still not ended then (its end, on a thread of its own, still reaches the pool).
    bool stop();
    SdkHostFigures figures();

    // SdkHostOwner
    void run_callback(const HostEvent& event) override;
    bool hold_event(SdkHost& host, std::size_t bytes) override;
    void event_released(SdkHost& host, std::size_t bytes) override;
    void events_thread(bool started) override;
    void host_ended(const std::shared_ptr<SdkHost>& host, HostEnd end) override;
    std::unique_ptr<platform::ChildProcess> spawn(std::string& error) override;
    void spawn_undone() override;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline() override;
    bool stopping() override { return stopping_; }

  private:
    class Launcher;

    std::shared_ptr<SdkHost> host_of(uint32_t panel_id);
    std::shared_ptr<SdkHost> host_for_call(sdk_channel::Entry entry, uint32_t panel_id);
    std::shared_ptr<SdkHost> make_host(uint32_t number, RestartDelay delay);
    bool ensure_running(const std::shared_ptr<SdkHost>& host);
    void note_entry(uint32_t panel_id, const std::optional<std::string>& document);
    std::vector<std::shared_ptr<SdkHost>> take_emptied_hosts(const std::vector<PanelMove>& moves);
    void apply_moves(const std::vector<PanelMove>& moves, const std::shared_ptr<SdkHost>& from);
    void return_quiet_panels();
    std::vector<std::shared_ptr<SdkHost>> every_host();
    Message call_every_host(sdk_channel::Entry entry);
    bool superseded(const HostEvent& event);
    std::shared_ptr<SdkHost> host_holding_most_events();

    const std::filesystem::path program_;
    boost::asio::io_context* const event_loop_;
    const SdkHostLimits limits_;
    const bool isolated_;
    std::unique_ptr<Launcher> launcher_;

    // Guarded by `mutex_`.
    std::mutex mutex_;
    std::condition_variable changed_;
    PanelIsolation isolation_;
    std::map<uint32_t, std::shared_ptr<SdkHost>> hosts_;  // by number
    std::map<uint32_t, std::size_t> entries_;             // a hash of each panel's settings
    // The host each read sent ahead went to, by panel: the read is taken there even when its
    // panel has moved since.
    std::map<uint32_t, std::pair<sdk_channel::Entry, std::shared_ptr<SdkHost>>> reads_ahead_;
    int live_processes_ = 0;
    SdkHostFigures figures_;
    Clock::time_point next_return_check_{};

    // Taken by hosts under their own locks: never held with another.
    std::mutex stop_mutex_;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline_;

    std::atomic<bool> stopping_{false};
    std::atomic<ConnectionStatusCallback> connection_callback_{nullptr};
    std::atomic<MonitoringStatusCallback> monitoring_callback_{nullptr};

    // The bytes of events that wait for their callbacks over all hosts.
    std::atomic<std::size_t> events_held_{0};
    // The hosts' events threads that run; guarded by `threads_mutex_`, taken with no other.
    std::mutex threads_mutex_;
    std::condition_variable threads_changed_;
    int events_threads_ = 0;
};

}  // namespace paradox
