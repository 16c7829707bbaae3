// Fuzzes the frame receiver of a server connection. The input is a server's byte stream, fed once
// whole and once cut where the input says, as a socket may deliver it. Both feeds must give the
// same answers and commands; the receive buffer never holds more than one unfinished frame within
// the bound; every answer is a whole, well-formed frame, and an answer that ends the connection
// is the last one and is followed by the close.
//
// Input: byte 0 gives the number of cuts (its value modulo 8); each of the next that many bytes
// gives the length of one piece (byte + 1); the rest is the stream, the part after the last
// piece fed whole.
// Run: <fuzz build>/bin/frames_fuzz -max_total_time=60 fuzz/frames/corpus
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "paradox/config/settings.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/control_queue.hpp"
#include "paradox/server/frame.hpp"
#include "paradox/server/login_budget.hpp"
#include "paradox/server/object_record.hpp"
#include "src/assertion.hpp"

namespace {

using namespace paradox;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// Panel 1 logs in as admin/1234 ("YWRtaW5AMTIzNA=="), panel 2 as user/pass ("dXNlckBwYXNz").
void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    for (auto [panel, login, password] : {std::tuple{1u, "admin", "1234"}, {2u, "user", "pass"}}) {
        ConnectionSettings entry;
        entry.panel_id = panel;
        entry.login = login;
        entry.password = password;
        append_panel_entry(std::move(entry));
    }
    for (int32_t number = 1; number <= 3; ++number) {
        PanelObject object;
        object.type = number == 3 ? Zone : Area;
        object.number = number;
        object.label = "Object " + std::to_string(number);
        if (object.type == Zone) object.partitions = {1};
        append_object(1, object);
    }
    // No waiting for the answer to a failed login, and a budget of guesses that never runs out:
    // both would make the outcome depend on time instead of on the bytes.
    login_failure_delay = std::chrono::milliseconds(0);
    login_clock = [] {
        static LoginBudget::Clock::time_point now{};
        return now += std::chrono::hours(1);
    };
}

// What a connection did with one feed of the stream.
struct Outcome {
    Bytes answer;
    bool ended = false;  // handle_received said the connection is to end
    bool closed = false;
    std::vector<ControlCommand> queued;
    bool operator==(const Outcome& other) const {
        if (answer != other.answer || ended != other.ended || closed != other.closed) return false;
        if (queued.size() != other.queued.size()) return false;
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const ControlCommand& a = queued[i];
            const ControlCommand& b = other.queued[i];
            if (a.type != b.type || a.number != b.number || a.panel_id != b.panel_id ||
                a.on != b.on) {
                return false;
            }
        }
        return true;
    }
};

// A connection on one end of a socket pair, the test reading the other end on the same context.
class Driven {
  public:
    explicit Driven(asio::io_context& io)
        : io_(io),
          connection_(std::make_shared<KestrumConnection>(io, output_budget())),
          peer_(io) {
        int ends[2];
        ALVORIN_ASSERT(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
        connection_->socket().assign(asio::ip::tcp::v4(), ends[0]);
        peer_.assign(asio::local::stream_protocol(), ends[1]);
        io_.restart();
        read_answer();
    }

    // Feeds one piece and runs what it started; false once the connection is to end.
    bool feed(const uint8_t* bytes, std::size_t count) {
        bool go_on = connection_->handle_received(bytes, count);
        if (go_on) check_buffer();
        // Every write and timer holds the connection: once only this test holds it, all is done.
        while (connection_.use_count() > 1) run_one();
        return go_on;
    }

    Outcome finish(bool ended) {
        Outcome outcome;
        outcome.ended = ended;
        outcome.closed = !connection_->socket().is_open();
        // Destroying the connection closes its end, which ends the test's read. Only that is
        // waited for: the log's summary timers that the destruction may start are not.
        connection_.reset();
        while (!read_ended_) run_one();
        outcome.answer = std::move(answer_);
        outcome.queued = control_queue.take_all();
        return outcome;
    }

  private:
    // The test's read is pending until the end, so the context never runs out of work.
    void run_one() { ALVORIN_ASSERT(io_.run_one() == 1); }

    void read_answer() {
        peer_.async_read_some(asio::buffer(buffer_), [this](auto ec, std::size_t count) {
            answer_.insert(answer_.end(), buffer_, buffer_ + count);
            if (ec) {
                read_ended_ = true;
            } else {
                read_answer();
            }
        });
    }

    void check_buffer() const {
        std::size_t longest = connection_->authorized() ? max_received_payload : max_login_payload;
        ALVORIN_ASSERT(connection_->buffered() < frame_header_size + longest);
    }

    asio::io_context& io_;
    std::shared_ptr<KestrumConnection> connection_;
    asio::local::stream_protocol::socket peer_;
    uint8_t buffer_[4096];
    Bytes answer_;
    bool read_ended_ = false;
};

Outcome feed_in_pieces(const std::vector<std::size_t>& pieces, const uint8_t* stream,
                       std::size_t size) {
    // One context for every run: making one per run would cost more than the run.
    static asio::io_context io;
    Driven driven(io);
    std::size_t at = 0;
    bool go_on = true;
    for (std::size_t piece : pieces) {
        if (!go_on || at >= size) break;
        std::size_t count = std::min(piece, size - at);
        go_on = driven.feed(stream + at, count);
        at += count;
    }
    if (go_on && at < size) go_on = driven.feed(stream + at, size - at);
    return driven.finish(!go_on);
}

bool is_final_text(std::string_view text) {
    return text == "Wrong data format" || text == "Unauthorized";
}

// Every frame whole, of a command the service sends, with the payload that command carries.
void check_answer(const Outcome& outcome) {
    const Bytes tree = encode_tree(copy_objects(1));
    FrameDecoder frames;
    frames.feed(outcome.answer.data(), outcome.answer.size());
    bool final_seen = false;
    while (auto frame = frames.next()) {
        ALVORIN_ASSERT(!final_seen);
        std::string_view text(reinterpret_cast<const char*>(frame->payload), frame->length);
        switch (frame->command) {
            case login_accepted:
                ALVORIN_ASSERT(text == "OK");
                break;
            case object_tree:
                ALVORIN_ASSERT(frame->length == tree.size() &&
                               std::memcmp(frame->payload, tree.data(), frame->length) == 0);
                break;
            case status_text:
                ALVORIN_ASSERT(is_final_text(text));
                final_seen = true;
                break;
            default:
                ALVORIN_ASSERT(!"a command the service never answers with");
        }
    }
    ALVORIN_ASSERT(!frames.malformed() && frames.buffered() == 0);
    // An ended connection said why, as its last frame, and was closed; a live one is open.
    ALVORIN_ASSERT(final_seen == outcome.ended);
    ALVORIN_ASSERT(outcome.closed == outcome.ended);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    set_up_once();
    std::size_t cuts = std::min<std::size_t>(data[0] % 8, size - 1);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i <= cuts; ++i) pieces.push_back(std::size_t{data[i]} + 1);
    const uint8_t* stream = data + 1 + cuts;
    std::size_t stream_size = size - 1 - cuts;

    Outcome whole = feed_in_pieces({}, stream, stream_size);
    check_answer(whole);
    Outcome cut = feed_in_pieces(pieces, stream, stream_size);
    ALVORIN_ASSERT(cut == whole);
    return 0;
}
