// A blocking connection to the service with a deadline on every wait, as a server would hold it.
#include "tools/client/session.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// restart is needed because run_until leaves the context stopped once it runs out of work. If done
// is still false at the deadline, cancelling the socket makes the pending handler run with
// operation_aborted. The second run lets that handler run before the caller returns, because it
// writes to the caller's local variables.
bool Session::finish_by(Clock::time_point deadline, const bool& done) {
    io_.restart();
    io_.run_until(deadline);
    if (done) return true;
    error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    return false;
}

void Session::connect(const std::string& host, uint16_t port, Clock::time_point deadline) {
    std::string where = host + ":" + std::to_string(port);
    error_code ec;
    auto endpoints = tcp::resolver(io_).resolve(host, std::to_string(port), ec);
    if (ec) throw SessionError("cannot resolve " + host + ": " + ec.message());
    bool done = false;
    // The handler captures ec and done by reference, so finish_by must not return before the
    // handler has run.
    asio::async_connect(socket_, endpoints, [&](const error_code& result, const tcp::endpoint&) {
        ec = result;
        done = true;
    });
    if (!finish_by(deadline, done)) throw SessionError("timed out connecting to " + where);
    // A refusal gets its own message, so it is told apart from other connect errors.
    if (ec == asio::error::connection_refused) throw SessionError("connection refused by " + where);
    if (ec) throw SessionError("cannot connect to " + where + ": " + ec.message());
    socket_.set_option(tcp::no_delay(true), ec);
}

void Session::send(const std::vector<uint8_t>& bytes) {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    if (ec) throw SessionError("connection closed by the service (" + ec.message() + ")");
}

// The payload bytes are copied into a vector that the returned Frame owns.
std::optional<Frame> Session::next_frame() {
    auto frame = frames_.next();
    if (frames_.malformed()) throw ProtocolError("bad frame signature");
    if (!frame) return std::nullopt;
    return Frame{frame->command, {frame->payload, frame->payload + frame->length}};
}

// Frames already decoded are handed out before any read, because one read can carry several
// frames. At the deadline, bytes of a partial frame stay in the decoder for the next call.
std::optional<Frame> Session::receive(Clock::time_point deadline) {
    while (true) {
        if (auto frame = next_frame()) return frame;
        error_code ec;
        std::size_t count = 0;
        bool done = false;
        socket_.async_read_some(asio::buffer(buffer_),
                                [&](const error_code& result, std::size_t n) {
                                    ec = result;
                                    count = n;
                                    done = true;
                                });
        if (!finish_by(deadline, done)) return std::nullopt;
        // Any read error ends the session, including end of file.
        if (ec) throw SessionError("connection closed by the service");
        frames_.feed(buffer_.data(), count);
    }
}

void Session::login(uint32_t panel_id, const std::string& user, const std::string& password,
                    Clock::time_point deadline) {
    send(build_login(panel_id, user, password));
    // Frames other than the acceptance or a refusal are skipped, among them the link status texts.
    // The loop ends when receive gives nothing by the deadline.
    while (auto frame = receive(deadline)) {
        if (frame->command == login_accepted) return;
        if (std::string refusal = refusal_of(*frame); !refusal.empty()) throw SessionError(refusal);
    }
    throw SessionError("no answer to the login in time");
}

void Session::close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// A frame that is not status text, or is one of the two link texts, gives an empty string, and
// callers read that as no refusal.
std::string refusal_of(const Frame& frame) {
    if (frame.command != status_text) return "";
    std::string text = frame.text();
    if (text == "Connection established" || text == "Connection lost") return "";
    return "the service answered \"" + text + "\"";
}

}  // namespace client
