// The link's thread runs an Asio event loop that reads the socket and keeps its timers; a thread
// that makes a request writes it itself (the socket is non-blocking, and what it cannot take at
// once is left to the link's thread) and waits for the answer, each wait bounded.
#include "sdk/panel_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace paradox::sdk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

PanelLink::PanelLink(EventHandler on_event, LossHandler on_loss)
    : on_event_(std::move(on_event)), on_loss_(std::move(on_loss)) {}

PanelLink::~PanelLink() {
    stop();
    if (thread_.joinable()) thread_.join();
}

bool PanelLink::open(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
    tcp::resolver resolver(io_);
    bool connected = false;
    resolver.async_resolve(host, std::to_string(port), [&](auto error, auto endpoints) {
        if (error) return;
        asio::async_connect(socket_, endpoints,
                            [&](auto connect_error, auto) { connected = !connect_error; });
    });
    io_.run_for(limit);
    if (!connected) {
        resolver.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        io_.restart();
        io_.run();  // lets the cancelled operations finish before the locals go
        return false;
    }
    io_.restart();
    // Requests and answers are small frames; waiting to coalesce them only adds delay.
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // A write from a requesting thread never waits for room: what does not fit is queued.
    socket_.non_blocking(true, ignored);
    last_write_ = std::chrono::steady_clock::now().time_since_epoch().count();
    read_next();
    watch_silence();
    beat_when_quiet();
    thread_ = std::thread([this] { io_.run(); });
    return true;
}

std::optional<Message> PanelLink::request(std::vector<std::string> words,
                                          std::vector<std::string> lines,
                                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (lost_) return std::nullopt;
    uint32_t id = next_id_++;
    if (next_id_ == module_protocol::unsolicited_id) next_id_ = 1;
    waiting_[id];
    lock.unlock();
    const bool sent =
        send_frame(module_protocol::encode_frame({id, std::move(words), std::move(lines)}));
    lock.lock();
    if (sent) answered_.wait_for(lock, limit, [&] { return lost_ || waiting_[id].has_value(); });
    std::optional<Message> answer = std::move(waiting_[id]);
    waiting_.erase(id);
    return answer;
}

bool PanelLink::report_losses() {
    std::lock_guard lock(mutex_);
    report_losses_ = !lost_;
    return report_losses_;
}

void PanelLink::stop() {
    {
        std::lock_guard lock(mutex_);
        lost_ = true;
        report_losses_ = false;
    }
    answered_.notify_all();
    io_.stop();
    // The module serves one client: the socket is closed at once so that a new link is taken.
    if (on_link_thread()) close_socket();
}

void PanelLink::join() {
    if (thread_.joinable()) thread_.join();
    close_socket();
}

void PanelLink::close_socket() {
    std::lock_guard lock(write_mutex_);
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool PanelLink::on_link_thread() const {
    return thread_.get_id() == std::this_thread::get_id();
}

void PanelLink::read_next() {
    socket_.async_read_some(asio::buffer(read_buffer_), [this](auto error, std::size_t size) {
        if (error) return fail();
        on_read(size);
    });
}

void PanelLink::on_read(std::size_t size) {
    std::vector<Message> messages;
    if (!decoder_.feed(read_buffer_.data(), size, messages)) return fail();
    watch_silence();
    bool answers = false;
    for (Message& message : messages) {
        if (message.id == module_protocol::unsolicited_id) {
            if (message.words.front() == "event") on_event_(message);
            continue;
        }
        answers = true;
        std::lock_guard lock(mutex_);
        auto waiting = waiting_.find(message.id);
        if (waiting != waiting_.end()) waiting->second = std::move(message);
    }
    if (answers) {
        answered_.notify_all();
        // An answer follows a request written just before: the beat is put off from there, here
        // on the link's thread, which alone keeps the timer.
        beat_when_quiet();
    }
    read_next();
}

void PanelLink::watch_silence() {
    silence_timer_.expires_after(std::chrono::seconds(module_protocol::silence_limit_seconds));
    silence_timer_.async_wait([this](auto error) {
        if (!error) fail();
    });
}

// Tells the module that this end still listens, so it can free itself of a client gone silent.
// Any frame tells it as much, so the beat is due only a whole interval after the latest write: a
// link busy with requests carries no heartbeat and its thread is not woken for one.
void PanelLink::beat_when_quiet() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point last_write{Clock::duration(last_write_.load())};
    heartbeat_timer_.expires_at(last_write + module_protocol::heartbeat_interval);
    heartbeat_timer_.async_wait([this](auto error) {
        if (error) return;
        const Clock::time_point written{Clock::duration(last_write_.load())};
        if (Clock::now() - written >= module_protocol::heartbeat_interval)
            send_frame(
                module_protocol::encode_frame({module_protocol::unsolicited_id, {"alive"}, {}}));
        beat_when_quiet();
    });
}

// Writes a whole frame from the calling thread, in order with every other; false when the link is
// closed. What the socket cannot take at once is left to the link's thread.
bool PanelLink::send_frame(std::string frame) {
    std::lock_guard lock(write_mutex_);
    // A request made just as the link failed finds its socket closed: nothing to send.
    if (!socket_.is_open()) return false;
    last_write_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!writing_) {
        boost::system::error_code error;
        const std::size_t sent = socket_.send(asio::buffer(frame), 0, error);
        if (!error && sent == frame.size()) return true;
        if (error && error != asio::error::would_block) return true;  // the reader sees the loss
        frame.erase(0, sent);
        writing_ = true;
    }
    queue_frame(std::move(frame));
    return true;
}

// Under the write lock: a frame for the link's thread to write after those before it.
void PanelLink::queue_frame(std::string frame) {
    outbox_.push_back(std::move(frame));
    if (outbox_.size() == 1) asio::post(io_, [this] { write_next(); });
}

// On the link's thread: the outbox, front first, until it is empty.
void PanelLink::write_next() {
    std::unique_lock lock(write_mutex_);
    if (outbox_.empty() || !socket_.is_open()) return;
    const asio::const_buffer front = asio::buffer(outbox_.front());
    lock.unlock();
    asio::async_write(socket_, front, [this](auto error, std::size_t) {
        if (error) return fail();
        std::unique_lock lock(write_mutex_);
        outbox_.pop_front();
        if (outbox_.empty()) {
            writing_ = false;
            return;
        }
        lock.unlock();
        write_next();
    });
}

void PanelLink::fail() {
    bool report = false;
    {
        std::lock_guard lock(mutex_);
        if (lost_) return;
        lost_ = true;
        report = report_losses_;
    }
    answered_.notify_all();
    close_socket();
    silence_timer_.cancel();
    heartbeat_timer_.cancel();
    if (report) on_loss_();
}

}  // namespace paradox::sdk
