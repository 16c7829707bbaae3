// One server's TCP connection: read loop, ordered gather writes and the bound on waiting output.
#include "paradox/server/connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <iterator>

#include "paradox/log/log.hpp"
#include "paradox/platform/memory.hpp"
#include "paradox/server/log_summary.hpp"
#include "paradox/server/object_record.hpp"
#include "paradox/server/server_figures.hpp"

namespace paradox {

std::chrono::milliseconds login_failure_delay{1000};
std::chrono::milliseconds login_deadline{10000};
std::size_t max_total_output = 64 * 1024 * 1024;

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Connections with output waiting, for the bound over all of them. I/O thread only.
std::vector<KestrumConnection*> holding_output;
// Once the output waiting in all has passed the peak mark and fallen under the low one, the freed
// memory goes back to the system, so a flood of slow servers does not leave the service large.
constexpr std::size_t trim_after_peak = 16 * 1024 * 1024;
constexpr std::size_t trim_below = 1024 * 1024;
uint64_t output_peak = 0;

bool flood_is_over() {
    return output_peak >= trim_after_peak && server_figures.output_bytes_queued <= trim_below;
}

void return_memory_after_flood() {
    if (!flood_is_over()) return;
    output_peak = 0;
    platform::return_free_memory();
}

// Closed connections free their last frames when their aborted writes complete, which can be after
// any handler posted now; a short wait lets them all go first.
constexpr std::chrono::milliseconds trim_delay{250};
// Held by its own pending wait only, so it goes with an I/O context that is destroyed.
std::weak_ptr<asio::steady_timer> trim_timer;

void return_memory_soon(const asio::any_io_executor& executor) {
    if (!trim_timer.expired()) return;
    auto timer = std::make_shared<asio::steady_timer>(executor, trim_delay);
    timer->async_wait([timer](const error_code& ec) {
        if (!ec) return_memory_after_flood();
    });
    trim_timer = timer;
}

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
    "%zu more logins refused without comparison in the last %lld s: too many failed logins\n",
    login_summary_period);
SummarisedLine malformed_logins(
    "%zu more logins refused in the last %lld s: too short to hold a panel id\n",
    login_summary_period);
// Failed I/O, step by step (in the order of IoStep).
SummarisedLine failed_io[] = {
    {"%zu more failed accepts in the last %lld s\n", unlogged_summary_period},
    {"%zu more failed reads in the last %lld s\n", unlogged_summary_period},
    {"%zu more failed writes in the last %lld s\n", unlogged_summary_period},
};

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

KestrumConnection::KestrumConnection(asio::io_context& io) : socket_(io), login_timer_(io) {}

KestrumConnection::~KestrumConnection() {
    error_code ignored;
    socket_.close(ignored);
    stop_awaiting_login();
    release_output(pending_bytes_);
    if (authorized()) {
        --server_figures.logged_in;
        log_line("connection destroyed\n");
    } else {
        destroyed_without_login.write(context(), "connection destroyed without a login\n");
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
        refused_over_cap.write(context(), "connection from %s refused: %zu have not logged in\n",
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
    if (pending_bytes_ + frame->size() > max_pending_output) {
        count_refusal(OutputClosing::connection_output_bound);
        log_line("output for panel %u over %zu bytes, connection closed\n", panel_id(),
                 max_pending_output);
        return close();
    }
    hold_output(frame->size());
    pending_.push_back(frame);
    if (server_figures.output_bytes_queued > max_total_output) make_room();
    if (socket_.is_open() && !write_running_) do_write();
}

void KestrumConnection::hold_output(std::size_t bytes) {
    if (pending_bytes_ == 0) {
        holder_index_ = holding_output.size();
        holding_output.push_back(this);
    }
    pending_bytes_ += bytes;
    output_peak = std::max(output_peak, server_figures.output_bytes_queued += bytes);
}

void KestrumConnection::release_output(std::size_t bytes) {
    if (bytes == 0) return;
    pending_bytes_ -= bytes;
    server_figures.output_bytes_queued -= bytes;
    if (pending_bytes_ != 0) return;
    KestrumConnection* last = holding_output.back();
    holding_output[holder_index_] = last;
    last->holder_index_ = holder_index_;
    holding_output.pop_back();
}

void KestrumConnection::make_room() {
    auto holds_less = [](const KestrumConnection* a, const KestrumConnection* b) {
        return a->pending_bytes_ < b->pending_bytes_;
    };
    while (server_figures.output_bytes_queued > max_total_output && !holding_output.empty()) {
        KestrumConnection* largest =
            *std::max_element(holding_output.begin(), holding_output.end(), holds_less);
        count_refusal(OutputClosing::service_output_bound);
        log_line(
            "output for panel %u of %zu bytes closed: all connections together over %zu "
            "bytes\n",
            largest->panel_id(), largest->pending_bytes_, max_total_output);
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
    release_output(std::min(written, pending_bytes_));
    if (ec) return fail(ec, IoStep::write);
    if (!pending_.empty()) return do_write();
    // A queue that grew large while the server was slow gives its memory back once drained.
    if (pending_.capacity() > max_frames_per_write) std::vector<SharedFrame>().swap(pending_);
    return_memory_after_flood();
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
    release_output(pending_bytes_);
    login_timer_.cancel();
    stop_awaiting_login();
    if (flood_is_over()) return_memory_soon(socket_.get_executor());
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
    malformed_logins.set_period(period);
    for (SummarisedLine& line : failed_io) line.set_period(period);
}

void log_failure(asio::io_context& io, const error_code& ec, IoStep step, const std::string& peer) {
    if (ec == asio::error::operation_aborted) return;
    const std::string reason = ec.message();
    SummarisedLine& line = failed_io[static_cast<std::size_t>(step)];
    switch (step) {
        case IoStep::accept:
            return line.write(io, "accept failed: %s\n", reason.c_str());
        case IoStep::read:
            return line.write(io, "read from %s failed: %s\n", peer.c_str(), reason.c_str());
        case IoStep::write:
            return line.write(io, "write to %s failed: %s\n", peer.c_str(), reason.c_str());
    }
}

void KestrumConnection::log_failed_login(uint32_t panel_id, LoginFailure failure, uint32_t length) {
    switch (failure) {
        case LoginFailure::compared:
            ++server_figures.failed_logins;
            return failed_logins.write(context(), "login for panel %u from %s failed\n", panel_id,
                                       peer().c_str());
        case LoginFailure::unchecked:
            // A right password can be among these: the log tells the integrator it was never
            // compared.
            count_refusal(LoginRefusal::too_many_failed_logins);
            return unchecked_logins.write(
                context(),
                "login from %s refused without comparison: too many failed logins (panel %u)\n",
                peer().c_str(), panel_id);
        case LoginFailure::malformed:
            // Nothing was compared, so no guess was made: not a failed login.
            count_refusal(LoginRefusal::malformed);
            return malformed_logins.write(
                context(), "login from %s refused: %u bytes, too short to hold a panel id\n",
                peer().c_str(), length);
    }
}

}  // namespace paradox
