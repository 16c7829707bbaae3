// The SDK hosts of the service: it owns them, routes each call to the host of the call's panel,
// starts a host when a panel of its needs it and its delay has passed, runs the library's
// callbacks in the order each host sent them, and, when a host ends by a fault, asks the
// isolation rule which panels go where.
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
    // The panel has left the settings: a host that served it alone ends.
    void forget_panel(uint32_t panel_id);
    void set_callbacks(ConnectionStatusCallback connection, MonitoringStatusCallback monitoring);
    void notify_stop();
    // Ends every host at once and waits for their ends within the stop's bound; false when one
    // has still not ended then (its end, on a thread of its own, still reaches the pool).
    bool stop();
    SdkHostFigures figures();

    // SdkHostOwner
    void host_event(HostEvent event) override;
    void host_ended(const std::shared_ptr<SdkHost>& host, HostEnd end) override;
    std::unique_ptr<platform::ChildProcess> spawn(std::string& error) override;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline() override;
    bool stopping() override { return stopping_; }

  private:
    class Launcher;

    std::shared_ptr<SdkHost> host_of(uint32_t panel_id);
    std::shared_ptr<SdkHost> host_for_call(sdk_channel::Entry entry, uint32_t panel_id);
    std::shared_ptr<SdkHost> make_host(uint32_t number, RestartDelay delay);
    bool ensure_running(const std::shared_ptr<SdkHost>& host);
    void note_entry(uint32_t panel_id, const std::optional<std::string>& document);
    std::vector<std::shared_ptr<SdkHost>> take_emptied_hosts();
    void apply_moves(const std::vector<PanelMove>& moves, const std::shared_ptr<SdkHost>& from);
    std::vector<std::shared_ptr<SdkHost>> every_host();
    Message call_every_host(sdk_channel::Entry entry);

    void queue_event(HostEvent event);
    void run_events();
    void run_callback(const HostEvent& event);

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

    // Taken by hosts under their own locks: never held with another.
    std::mutex stop_mutex_;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline_;

    std::atomic<bool> stopping_{false};
    std::atomic<ConnectionStatusCallback> connection_callback_{nullptr};
    std::atomic<MonitoringStatusCallback> monitoring_callback_{nullptr};

    // The events thread and what it runs; guarded by `events_mutex_`.
    std::mutex events_mutex_;
    std::condition_variable events_ready_;
    std::deque<HostEvent> events_;
    bool events_running_ = false;  // a callback runs, on the events thread or a reading thread
    bool events_end_ = false;
    std::thread events_thread_;
};

}  // namespace paradox
