// One server's TCP connection: read loop, ordered gather writes and the bound on waiting output.
#include "paradox/server/connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <iterator>

#include "paradox/log/log.hpp"
#include "paradox/server/object_record.hpp"

namespace paradox {

std::chrono::milliseconds login_failure_delay{1000};

namespace asio = boost::asio;
using boost::system::error_code;

KestrumConnection::KestrumConnection(asio::io_context& io) : socket_(io) {}

KestrumConnection::~KestrumConnection() {
    error_code ignored;
    socket_.close(ignored);
    log_line("connection destroyed\n");
}

void KestrumConnection::start() {
    error_code ignored;
    // Updates are small and must not wait for the next one to fill a packet.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    do_read();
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
    if (!socket_.is_open()) return;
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
    if (close_when_sent_) close();
}

void KestrumConnection::close() {
    error_code ignored;
    if (socket_.is_open()) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    for (const auto& frame : pending_) pending_bytes_ -= frame->size();
    pending_.clear();
    if (login_timer_) login_timer_->cancel();
}

void KestrumConnection::send_final(std::string_view text) {
    close_when_sent_ = true;
    send_frame(status_text, text.data(), static_cast<uint32_t>(text.size()));
}

void KestrumConnection::send_tree(bool only_when_missing) {
    // The tree is posted while the model is locked, so no update of these objects can be posted
    // ahead of the tree that carries their older states.
    modify_objects(panel_id(), [&](ObjectList& objects) {
        if (objects.empty()) return;
        if (tree_sent_.exchange(true) && only_when_missing) return;
        asio::post(socket_.get_executor(), [self = shared_from_this(), copy = objects] {
            std::size_t size = 0;
            for (const auto& object : copy) size += record_size(object);
            self->send_shared(make_frame_with(object_tree, size, [&](uint8_t* out) {
                for (const auto& object : copy) out = write_record(out, object);
            }));
        });
    });
}

}  // namespace paradox
