// One server's TCP connection: its read loop, its login state and its queue of outgoing frames.
#pragma once
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/server/frame.hpp"
#include "paradox/server/login_budget.hpp"
#include "paradox/server/output_budget.hpp"
#include "paradox/server/server_lines.hpp"

namespace paradox {

class ConnectionLines;

// Most bytes that may wait to be written on one connection; a server that reads slower than its
// panel reports is cut off instead of growing the service's memory without end.
constexpr std::size_t max_pending_output = 4 * 1024 * 1024;
// Frames handed to one gather write (the platform's limit on buffers per call on Linux).
constexpr std::size_t max_frames_per_write = 1024;
// How long a failed login waits for its answer, so credentials cannot be guessed at line speed.
extern std::chrono::milliseconds login_failure_delay;
// A connection that has not logged in by then is closed, so silent clients cannot hold descriptors.
extern std::chrono::milliseconds login_deadline;

// Connections accepted and not yet logged in or closed. The slots they take are bounded per
// address and in all (login_budget.hpp); servers that have logged in never count.
std::size_t connections_awaiting_login();

class KestrumConnection : public std::enable_shared_from_this<KestrumConnection> {
  public:
    // output: the bound over all connections that this one's waiting output counts against.
    KestrumConnection(boost::asio::io_context& io, OutputBudget& output);
    ~KestrumConnection();
    KestrumConnection(const KestrumConnection&) = delete;
    KestrumConnection& operator=(const KestrumConnection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Called once the accept has succeeded; closes the connection at once when too many others
    // from its address, or in all, have not logged in yet.
    void start();

    // Feeds received bytes to the protocol; false once the connection is to end or has been
    // closed, and then no more is read. I/O thread.
    bool handle_received(const uint8_t* bytes, std::size_t count);

    // Queues a frame behind those already waiting; starts a write when none is running. I/O
    // thread only.
    void send_frame(uint8_t command, const void* payload, uint32_t count);
    void send_shared(const SharedFrame& frame);
    // Queues the frame from any thread: posted to the I/O thread.
    void post_shared(SharedFrame frame);
    // Sends the panel's current tree, if it has objects, and marks the tree sent; from any
    // thread. With only_when_missing, a connection that already has the whole tree gets none; one
    // whose tree was sent while the panel was being read gets it again, whole.
    void send_tree(bool only_when_missing = false);

    // Closes the connection at once, dropping what waits to be written; I/O thread only. For a
    // server whose panel, or whose login to it, the settings no longer hold.
    void close_now() { close(); }

    bool authorized() const { return authorized_.load(std::memory_order_acquire); }
    // Meaningful only once authorized() is true.
    uint32_t panel_id() const { return panel_id_.load(std::memory_order_relaxed); }
    bool tree_sent() const { return tree_sent_.load(std::memory_order_acquire); }
    // Bytes received and not yet handled: at most one unfinished frame.
    std::size_t buffered() const { return frames_.buffered(); }

  private:
    void do_read();
    void on_read(const boost::system::error_code& ec, std::size_t count);
    void do_write();
    void on_write(const boost::system::error_code& ec);
    // Ends the connection after a failed read or write, saying why unless the service closed it.
    void fail(const boost::system::error_code& ec, IoStep step);
    void close();
    void refuse(Admission admission, LoginBudget::Clock::time_point now);
    // Closes the connections holding the most output until the total is within its bound.
    void make_room();
    // Sends a status text, the last frame this connection gets, and closes once it has left.
    void send_final(std::string_view text);
    void wait_for_login();
    // Leaves the count of connections awaiting their login; once only.
    void stop_awaiting_login();
    boost::asio::io_context& context();
    // The peer's address, read once (it is gone once the socket is closed).
    const std::string& peer();

    bool handle_frame(uint8_t command, const uint8_t* payload, uint32_t length);
    // How a login failed: its credential compared and wrong, refused without comparison for the
    // failed logins before it, or too short to hold a panel id.
    enum class LoginFailure { compared, unchecked, malformed };
    bool handle_login(const uint8_t* payload, uint32_t length);
    void accept_login(uint32_t panel_id);
    // Answers "Unauthorized" after the delay; false, since the connection is to end.
    bool fail_login(uint32_t panel_id, LoginFailure failure, uint32_t length);
    void log_failed_login(uint32_t panel_id, LoginFailure failure, uint32_t length);
    void handle_control(const uint8_t* payload, uint32_t length);
    // The tree for a request read on the I/O thread: queued at once, so that it keeps its place
    // among the answers to the frames of the same read.
    void answer_tree_request();

    boost::asio::ip::tcp::socket socket_;
    std::atomic<bool> tree_sent_{false};
    // The tree sent was the panel's whole one, not one cut short by a read under way. Guarded by
    // model_mutex.
    bool whole_tree_ = false;
    std::atomic<uint32_t> panel_id_{0};
    std::atomic<bool> authorized_{false};
    std::array<uint8_t, 1024> read_buffer_;
    FrameDecoder frames_;
    // Frames waiting for the next write, and those the running write holds.
    std::vector<SharedFrame> pending_;
    std::vector<SharedFrame> writing_;
    std::vector<boost::asio::const_buffer> write_buffers_;
    // Holds the bytes of the frames waiting and of those the running write holds.
    OutputBudget& output_;
    bool write_running_ = false;
    bool closing_ = false;
    // Output charged to the budget and not yet given back by a close.
    bool holds_output_ = false;
    bool awaiting_login_ = false;
    std::string peer_;
    // The lines this server's frames lead to, bounded; shared with its queued commands.
    std::shared_ptr<ConnectionLines> lines_;
    // The login deadline, then the delay of a failed login's answer.
    boost::asio::steady_timer login_timer_;
};

}  // namespace paradox
