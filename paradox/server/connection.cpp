// One server's TCP connection: read loop, ordered gather writes and the bound on waiting output.
#include "paradox/server/connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <iterator>

#include "paradox/log/log.hpp"
#include "paradox/server/memory_trim.hpp"
#include "paradox/server/object_record.hpp"
#include "paradox/server/server_figures.hpp"

namespace paradox {

std::chrono::milliseconds login_failure_delay{1000};
std::chrono::milliseconds login_deadline{10000};

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

SharedFrame tree_frame(const ObjectList& objects) {
    std::size_t size = 0;
    for (const auto& object : objects) size += record_size(object);
    return make_frame_with(object_tree, size, [&](uint8_t* out) {
        for (const auto& object : objects) out = write_record(out, object);
    });
}

}  // namespace

std::size_t connections_awaiting_login() {
    return server_figures.awaiting_login.load();
}

KestrumConnection::KestrumConnection(asio::io_context& io, OutputBudget& output)
    : socket_(io), output_(output), login_timer_(io) {}

KestrumConnection::~KestrumConnection() {
    error_code ignored;
    socket_.close(ignored);
    stop_awaiting_login();
    // The budget is the I/O thread's, and the last reference may be dropped on the panel worker
    // after a broadcast; but by then the connection has closed and given its output back. Only
    // one dropped with its I/O context, which runs no more, still holds some.
    if (holds_output_) output_.release_all(this);
    if (authorized()) {
        --server_figures.logged_in;
        log_line("connection destroyed\n");
    } else {
        server_lines.destroyed_without_login.write(context(),
                                                   "connection destroyed without a login\n");
    }
}

void KestrumConnection::start() {
    auto now = login_clock();
    Admission admission = login_budget().admit(peer(), now);
    if (admission != Admission::admitted) return refuse(admission, now);
    ++server_figures.awaiting_login;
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

void KestrumConnection::refuse(Admission admission, LoginBudget::Clock::time_point now) {
    close();
    if (admission == Admission::service_full) {
        count_refusal(ConnectionRefusal::too_many_awaiting_in_all);
        server_lines.refused_over_cap.write(context(),
                                            "connection from %s refused: %zu have not logged in\n",
                                            peer_.c_str(), max_connections_awaiting_login);
        return;
    }
    count_refusal(ConnectionRefusal::too_many_awaiting_from_address);
    std::size_t refused = 0;
    if (!login_budget().refusal_line_due(peer_, now, refused)) return;
    log_line(
        "connection from %s refused: %zu from there have not logged in (%zu refused since the "
        "last such line)\n",
        peer_.c_str(), max_waiting_per_address, refused);
}

void KestrumConnection::stop_awaiting_login() {
    if (!awaiting_login_) return;
    awaiting_login_ = false;
    --server_figures.awaiting_login;
    login_budget().leave(peer_);
}

asio::io_context& KestrumConnection::context() {
    return static_cast<asio::io_context&>(
        asio::query(socket_.get_executor(), asio::execution::context));
}

const std::string& KestrumConnection::peer() {
    if (!peer_.empty()) return peer_;
    error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string("an unknown address") : endpoint.address().to_string();
    return peer_;
}

void KestrumConnection::do_read() {
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](const error_code& ec, std::size_t count) {
                                self->on_read(ec, count);
                            });
}

void KestrumConnection::on_read(const error_code& ec, std::size_t count) {
    if (ec == asio::error::eof) return close();  // the server hung up
    if (ec) return fail(ec, IoStep::read);
    if (handle_received(read_buffer_.data(), count)) do_read();
    // Otherwise the connection is closed, or an answer that ends it is on its way and closes it
    // once sent.
}

void KestrumConnection::send_frame(uint8_t command, const void* payload, uint32_t count) {
    send_shared(make_frame(command, payload, count));
}

void KestrumConnection::send_shared(const SharedFrame& frame) {
    // Nothing follows an answer that ends the connection.
    if (!socket_.is_open() || closing_) return;
    if (output_.held(this) + frame->size() > max_pending_output) {
        count_refusal(OutputClosing::connection_output_bound);
        log_line("output for panel %u over %zu bytes, connection closed\n", panel_id(),
                 max_pending_output);
        return close();
    }
    output_.charge(this, frame->size());
    holds_output_ = true;
    pending_.push_back(frame);
    if (output_.over()) make_room();
    if (socket_.is_open() && !write_running_) do_write();
}

void KestrumConnection::make_room() {
    while (output_.over()) {
        auto* largest = static_cast<KestrumConnection*>(output_.largest());
        if (largest == nullptr) return;
        count_refusal(OutputClosing::service_output_bound);
        log_line(
            "output for panel %u of %zu bytes closed: all connections together over %zu "
            "bytes\n",
            largest->panel_id(), output_.held(largest), output_.bound());
        largest->close();
    }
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
    std::size_t written = 0;
    for (const auto& frame : writing_) written += frame->size();
    if (!ec) server_figures.frames_sent += writing_.size();
    writing_.clear();
    // A closed connection has already given its output back.
    output_.release(this, written);
    if (ec) return fail(ec, IoStep::write);
    if (!pending_.empty()) return do_write();
    // A queue that grew large while the server was slow gives its memory back once drained.
    if (pending_.capacity() > max_frames_per_write) std::vector<SharedFrame>().swap(pending_);
    return_memory_after_flood(output_);
    if (closing_) close();
}

void KestrumConnection::fail(const error_code& ec, IoStep step) {
    // On a socket the service has closed itself (an output bound), a step that was under way,
    // such as the rest of a write, fails for that close alone.
    if (socket_.is_open()) log_failure(context(), ec, step, peer_);
    close();
}

void KestrumConnection::close() {
    error_code ignored;
    if (socket_.is_open()) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    std::vector<SharedFrame>().swap(pending_);
    // The running write's frames too: they go as soon as the closed socket aborts it.
    output_.release_all(this);
    holds_output_ = false;
    login_timer_.cancel();
    stop_awaiting_login();
    return_memory_soon(socket_.get_executor(), output_);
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

void KestrumConnection::log_failed_login(uint32_t panel_id, LoginFailure failure, uint32_t length) {
    switch (failure) {
        case LoginFailure::compared:
            ++server_figures.failed_logins;
            return server_lines.failed_logins.write(
                context(), "login for panel %u from %s failed\n", panel_id, peer().c_str());
        case LoginFailure::unchecked:
            // A right password can be among these: the log tells the integrator it was never
            // compared.
            count_refusal(LoginRefusal::too_many_failed_logins);
            return server_lines.unchecked_logins.write(
                context(),
                "login from %s refused without comparison: too many failed logins (panel %u)\n",
                peer().c_str(), panel_id);
        case LoginFailure::malformed:
            // Nothing was compared, so no guess was made: not a failed login.
            count_refusal(LoginRefusal::malformed);
            return server_lines.malformed_logins.write(
                context(), "login from %s refused: %u bytes, too short to hold a panel id\n",
                peer().c_str(), length);
    }
}

}  // namespace paradox
