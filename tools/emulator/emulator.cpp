// The emulated network module (one client, length-prefixed messages of sdk/PROTOCOL.md) and the
// control port (one text line in, one answer line out).
#include "tools/emulator/emulator.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <iostream>
#include <istream>
#include <sstream>

#include "sdk/module_protocol.hpp"

namespace paradox::emulator {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using module_protocol::Message;

namespace {

// This caps the control streambuf. A line longer than this without a newline makes
// async_read_until fail with not_found.
constexpr std::size_t max_control_line = 4096;
// This caps the frames waiting in one client's outbox before the client is cut off.
constexpr std::size_t max_queued_frames = 1024;

// Words are split on whitespace, so a blank line gives an empty vector.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// remote_endpoint fails when the peer is already gone, and the log then says "unknown peer".
std::string peer_of(const tcp::socket& socket) {
    boost::system::error_code error;
    tcp::endpoint peer = socket.remote_endpoint(error);
    return error ? "unknown peer" : peer.address().to_string() + ":" + std::to_string(peer.port());
}

// The answer lines of the module's read requests.
std::vector<std::string> info_lines(const Panel& panel) {
    // The door count is always 0, because the emulated panel has no doors.
    return {"Description\t" + panel.description, "AreaCount\t" + std::to_string(panel.areas.size()),
            "ZoneCount\t" + std::to_string(panel.zones.size()),
            "PGMCount\t" + std::to_string(panel.pgms.size()), "DoorCount\t0"};
}

// Any value other than "areas" or "zones" gives the PGM lines. An enabled zone 3 in partition 1
// labelled Hall gives "3\t1\t1\tHall".
std::vector<std::string> list_lines(const Panel& panel, const std::string& what) {
    std::vector<std::string> lines;
    auto flag = [](bool enabled) { return enabled ? "1\t" : "0\t"; };
    if (what == "areas") {
        for (const Area& a : panel.areas) {
            lines.push_back(std::to_string(a.number) + "\t" + flag(a.enabled) + a.label);
        }
    } else if (what == "zones") {
        for (const Zone& z : panel.zones) {
            lines.push_back(std::to_string(z.number) + "\t" + flag(z.enabled) +
                            std::to_string(reported_partition(panel, z)) + "\t" + z.label);
        }
    } else {
        for (const Pgm& p : panel.pgms) {
            lines.push_back(std::to_string(p.number) + "\t" + p.serial + "\t" + p.label);
        }
    }
    return lines;
}

std::vector<std::string> state_lines(const Panel& panel) {
    std::vector<std::string> lines;
    for (const auto& [name, status] : object_states(panel)) {
        lines.push_back("state\t" + name + "\t" + status);
    }
    for (const std::string& trouble : panel.troubles) lines.push_back("trouble\t" + trouble);
    return lines;
}

// A frame of the right form whose text is no message, and a frame longer than any peer accepts.
std::string bad_message_frame() {
    // The length prefix is four bytes with the high byte first: 0, 0, 0, 64. It is followed by 64
    // bytes of 0xff that carry no message.
    std::string text(64, '\xff');
    return std::string{0, 0, 0, static_cast<char>(text.size())} + text;
}

std::string oversized_frame() {
    // The prefix is built high byte first and announces one byte more than max_message_size, and
    // that many bytes follow.
    std::size_t size = module_protocol::max_message_size + 1;
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    return frame + std::string(size, 'x');
}

// The result text is split into words, so "error not logged in" becomes four words.
Message answer(uint32_t id, const std::string& result, std::vector<std::string> lines = {}) {
    return {id, words_of(result), std::move(lines)};
}

}  // namespace

// The one SDK client the module serves.
class ModuleClient : public std::enable_shared_from_this<ModuleClient> {
  public:
    ModuleClient(tcp::socket socket, Emulator& emulator)
        : socket_(std::move(socket)), emulator_(emulator) {}

    // This must run after the object is owned by a shared_ptr, because each step captures
    // shared_from_this. The client then stays alive while a read, the silence timer or the
    // heartbeat is pending.
    void start() {
        read_next();
        watch_silence();
        beat_when_quiet();
    }
    bool monitoring() const { return monitoring_; }

    void send(const Message& message) { send_bytes(module_protocol::encode_frame(message)); }

    // Bytes as they stand, well-formed or not (faults played on request).
    void send_bytes(std::string bytes) {
        // Anything sent after close is dropped.
        if (!socket_.is_open()) return;
        // A client that sends requests without reading the answers is cut off, not buffered.
        if (outbox_.size() >= max_queued_frames) {
            // client_gone closes the socket and releases the client, so this frame and the rest of
            // the outbox are dropped.
            return emulator_.client_gone(this, "client closed: not reading its answers");
        }
        outbox_.push_back(std::move(bytes));
        // A write starts only when the queue was empty. Otherwise the running write's handler
        // picks up the next frame, so there is never more than one async_write on the socket.
        if (outbox_.size() == 1) write_next();
        // Any outgoing frame pushes the heartbeat back. expires_after cancels the earlier wait,
        // whose handler then sees an error and returns.
        beat_when_quiet();
    }

    // True when the client has closed its end (a new client may then be taken at once, even
    // before the closed link's end has been read).
    bool peer_closed() {
        char byte = 0;
        // Peeking without blocking returns 0 only after the peer has shut down its end. It returns
        // -1 when no data is waiting and 1 when data is, and both count as open.
        return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    void close() {
        boost::system::error_code ignored;
        // Cancelling the timers makes their handlers run and drop their shared pointers, so the
        // client can be freed.
        silence_.cancel();
        heartbeat_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    void read_next() {
        socket_.async_read_some(
            asio::buffer(buffer_), [self = shared_from_this()](auto error, std::size_t size) {
                // client_gone ignores the call when this client has already been replaced.
                if (error) return self->emulator_.client_gone(self.get(), "client disconnected");
                self->on_read(size);
            });
    }

    void on_read(std::size_t size) {
        std::vector<Message> requests;
        // feed gives false on bytes that are not frames, and the client is then dropped.
        if (!decoder_.feed(buffer_.data(), size, requests)) {
            return emulator_.client_gone(this, "client closed: malformed data");
        }
        // Any data from the client restarts the silence limit.
        watch_silence();
        for (const Message& request : requests) handle(request);
        // No further reads once closing is set. A closing client is released by write_next when
        // its outbox empties.
        if (socket_.is_open() && !closing_) read_next();
    }

    // A client silent past the limit is gone without a close (its link lost): the module is
    // freed for the next client instead of refusing it as busy.
    void watch_silence() {
        // Rearming cancels the earlier wait, whose handler gets an error; only a wait that really
        // expires drops the client.
        silence_.expires_after(std::chrono::seconds(module_protocol::silence_limit_seconds));
        silence_.async_wait([self = shared_from_this()](auto error) {
            if (!error) self->emulator_.client_gone(self.get(), "client closed: silent");
        });
    }

    // The client hears from the module at least once per heartbeat interval. Any answer or event
    // counts, so every message puts the beat off; a hung module sends none at all.
    void beat_when_quiet() {
        heartbeat_.expires_after(module_protocol::heartbeat_interval);
        heartbeat_.async_wait([self = shared_from_this()](auto error) {
            if (error) return;
            // While the link hangs, the timer is only rearmed and no heartbeat is sent.
            if (self->emulator_.hanging()) return self->beat_when_quiet();
            // send goes through send_bytes, which rearms the heartbeat for the next interval.
            self->send({module_protocol::unsolicited_id, {"alive"}, {}});
        });
    }

    void handle(const Message& request) {
        // Relies on every decoded message having at least one word.
        const std::string& verb = request.words.front();
        if (closing_) return;
        // The client's own heartbeats need no answer.
        if (request.id == module_protocol::unsolicited_id && verb == "alive") return;
        // Hang and stall both ignore requests; only a hang also stops the heartbeats.
        if (emulator_.hanging()) return log("client request ignored (link hangs): " + verb);
        if (emulator_.stalling()) return log("client request ignored (link stalls): " + verb);
        if (verb == "login") return log_in(request);
        // refuse closes the link once this answer has been written.
        if (!logged_in_) return refuse(request.id, "error not logged in");
        // A flapping module drops the link right after the first answer that follows the login.
        if (emulator_.flapping()) {
            // closing is set before the answer below is queued, so write_next drops the client
            // once that answer has left. The login answer itself is not affected, because log_in
            // returns earlier.
            log("client dropped after one answer (link flaps)");
            closing_ = true;
        }
        if (verb == "info") return send(answer(request.id, "ok", info_lines(emulator_.panel())));
        if (verb == "areas" || verb == "zones" || verb == "pgms") {
            return send(answer(request.id, "ok", list_lines(emulator_.panel(), verb)));
        }
        if (verb == "states") return send(answer(request.id, "ok", state_lines(emulator_.panel())));
        if (verb == "monitor") {
            // start_monitoring records the current states first, so the first event carries only
            // later changes.
            monitoring_ = true;
            emulator_.start_monitoring();
            return send(answer(request.id, "ok"));
        }
        if (verb == "area" || verb == "pgm") return control(request);
        send(answer(request.id, "error unknown request"));
    }

    void log_in(const Message& request) {
        const Panel& panel = emulator_.panel();
        // The login needs exactly two lines: the user code, then the password.
        bool valid = request.lines.size() == 2 && request.lines[0] == panel.user_code &&
                     request.lines[1] == panel.password;
        if (!valid) {
            log("login refused: wrong user code or password");
            return refuse(request.id, "error login refused");
        }
        logged_in_ = true;
        log("client logged in");
        send(answer(request.id, "ok"));
    }

    void control(const Message& request) {
        // publish_changes queues any event before the answer, so a monitoring client receives the
        // event first.
        std::string result = apply_command(emulator_.panel(), request.words);
        std::string text;
        for (const std::string& word : request.words) text += word + " ";
        log("client command: " + text + "-> " + result);
        emulator_.publish_changes();
        send(answer(request.id, result));
    }

    // Answers, then closes the link once the answer has left.
    void refuse(uint32_t id, const std::string& result) {
        send(answer(id, result));
        closing_ = true;
    }

    // The front frame stays in the deque until its write completes, which keeps the buffer alive.
    // A write error or an emptied outbox of a closing client releases the client; passing nullptr
    // makes client_gone log "client link closed".
    void write_next() {
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](auto error, std::size_t) {
                              if (error) return self->emulator_.client_gone(self.get(), nullptr);
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty()) return self->write_next();
                              if (self->closing_) self->emulator_.client_gone(self.get(), nullptr);
                          });
    }

    tcp::socket socket_;
    Emulator& emulator_;
    // Both timers run on the socket's executor, so their handlers and the I/O handlers never run
    // at the same time on one thread.
    asio::steady_timer silence_{socket_.get_executor()};
    asio::steady_timer heartbeat_{socket_.get_executor()};
    // One read takes at most this many bytes; the decoder joins frames that span several reads.
    std::array<char, 8192> buffer_{};
    module_protocol::FrameDecoder decoder_;
    std::deque<std::string> outbox_;
    bool logged_in_ = false;
    bool monitoring_ = false;
    bool closing_ = false;
};

// One connection to the control port.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
  public:
    ControlSession(tcp::socket socket, Emulator& emulator, asio::io_context& io)
        : socket_(std::move(socket)), emulator_(emulator), io_(io) {}

    void read_next() {
        asio::async_read_until(socket_, input_, '\n',
                               [self = shared_from_this()](auto error, std::size_t) {
                                   if (error == asio::error::not_found) {
                                       // not_found means the streambuf reached max_control_line
                                       // without a newline. Then::close answers and starts no
                                       // further read, so the session ends once its last handler
                                       // returns.
                                       return self->reply("error line too long", Then::close);
                                   }
                                   // On any other error, end of file included, no read is started
                                   // and the session is freed.
                                   if (!error) self->on_line();
                               });
    }

  private:
    enum class Then { read, close, quit };

    void on_line() {
        // getline consumes only up to the newline; bytes after it stay in input_ for the next
        // read_until.
        std::istream in(&input_);
        std::string line;
        std::getline(in, line);
        // A line sent with CRLF is accepted too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string result = emulator_.execute(line);
        // "ok bye" stops the whole io_context once the answer has been written, which ends the
        // emulator's run.
        reply(result, result == "ok bye" ? Then::quit : Then::read);
    }

    void reply(const std::string& result, Then then) {
        // answer_ is a member so the buffer outlives the asynchronous write.
        answer_ = result + "\n";
        asio::async_write(socket_, asio::buffer(answer_),
                          [self = shared_from_this(), then](auto error, std::size_t) {
                              // quit stops the context even when the write failed.
                              if (then == Then::quit) return self->io_.stop();
                              if (!error && then == Then::read) self->read_next();
                          });
    }

    tcp::socket socket_;
    Emulator& emulator_;
    asio::io_context& io_;
    asio::streambuf input_{max_control_line};
    std::string answer_;
};

void log(const std::string& line) {
    std::cout << line << std::endl;
}

// Both acceptors are bound here. Port 0 gets a port from the system, which module_port and
// control_port report.
Emulator::Emulator(asio::io_context& io, Panel panel, const Options& options)
    : io_(io),
      panel_(std::move(panel)),
      module_acceptor_(io, {asio::ip::make_address(options.host), options.port}),
      control_acceptor_(io, {asio::ip::make_address(options.host), options.control_port}) {
    accept_module();
    accept_control();
}

Emulator::~Emulator() {
    if (client_) client_->close();
}

uint16_t Emulator::module_port() const {
    return module_acceptor_.local_endpoint().port();
}

uint16_t Emulator::control_port() const {
    return control_acceptor_.local_endpoint().port();
}

void Emulator::accept_module() {
    module_acceptor_.async_accept([this](auto error, tcp::socket socket) {
        // operation_aborted means the acceptor was closed, so the accept loop ends.
        if (error == asio::error::operation_aborted) return;
        if (!error) {
            std::string peer = peer_of(socket);
            // A refused socket is closed when the handler returns and the socket is destroyed.
            if (!accepting_) {
                log("client refused (link dropped): " + peer);
            } else if (client_ && !client_->peer_closed()) {
                log("client refused (busy): " + peer);
            } else {
                // A current client whose peer has closed is released first, so the new one takes
                // its place.
                if (client_) client_gone(client_.get(), "client disconnected");
                log("client connected: " + peer);
                // An event and the answer to a command leave back to back; without this the
                // answer waits for the event's acknowledgement.
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                client_ = std::make_shared<ModuleClient>(std::move(socket), *this);
                client_->start();
            }
        }
        // Accept is rearmed after every connection, whether it was taken or refused.
        accept_module();
    });
}

void Emulator::accept_control() {
    control_acceptor_.async_accept([this](auto error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (!error) std::make_shared<ControlSession>(std::move(socket), *this, io_)->read_next();
        accept_control();
    });
}

void Emulator::client_gone(const ModuleClient* client, const char* why) {
    // The pointer comparison ignores late calls from a client that has already been replaced or
    // released.
    if (client_.get() != client) return;
    if (why != nullptr)
        log(why);
    else
        log("client link closed");
    // The client's pending handlers hold their own shared pointers. Closing cancels them, so the
    // object is freed once they have run.
    client_->close();
    client_.reset();
}

void Emulator::start_monitoring() {
    // This takes a snapshot of the current states as the baseline that publish_changes compares
    // against.
    reported_.clear();
    for (const auto& [name, status] : object_states(panel_)) reported_[name] = status;
}

void Emulator::publish_changes() {
    Message event{module_protocol::unsolicited_id, {"event"}, {}};
    for (const auto& [name, status] : object_states(panel_)) {
        // operator[] inserts an empty entry for a name not seen before, so a new object counts as
        // changed.
        std::string& reported = reported_[name];
        if (reported != status) event.lines.push_back(name + "\t" + status);
        reported = status;
    }
    // The baseline is updated even without a monitoring client, so changes made while nobody
    // monitors are never sent later.
    if (!event.lines.empty() && client_ && client_->monitoring()) client_->send(event);
}

std::string Emulator::execute_link(const std::string& action) {
    if (action == "drop") {
        // Drop refuses later clients until "link accept", and closes the current one without going
        // through client_gone.
        accepting_ = false;
        if (client_) {
            log("client dropped");
            client_->close();
            client_.reset();
        }
        return "ok link dropped";
    }
    if (action == "hang") {
        hanging_ = true;
        return "ok link hangs";
    }
    if (action == "stall") {
        stalling_ = true;
        return "ok link stalls";
    }
    if (action == "flap") {
        flapping_ = true;
        return "ok link flaps";
    }
    if (action == "garbage" || action == "oversize") {
        if (!client_) return "error no client";
        // These bytes go straight to send_bytes and skip encode_frame, so they reach the client
        // exactly as built.
        client_->send_bytes(action == "garbage" ? bad_message_frame() : oversized_frame());
        return "ok " + action + " sent";
    }
    if (action == "accept") {
        accepting_ = true;
        hanging_ = false;
        stalling_ = false;
        // "link accept" also clears every fault flag, hang, stall and flap alike.
        flapping_ = false;
        return "ok link accepting";
    }
    return "error usage: link drop | link hang | link stall | link flap | link garbage | "
           "link oversize | link accept";
}

std::string Emulator::execute(const std::string& line) {
    std::vector<std::string> words = words_of(line);
    std::string result;
    if (words.empty()) {
        result = "error empty command (try help)";
    } else if (words[0] == "link" && words.size() == 2) {
        result = execute_link(words[1]);
    } else if (words[0] == "status" && words.size() == 1) {
        // The link is reported in the order hang, stall, flap, connected client, waiting, dropped;
        // the first that holds wins.
        result = "ok " + describe(panel_) + "; link: " +
                 (hanging_     ? "hangs"
                  : stalling_  ? "stalls"
                  : flapping_  ? "flaps"
                  : client_    ? "client connected"
                  : accepting_ ? "waiting"
                               : "dropped");
    } else if (words[0] == "help") {
        result =
            "ok commands: zone N open|close|bypass|unbypass|alarm|trouble|clear; "
            "area N arm|disarm|sleep|alarm|clear; pgm N on|off; trouble add TEXT; trouble clear; "
            "link drop|hang|stall|flap|garbage|oversize|accept; status; help; quit";
    } else if (words[0] == "quit" && words.size() == 1) {
        result = "ok bye";
    } else {
        // Every other line is a panel command, and changes are published only when it succeeds.
        result = apply_command(panel_, words);
        if (result.starts_with("ok")) publish_changes();
    }
    log("control: " + line + " -> " + result);
    return result;
}

ControlConnection::ControlConnection(const std::string& host, uint16_t port,
                                     std::chrono::milliseconds limit) {
    // The result starts as timed_out, so a handler that never runs is reported as a timeout.
    boost::system::error_code result = asio::error::timed_out;
    tcp::resolver resolver(io_);
    // The resolve blocks and throws on failure, and the limit does not bound it.
    auto endpoints = resolver.resolve(host, std::to_string(port));
    asio::async_connect(socket_, endpoints, [&](auto error, auto) { result = error; });
    finish(result, limit);
    // Lines and answers are short; waiting to coalesce them would only delay a timed scenario.
    socket_.set_option(tcp::no_delay(true));
}

std::string ControlConnection::run(const std::string& line, std::chrono::milliseconds limit) {
    boost::system::error_code result = asio::error::timed_out;
    std::string request = line + "\n";
    std::string answer;
    // The read starts only after the write has completed. reply_ is a member, so bytes past the
    // newline stay there for the next run.
    asio::async_write(socket_, asio::buffer(request), [&](auto error, std::size_t) {
        if (error) return void(result = error);
        asio::async_read_until(socket_, reply_, '\n', [&](auto error, std::size_t) {
            result = error;
            if (error) return;
            std::istream in(&reply_);
            // The answer is returned without its newline.
            std::getline(in, answer);
        });
    });
    finish(result, limit);
    return answer;
}

// run_for comes back early once the operations have completed and the context runs out of work;
// stopped() is then true.
void ControlConnection::finish(boost::system::error_code& result, std::chrono::milliseconds limit) {
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
        // Out of time: the pending operations are cancelled and end here, while what their
        // handlers write to still exists.
        boost::system::error_code ignored;
        socket_.close(ignored);
        io_.restart();
        io_.run();
        result = asio::error::timed_out;
    }
    // Throws system_error for a failed operation or a timeout, so the caller never gets a partial
    // answer.
    if (result) throw boost::system::system_error(result);
}

std::string send_control_line(const std::string& host, uint16_t port, const std::string& line,
                              std::chrono::milliseconds limit) {
    // A new connection is made for each line, and the limit applies to the connect and again to
    // the exchange, so one call can take up to twice the limit.
    return ControlConnection(host, port, limit).run(line, limit);
}

}  // namespace paradox::emulator
