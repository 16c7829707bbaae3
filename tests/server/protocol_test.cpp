// The wire protocol as a server meets it: frames cut from the byte stream, login, tree request,
// control texts and the answers that end a connection, driven through handle_received.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "paradox/server/connection.hpp"
#include "paradox/server/control_queue.hpp"
#include "paradox/server/server_figures.hpp"
#include "tests/server/server_fixture.hpp"

namespace {

using namespace server_test;
using boost::asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// The seven-byte header that frame_of builds is the 0x0D 0x25 signature, a little-endian 32-bit
// payload length and a command byte; here the length is 2, the command 2 and the payload "OK", the
// answer to a good login.
const Bytes ok_answer{0x0D, 0x25, 0x02, 0x00, 0x00, 0x00, 0x02, 'O', 'K'};
// A tree request is command 3 with a zero length and no payload.
const Bytes tree_request{0x0D, 0x25, 0x00, 0x00, 0x00, 0x00, 0x03};
// Refusals are command 255 frames whose payload is the text itself.
const Bytes unauthorized = frame_of(255, bytes_of("Unauthorized"));
const Bytes wrong_format = frame_of(255, bytes_of("Wrong data format"));
const Bytes admin_login = login_frame(1, "YWRtaW5AMTIzNA==");  // admin@1234
const Bytes user_login = login_frame(2, "dXNlckBwYXNz");       // user@pass

// Area 1 "Hall 1" with every state 7, written out by hand.
Bytes hall_record() {
    // 54 bytes with no partitions: type at 12, number at 16, three state words at 20, 24 and 28,
    // an 18-byte label field from 32, and a partition count at 50 that stays zero, the layout
    // record_test checks.
    Bytes record(54, 0);
    record[12] = 1;
    record[16] = 1;
    record[20] = record[24] = record[28] = 7;
    for (int i = 0; i < 6; ++i) record[32 + i] = static_cast<uint8_t>("Hall 1"[i]);
    return record;
}

Bytes control(const std::string& text) {
    return frame_of(6, bytes_of(text));
}

// What one connection sent back and whether it closed, for the chunks it received.
struct Outcome {
    Bytes answer;
    bool closed = false;
};

// A connection on a connected loopback socket, driven on this thread as if it were the I/O thread.
class Driven {
  public:
    // Binding to port 0 lets the system pick a free port; the synchronous connect completes
    // against the listen queue, so the blocking accept that follows returns at once on this single
    // thread.
    Driven() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), peer_(io_) {
        connection_ = std::make_shared<paradox::KestrumConnection>(io_, paradox::output_budget());
        peer_.connect(acceptor_.local_endpoint());
        acceptor_.accept(connection_->socket());
        // Non-blocking, so reading what arrived stops with a would-block error instead of hanging
        // once the socket is drained.
        peer_.non_blocking(true);
    }

    // Feeds one chunk, runs every write and timer it caused, and returns what arrived.
    Outcome feed(const Bytes& chunk) {
        connection_->handle_received(chunk.data(), chunk.size());
        // run() returns once it has no work left and then counts as stopped, so each feed after
        // the first needs restart() before its writes and timers, such as the delay after a failed
        // login, can run.
        io_.restart();
        io_.run();
        // closed is true only when the connection's own socket is no longer open after all the
        // work it queued has run.
        return {received(), !connection_->socket().is_open()};
    }

  private:
    Bytes received() {
        Bytes all;
        uint8_t buffer[4096];
        boost::system::error_code ec;
        // read_some gives 0 both on would-block, once nothing more is waiting, and at end of
        // stream after the connection closed, so the loop ends in either case and ec is not
        // inspected.
        while (std::size_t count = peer_.read_some(boost::asio::buffer(buffer), ec)) {
            all.insert(all.end(), buffer, buffer + count);
        }
        return all;
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket peer_;
    std::shared_ptr<paradox::KestrumConnection> connection_;
};

struct ProtocolCase {
    const char* name;
    Bytes received;  // all in one chunk
    Bytes answer;
    bool closed;
    // Expected commands in queue order, written as type, number, panel id, on; the text "1:1:2:3"
    // thus becomes {1, 3, 2, true}, since the text order is type:on:panel:number.
    std::vector<paradox::ControlCommand> queued;
    // Text that must appear somewhere in the log, or nullptr to skip that check.
    const char* logged;
};

// Lengths are little-endian: 0x01 0x00 0x01 0x00 is 65537 and 0x01 0x10 0x00 0x00 is 4097, both
// refused on the header alone, while a 4092-byte credential plus the 4-byte panel id makes a
// 4096-byte login that is still compared; fewer than 7 bytes get no answer and leave the
// connection open.
const ProtocolCase protocol_cases[] = {
    {"login", admin_login, ok_answer, false, {}, nullptr},
    {"wrong password", login_frame(1, "YWMggG5RGRIvIIW="), unauthorized, true, {}, nullptr},
    {"unknown panel", login_frame(7, "YWRtaW5AMTIzNA=="), unauthorized, true, {}, nullptr},
    {"credential of the other panel",
     login_frame(1, "dXNlckBwYXNz"),
     unauthorized,
     true,
     {},
     nullptr},
    {"login payload under 4 bytes", frame_of(1, {1, 0, 0}), unauthorized, true, {}, nullptr},
    {"tree request before login", tree_request, unauthorized, true, {}, nullptr},
    {"control before login", control("1:1:1:1"), unauthorized, true, {}, nullptr},
    {"frames after a failed login are not looked at",
     concat({login_frame(1, "x"), control("1:1:1:1")}),
     unauthorized,
     true,
     {},
     nullptr},
    {"bad signature", {0x0D, 0x24, 0, 0, 0, 0, 3}, wrong_format, true, {}, nullptr},
    {"length over 64 KiB refused on its header",
     {0x0D, 0x25, 0x01, 0x00, 0x01, 0x00, 0x06},
     wrong_format,
     true,
     {},
     nullptr},
    {"login of 4 KiB is compared",
     login_frame(1, std::string(4092, 'x')),
     unauthorized,
     true,
     {},
     "login for panel 1 from 127.0.0.1 failed\n"},
    {"frame over 4 KiB before login refused on its header",
     {0x0D, 0x25, 0x01, 0x10, 0x00, 0x00, 0x03},
     wrong_format,
     true,
     {},
     nullptr},
    {"tree answer before the closing answer of a later frame",
     concat({admin_login, tree_request, {0x0D, 0x24, 0, 0, 0, 0, 3}}),
     concat({ok_answer, frame_of(4, hall_record()), wrong_format}),
     true,
     {},
     nullptr},
    {"control over 4 KiB after login",
     concat({admin_login, control("1:0:1:4" + std::string(5000, ' '))}),
     ok_answer,
     false,
     {{1, 4, 1, false}},
     nullptr},
    {"fewer than 7 bytes", {0x0D, 0x25, 0x00}, {}, false, {}, nullptr},
    {"login and tree request joined",
     concat({admin_login, tree_request}),
     concat({ok_answer, frame_of(4, hall_record())}),
     false,
     {},
     nullptr},
    {"tree request with a payload",
     concat({admin_login, frame_of(3, {1, 2, 3})}),
     concat({ok_answer, frame_of(4, hall_record())}),
     false,
     {},
     nullptr},
    {"two tree requests",
     concat({admin_login, tree_request, tree_request}),
     concat({ok_answer, frame_of(4, hall_record()), frame_of(4, hall_record())}),
     false,
     {},
     nullptr},
    {"tree request for a panel not read yet",
     concat({user_login, tree_request}),
     ok_answer,
     false,
     {},
     nullptr},
    {"second login ignored",
     concat({admin_login, user_login, control("4:1:1:2")}),
     ok_answer,
     false,
     {{4, 2, 1, true}},
     nullptr},
    {"control 1:1:2:3",
     concat({user_login, control("1:1:2:3")}),
     ok_answer,
     false,
     {{1, 3, 2, true}},
     nullptr},
    {"control 4:0:1",
     concat({admin_login, control("4:0:1")}),
     ok_answer,
     false,
     {{4, 0, 1, false}},
     nullptr},
    {"control x",
     concat({admin_login, control("x"), control("1:0:1:4")}),
     ok_answer,
     false,
     {{1, 4, 1, false}},
     nullptr},
    {"control for another panel dropped",
     concat({admin_login, control("1:1:2:3")}),
     ok_answer,
     false,
     {},
     "control for panel 2 dropped: the server logged in for panel 1\n"},
    {"control with a number beyond 32 bits dropped, then the next frame",
     concat({admin_login, control("1:1:1:4294967297"), control("1:1:1:2")}),
     ok_answer,
     false,
     {{1, 2, 1, true}},
     "control dropped: a number is outside the signed 32-bit range\n"},
    {"unknown command, then the next frame",
     concat({admin_login, frame_of(9, {}), control("4:1:1:7")}),
     ok_answer,
     false,
     {{4, 7, 1, true}},
     "unknown cmd 0x09 received\n"},
};

// Expected result of parsing one control text; out_of_range marks a number beyond the signed
// 32-bit range.
struct ControlTextCase {
    std::string text;
    bool command;  // a command is read
    paradox::ControlCommand expected;
    bool out_of_range;
};

// Reading stops at the first character that does not fit and unread fields stay 0: "1 :1:2:3"
// yields only the type, "0x10:..." reads 0 and stops at the x, and a big number after such a stop
// or after the fourth field is never read, so it is not out of range.
const ControlTextCase control_text_cases[] = {
    {"1:1:2:3", true, {1, 3, 2, true}, false},
    {"4:0:1", true, {4, 0, 1, false}, false},
    {" +1:\t-7: 2:\n3", true, {1, 3, 2, true}, false},
    {"1 :1:2:3", true, {1, 0, 0, false}, false},
    {"1:1:2:3 trailing", true, {1, 3, 2, true}, false},
    {"1:1:2:3:4294967297", true, {1, 3, 2, true}, false},
    {"1:x:4294967297", true, {1, 0, 0, false}, false},
    {"0x10:1:1:1", true, {0, 0, 0, false}, false},
    {"1:+", true, {1, 0, 0, false}, false},
    {std::string("1\0:1:2:3", 7), true, {1, 0, 0, false}, false},
    {"-2147483648:1:2147483647:-1", true, {-2147483648, -1, 2147483647, true}, false},
    {"x", false, {}, false},
    {"", false, {}, false},
    {"+-1:1:1:1", false, {}, false},
    {"- 1", false, {}, false},
    {"4294967297:1:1:1", false, {}, true},
    {"1:1:1:4294967297", false, {}, true},
    {"1:1:-2147483649:1", false, {}, true},
    {"1:99999999999999999999999:1:1", false, {}, true},
};

TEST(ControlText, ReadAsTheScanningFunctionReadsItWithinTheSigned32BitRange) {
    for (const auto& c : control_text_cases) {
        SCOPED_TRACE(c.text);
        paradox::ControlText read = paradox::parse_control_text(c.text);
        EXPECT_EQ(read.out_of_range, c.out_of_range);
        ASSERT_EQ(read.command.has_value(), c.command);
        if (!c.command) continue;
        EXPECT_EQ(read.command->type, c.expected.type);
        EXPECT_EQ(read.command->on, c.expected.on);
        EXPECT_EQ(read.command->panel_id, c.expected.panel_id);
        EXPECT_EQ(read.command->number, c.expected.number);
        // Within the range, the C library reads the same.
        int values[4] = {0, 0, 0, 0};
        // sscanf leaves unmatched targets untouched, so the zeroed array lines up with the zeros
        // the parser gives for unread fields; c_str() also ends at the embedded zero of the
        // "1\0:1:2:3" case, so sscanf sees only "1".
        std::sscanf(c.text.c_str(), "%d:%d:%d:%d", &values[0], &values[1], &values[2], &values[3]);
        EXPECT_EQ(values[0], c.expected.type);
        EXPECT_EQ(values[1] != 0, c.expected.on);
        EXPECT_EQ(values[2], c.expected.panel_id);
        EXPECT_EQ(values[3], c.expected.number);
    }
}

class ProtocolTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Only panel 1 gets an object, so a login for panel 2 gets no tree answer, as the "not
        // read yet" case expects.
        paradox::append_object(1, area(1, "Hall 1"));
    }
};

TEST_F(ProtocolTest, AnswersEveryCaseByteForByte) {
    for (const auto& c : protocol_cases) {
        SCOPED_TRACE(c.name);
        Driven driven;
        Outcome outcome = driven.feed(c.received);
        EXPECT_EQ(outcome.answer, c.answer);
        EXPECT_EQ(outcome.closed, c.closed);
        // Draining the shared queue keeps the commands of one case from being counted in the next.
        auto queued = paradox::control_queue.take_all();
        ASSERT_EQ(queued.size(), c.queued.size());
        for (std::size_t i = 0; i < queued.size(); ++i) {
            EXPECT_EQ(queued[i].type, c.queued[i].type);
            EXPECT_EQ(queued[i].number, c.queued[i].number);
            EXPECT_EQ(queued[i].panel_id, c.queued[i].panel_id);
            EXPECT_EQ(queued[i].on, c.queued[i].on);
        }
        if (c.logged) {
            EXPECT_NE(log_text().find(c.logged), std::string::npos);
        }
    }
}

// A login too short to hold a panel id compares nothing: it is no guess at a password, and the
// figures and the log say it was malformed.
TEST_F(ProtocolTest, LoginTooShortForAPanelIdIsCountedAsMalformed) {
    struct Case {
        const char* name;
        Bytes payload;
        uint64_t compared;
        uint64_t malformed;
        const char* logged;
    };
    const Case cases[] = {
        {"no payload",
         {},
         0,
         1,
         "login from 127.0.0.1 refused: 0 bytes, too short to hold a panel id\n"},
        {"3 bytes",
         {1, 0, 0},
         0,
         1,
         "login from 127.0.0.1 refused: 3 bytes, too short to hold a panel id\n"},
        {"a panel id and no credential",
         {1, 0, 0, 0},
         1,
         0,
         "login for panel 1 from 127.0.0.1 failed\n"},
    };
    auto& figures = paradox::server_figures;
    // The figures are shared across tests, so each case compares the change since its own start
    // rather than absolute counts.
    auto& malformed =
        figures.logins_refused[static_cast<std::size_t>(paradox::LoginRefusal::malformed)];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t compared_before = figures.failed_logins;
        const uint64_t malformed_before = malformed;
        Driven driven;
        Outcome outcome = driven.feed(frame_of(1, c.payload));
        EXPECT_EQ(outcome.answer, unauthorized);
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(figures.failed_logins - compared_before, c.compared);
        EXPECT_EQ(malformed - malformed_before, c.malformed);
        // The log is polled rather than read once, since these lines are summed up over the 20 ms
        // period the fixture sets.
        EXPECT_TRUE(wait_for_log(c.logged));
        // The summed-up lines of each kind start a new period for the next case.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

TEST_F(ProtocolTest, SplitFrameIsAnsweredOnceItsLastByteIsIn) {
    // The cuts fall inside the signature, just before the command byte, right after the full
    // 7-byte header, and inside the payload; admin_login is 27 bytes: 7 of header, 4 of panel id
    // and 16 of credential.
    for (std::size_t cut : {1, 6, 7, 12}) {
        SCOPED_TRACE(cut);
        Driven split;
        Bytes head(admin_login.begin(), admin_login.begin() + static_cast<std::ptrdiff_t>(cut));
        Bytes rest(admin_login.begin() + static_cast<std::ptrdiff_t>(cut), admin_login.end());
        EXPECT_TRUE(split.feed(head).answer.empty());
        EXPECT_EQ(split.feed(rest).answer, ok_answer);
    }
}

TEST_F(ProtocolTest, ControlCommandWakesTheWaitingWorker) {
    Driven driven;
    driven.feed(admin_login);
    std::atomic<bool> asleep{false};
    const auto bound = std::chrono::seconds(10);
    // The command comes once the worker sleeps, so that only its wake can end the wait early.
    std::thread sender([&] {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!asleep && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // This feed runs the connection's io_context on the sender thread, the only thread
        // touching it while the main thread waits.
        driven.feed(control("1:1:1:1"));
    });
    const auto began = std::chrono::steady_clock::now();
    paradox::control_queue.wait(bound, asleep);
    // Half the bound separates a wake from a timeout: a wait that ran to the 10-second bound would
    // take longer than 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - began, bound / 2);
    EXPECT_TRUE(paradox::control_queue.take().has_value());
    // Joining is required before the scope ends, since destroying a joinable std::thread calls
    // std::terminate.
    sender.join();
}

}  // namespace
