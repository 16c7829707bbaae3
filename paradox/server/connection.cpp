// One server's TCP connection: read loop, ordered gather writes and the bound on waiting output.
#include "paradox/server/connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <iterator>

#include "paradox/log/log.hpp"
#include "paradox/server/log_summary.hpp"
#include "paradox/server/object_record.hpp"

namespace paradox {

std::chrono::milliseconds login_failure_delay{1000};
std::chrono::milliseconds login_deadline{10000};

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::atomic<std::size_t> awaiting_login{0};

// Connections that never logged in come and go at a stranger's will; their lines are summed up.
constexpr std::chrono::minutes unlogged_summary_period{1};
SummarisedLine destroyed_without_login(
    "%zu more connections destroyed without a login in the last %lld s\n", unlogged_summary_period);
SummarisedLine refused_over_cap(
    "%zu more connections refused in the last %lld s: too many have not logged in\n",
    unlogged_summary_period);
// Password guessing shows as failed logins; a few seconds apart is soon enough to notice it.
constexpr std::chrono::seconds login_summary_period{5};
SummarisedLine failed_logins("%zu more failed logins in the last %lld s\n", login_summary_period);
SummarisedLine unchecked_logins(
    "%zu more logins refused unchecked in the last %lld s: too many failed logins\n",
    login_summary_period);

SharedFrame tree_frame(const ObjectList& objects) {
    std::size_t size = 0;
    for (const auto& object : objects) size += record_size(object);
    return make_frame_with(object_tree, size, [&](uint8_t* out) {
        for (const auto& object : objects) out = write_record(out, object);
    });
}

}  // namespace

std::size_t connections_awaiting_login() {
    return awaiting_login.load();
}

KestrumConnection::KestrumConnection(asio::io_context& io) : socket_(io), login_timer_(io) {}

KestrumConnection::~KestrumConnection() {
    error_code ignored;
    socket_.close(ignored);
    stop_awaiting_login();
    if (authorized()) {
        log_line("connection destroyed\n");
    } else {
        destroyed_without_login.write(context(), "connection destroyed without a login\n");
    }
}

void KestrumConnection::start() {
    if (awaiting_login.load() >= max_connections_awaiting_login) {
        refused_over_cap.write(context(), "connection from %s refused: %zu have not logged in\n",
                               peer().c_str(), max_connections_awaiting_login);
        return close();
    }
    ++awaiting_login;
    awaiting_login_ = true;
    error_code ignored;
    // Updates are small and must not wait for the next one to fill a packet.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    wait_for_login();
    do_read();
}

void KestrumConnection::wait_for_login() {
    login_timer_.expires_after(login_deadline);
    login_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec && !self->authorized()) self->close();
    });
}

void KestrumConnection::stop_awaiting_login() {
    if (!awaiting_login_) return;
    awaiting_login_ = false;
    --awaiting_login;
}

asio::io_context& KestrumConnection::context() {
    return static_cast<asio::io_context&>(
        asio::query(socket_.get_executor(), asio::execution::context));
}

std::string KestrumConnection::peer() const {
    error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    return ec ? std::string("an unknown address") : endpoint.address().to_string();
}

bool KestrumConnection::may_log(uint8_t& written, const char* kind) {
    if (written > max_lines_per_kind) return false;
    if (written++ < max_lines_per_kind) return true;
    log_line("further %s lines of this connection are not logged\n", kind);
    return false;
}

void KestrumConnection::do_read() {
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](const error_code& ec, std::size_t count) {
                                self->on_read(ec, count);
                            });
}

void KestrumConnection::on_read(const error_code& ec, std::size_t count) {
    if (ec || count == 0) return close();
    if (handle_received(read_buffer_.data(), count)) do_read();
    // Otherwise an answer that ends the connection is on its way and closes it once sent.
}

void KestrumConnection::send_frame(uint8_t command, const void* payload, uint32_t count) {
    send_shared(make_frame(command, payload, count));
}

void KestrumConnection::send_shared(const SharedFrame& frame) {
    // Nothing follows an answer that ends the connection.
    if (!socket_.is_open() || closing_) return;
    pending_bytes_ += frame->size();
    if (pending_bytes_ > max_pending_output) {
        log_line("output for panel %u over %zu bytes, connection closed\n", panel_id(),
                 max_pending_output);
        return close();
    }
    pending_.push_back(frame);
    if (!write_running_) do_write();
}

void KestrumConnection::post_shared(SharedFrame frame) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), frame = std::move(frame)] { self->send_shared(frame); });
}

void KestrumConnection::do_write() {
    auto take = static_cast<std::ptrdiff_t>(std::min(pending_.size(), max_frames_per_write));
    writing_.assign(std::make_move_iterator(pending_.begin()),
                    std::make_move_iterator(pending_.begin() + take));
    pending_.erase(pending_.begin(), pending_.begin() + take);
    write_buffers_.clear();
    for (const auto& frame : writing_) write_buffers_.push_back(asio::buffer(*frame));
    write_running_ = true;
    asio::async_write(
        socket_, write_buffers_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_write(ec); });
}

void KestrumConnection::on_write(const error_code& ec) {
    write_running_ = false;
    for (const auto& frame : writing_) pending_bytes_ -= frame->size();
    writing_.clear();
    if (ec) return close();
    if (!pending_.empty()) return do_write();
    if (closing_) close();
}

void KestrumConnection::close() {
    error_code ignored;
    if (socket_.is_open()) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    for (const auto& frame : pending_) pending_bytes_ -= frame->size();
    pending_.clear();
    login_timer_.cancel();
    stop_awaiting_login();
}

void KestrumConnection::send_final(std::string_view text) {
    send_frame(status_text, text.data(), static_cast<uint32_t>(text.size()));
    closing_ = true;
    if (!write_running_) close();
}

void KestrumConnection::send_tree(bool only_when_missing) {
    // The tree is posted while the model is locked, so no update of these objects can be posted
    // ahead of the tree that carries their older states.
    modify_objects(panel_id(), [&](ObjectList& objects) {
        if (objects.empty() || (only_when_missing && whole_tree_)) return;
        tree_sent_ = true;
        whole_tree_ = !panel_being_read(panel_id());
        asio::post(socket_.get_executor(), [self = shared_from_this(), copy = objects] {
            self->send_shared(tree_frame(copy));
        });
    });
}

void KestrumConnection::answer_tree_request() {
    // Other threads reach this connection only by posting to the I/O thread, which is busy here:
    // no update marked after the copy can overtake this tree.
    ObjectList copy;
    modify_objects(panel_id(), [&](ObjectList& objects) {
        if (objects.empty()) return;
        tree_sent_ = true;
        whole_tree_ = !panel_being_read(panel_id());
        copy = objects;
    });
    if (!copy.empty()) send_shared(tree_frame(copy));
}

void set_log_summary_period(std::chrono::milliseconds period) {
    destroyed_without_login.set_period(period);
    refused_over_cap.set_period(period);
    failed_logins.set_period(period);
    unchecked_logins.set_period(period);
}

void KestrumConnection::log_failed_login(uint32_t panel_id, bool compared) {
    if (compared) {
        failed_logins.write(context(), "login for panel %u from %s failed\n", panel_id,
                            peer().c_str());
    } else {
        unchecked_logins.write(context(),
                               "login for panel %u from %s refused unchecked: too many failed "
                               "logins\n",
                               panel_id, peer().c_str());
    }
}

}  // namespace paradox
