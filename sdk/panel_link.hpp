// One TCP link from the stand-in SDK to a panel's network module: connect, requests with
// answers, events, and loss detection, served by one thread of the library per link. A request is
// written by the thread that makes it, so that only its answer wakes the link's thread.
#pragma once
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "sdk/module_protocol.hpp"

namespace paradox::sdk {

using module_protocol::Message;

class PanelLink {
  public:
    // Both run on the link's thread: events as they arrive, the loss once.
    using EventHandler = std::function<void(const Message&)>;
    using LossHandler = std::function<void()>;

    PanelLink(EventHandler on_event, LossHandler on_loss);
    ~PanelLink();
    PanelLink(const PanelLink&) = delete;
    PanelLink& operator=(const PanelLink&) = delete;

    // Connects within the time given and starts the link's thread. False when unreachable.
    bool open(const std::string& host, uint16_t port, std::chrono::milliseconds limit);
    // Sends a request and waits for its answer; nothing on timeout or a lost link.
    std::optional<Message> request(std::vector<std::string> words, std::vector<std::string> lines,
                                   std::chrono::milliseconds limit);
    // From now on a loss is reported to the loss handler. False when the link is already lost.
    bool report_losses();
    // Ends the link without reporting a loss; callable from any thread, the link's own included.
    void stop();
    // Waits for the link's thread to end and closes the socket; never call it on that thread.
    void join();
    bool on_link_thread() const;

  private:
    void read_next();
    void on_read(std::size_t size);
    void watch_silence();
    void beat_when_quiet();
    bool send_frame(std::string frame);
    void queue_frame(std::string frame);
    void write_next();
    void fail();
    void close_socket();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    boost::asio::steady_timer silence_timer_{io_};
    boost::asio::steady_timer heartbeat_timer_{io_};
    std::thread thread_;
    std::array<char, 8192> read_buffer_{};
    module_protocol::FrameDecoder decoder_;
    // Writes: from any thread, whole frames in order. A frame the socket cannot take at once goes
    // to the outbox, which the link's thread writes; while it holds any, every frame goes there.
    std::mutex write_mutex_;
    std::deque<std::string> outbox_;  // guarded by write_mutex_
    bool writing_ = false;            // the link's thread is writing the outbox
    std::atomic<std::chrono::steady_clock::rep> last_write_{0};
    EventHandler on_event_;
    LossHandler on_loss_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable answered_;
    std::map<uint32_t, std::optional<Message>> waiting_;
    bool lost_ = false;
    bool report_losses_ = false;
    uint32_t next_id_ = 1;
};

}  // namespace paradox::sdk
