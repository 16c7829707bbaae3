// The listener under attack over real loopback sockets: password guessing from many connections
// that close early, strangers that never log in, floods of log lines, and closing answers.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <regex>
#include <thread>
#include <type_traits>

#include "paradox/config/settings.hpp"
#include "paradox/log/log_summary.hpp"
#include "paradox/server/broadcast.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/listener.hpp"
#include "paradox/server/login_budget.hpp"
#include "paradox/server/server_figures.hpp"
#include "paradox/server/server_lines.hpp"
#include "tests/server/server_fixture.hpp"

namespace {

using namespace server_test;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The logins' clock stands still unless a test moves it on.
const auto frozen = std::chrono::steady_clock::now();
std::atomic<int64_t> clock_offset_ms{0};
std::chrono::steady_clock::time_point test_clock() {
    return frozen + std::chrono::milliseconds(clock_offset_ms.load());
}

// The server side's count for one reason of refusing or closing a connection.
template <typename Reason>
std::atomic<uint64_t>& refusals(Reason reason) {
    if constexpr (std::is_same_v<Reason, paradox::LoginRefusal>) {
        return paradox::server_figures.logins_refused[static_cast<std::size_t>(reason)];
    } else if constexpr (std::is_same_v<Reason, paradox::ConnectionRefusal>) {
        return paradox::server_figures.connections_refused[static_cast<std::size_t>(reason)];
    } else {
        return paradox::server_figures.connections_closed[static_cast<std::size_t>(reason)];
    }
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Waits (up to `patience()`) until the condition holds; true when it does.
template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + patience();
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// 127.0.0.n: every address of 127.0.0.0/8 is this machine's; the service's own tests connect from
// 127.0.0.1.
std::string loopback(int n) {
    return "127.0.0." + std::to_string(n);
}

tcp::socket connect_from(boost::asio::io_context& io, const std::string& address) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind({boost::asio::ip::make_address(address), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), paradox::local_port});
    return socket;
}

// Whether the service closes the socket without a word, as it does a refused connection.
bool closed_at_once(tcp::socket& socket) {
    uint8_t byte;
    boost::system::error_code ec;
    std::size_t count = socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return count == 0 && ec;
}

// Logs in for panel 1 as admin over the socket; true when answered "OK".
bool login_from(tcp::socket& socket, const std::string& password) {
    auto login = client::build_login(1, "admin", password);
    boost::asio::write(socket, boost::asio::buffer(login));
    uint8_t answer[9] = {};
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::buffer(answer), ec);
    return !ec && answer[6] == client::login_accepted;
}

// A logged-in server for panel 1 (admin) or 2 (user) that has its tree and reads only when a test
// reads: its small receive buffer leaves what it does not read waiting in the service.
tcp::socket slow_server(boost::asio::io_context& io, uint32_t panel_id) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), paradox::local_port});
    auto login = panel_id == 1 ? client::build_login(1, "admin", "1234")
                               : client::build_login(2, "user", "pass");
    auto tree = client::build_frame(client::tree_request, "");
    login.insert(login.end(), tree.begin(), tree.end());
    boost::asio::write(socket, boost::asio::buffer(login));
    return socket;
}

// The command and payload of the next frame on the socket.
std::pair<uint8_t, std::string> read_frame(tcp::socket& socket) {
    uint8_t header[7];
    boost::asio::read(socket, boost::asio::buffer(header));
    std::string payload(header[2] | header[3] << 8 | header[4] << 16 | header[5] << 24, '\0');
    boost::asio::read(socket, boost::asio::buffer(payload));
    return {header[6], payload};
}

// Strangers from 16 addresses, 16 each, in every waiting slot of the service.
std::vector<tcp::socket> hold_every_slot(boost::asio::io_context& io) {
    std::vector<tcp::socket> strangers;
    for (std::size_t i = 0; i < paradox::max_connections_awaiting_login; ++i) {
        int address = 10 + static_cast<int>(i / paradox::max_waiting_per_address);
        strangers.push_back(connect_from(io, loopback(address)));
    }
    eventually([] {
        return paradox::connections_awaiting_login() == paradox::max_connections_awaiting_login;
    });
    return strangers;
}

class AttackTest : public ListenerTest {
  protected:
    // Set before the listener starts, so that its thread sees them.
    void SetUp() override {
        ServerTest::SetUp();
        clock_offset_ms = 0;
        paradox::login_clock = &test_clock;
        paradox::login_deadline = deadline();
        start_on_free_port();
    }
    virtual std::chrono::milliseconds deadline() const { return 10s; }

    // One guess as a guesser makes it: 50 ms of silence is taken for "wrong", then it closes.
    static bool guess(const std::string& password) {
        client::Session session;
        connect(session);
        session.send(client::build_login(1, "admin", password));
        try {
            auto frame = session.receive(client::Clock::now() + 50ms);
            return frame && frame->command == client::login_accepted;
        } catch (const client::SessionError&) {
            return false;
        }
    }
};

TEST_F(AttackTest, ParallelGuessesClosingEarlyShareOneBudget) {
    paradox::set_log_summary_period(60s);
    constexpr int guessers = 8, guesses_each = 25;
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < guessers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < guesses_each; ++i) {
                // The last guess of the first guesser is the right one.
                bool right = t == 0 && i == guesses_each - 1;
                if (guess(right ? "1234" : "wrong" + std::to_string(t * 100 + i))) ++found;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(found, 0);

    client::Session during;
    connect(during);
    EXPECT_THROW(during.login(1, "admin", "1234", soon()), client::SessionError);
    // Ten failed comparisons spend the address's budget; a second later it holds five again.
    clock_offset_ms += 1000;
    client::Session after;
    log_in(after, 1);

    std::string log = log_text();
    EXPECT_EQ(count_of(log, "login for panel 1 from 127.0.0.1 failed\n"), 1u) << log;
    EXPECT_EQ(count_of(log,
                       "login from 127.0.0.1 refused without comparison: too many failed "
                       "logins (panel 1)\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "login for panel") + count_of(log, "login from"), 2u) << log;
}

TEST_F(AttackTest, FailedLoginsAreSummedUpWhenThePeriodEnds) {
    // Long enough for five guesses of 50 ms each on a slow emulated processor too.
    paradox::set_log_summary_period(2s);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(guess("wrong"));
    EXPECT_TRUE(wait_for_log("4 more failed logins in the last 2 s\n")) << log_text();
}

TEST_F(AttackTest, StrangersOverTheCapAreClosedWhileLoggedInServersAreServed) {
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session server;
    log_in(server, 1);
    boost::asio::io_context io;
    std::vector<tcp::socket> strangers = hold_every_slot(io);

    tcp::socket over = connect_from(io, loopback(99));
    EXPECT_TRUE(closed_at_once(over));
    EXPECT_TRUE(wait_for_log("connection from 127.0.0.99 refused: 256 have not logged in\n"));
    EXPECT_EQ(request_tree(server).command, client::object_tree);
    paradox::send_trouble_text("still served", 1);
    EXPECT_EQ(next(server).text(), "still served");

    strangers.clear();
    ASSERT_TRUE(eventually([] { return paradox::connections_awaiting_login() == 0; }));
    client::Session later;
    log_in(later, 2);
}

TEST_F(AttackTest, KnownServerGetsASlotWhileStrangersHoldThemAll) {
    client::Session first;
    log_in(first, 1);  // 127.0.0.1 is a known server from now on
    first.close();
    boost::asio::io_context io;
    std::vector<tcp::socket> strangers = hold_every_slot(io);
    auto refused_before = refusals(paradox::ConnectionRefusal::too_many_awaiting_in_all).load();
    client::Session again;
    log_in(again, 1);
    EXPECT_EQ(refusals(paradox::ConnectionRefusal::too_many_awaiting_in_all), refused_before);
}

TEST_F(AttackTest, OneAddressWaitsWithSixteenAtMostAndItsRefusalsAreCounted) {
    auto refused_before =
        refusals(paradox::ConnectionRefusal::too_many_awaiting_from_address).load();
    boost::asio::io_context io;
    std::vector<tcp::socket> held;
    for (std::size_t i = 0; i < paradox::max_waiting_per_address; ++i) {
        held.push_back(connect_from(io, loopback(2)));
    }
    ASSERT_TRUE(eventually(
        [] { return paradox::connections_awaiting_login() == paradox::max_waiting_per_address; }));
    for (int i = 0; i < 3; ++i) {
        tcp::socket over = connect_from(io, loopback(2));
        EXPECT_TRUE(closed_at_once(over));
    }
    // Another address still gets in, and a refusal a minute later is logged with its count.
    tcp::socket other = connect_from(io, loopback(3));
    EXPECT_TRUE(login_from(other, "1234"));
    clock_offset_ms += 60'000;
    tcp::socket later = connect_from(io, loopback(2));
    EXPECT_TRUE(closed_at_once(later));
    EXPECT_TRUE(
        wait_for_log("connection from 127.0.0.2 refused: 16 from there have not logged in "
                     "(3 refused since the last such line)\n"));
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "connection from 127.0.0.2 refused"), 2u) << log;
    EXPECT_EQ(refusals(paradox::ConnectionRefusal::too_many_awaiting_from_address) - refused_before,
              4u);
}

TEST_F(AttackTest, KnownServerIsComparedWhileStrangersHaveSpentTheCeiling) {
    paradox::set_log_summary_period(0ms);
    client::Session known;
    log_in(known, 1);
    known.close();
    auto& counters = paradox::server_figures;
    auto compared_before = counters.failed_logins.load();
    auto& unchecked = refusals(paradox::LoginRefusal::too_many_failed_logins);
    auto unchecked_before = unchecked.load();
    // Five addresses with a burst of ten each spend the ceiling of fifty; a sixth is not compared.
    boost::asio::io_context io;
    for (int address = 2; address <= 7; ++address) {
        for (int i = 0; i < 10; ++i) {
            tcp::socket guesser = connect_from(io, loopback(address));
            EXPECT_FALSE(login_from(guesser, "wrong"));
        }
    }
    tcp::socket newcomer = connect_from(io, loopback(8));
    EXPECT_FALSE(login_from(newcomer, "1234"));
    EXPECT_TRUE(
        wait_for_log("login from 127.0.0.8 refused without comparison: too many failed "
                     "logins (panel 1)\n"))
        << log_text();
    client::Session again;
    log_in(again, 1);
    EXPECT_EQ(counters.failed_logins - compared_before, 50u);
    EXPECT_EQ(unchecked - unchecked_before, 11u);
}

TEST_F(AttackTest, OutputOverTheServiceBoundClosesTheLargestHolderFirst) {
    paradox::output_budget().set_bound(2 * 1024 * 1024);
    paradox::append_object(1, area(1, "Hall 1"));
    paradox::append_object(2, area(1, "Hall 2"));
    boost::asio::io_context io;
    tcp::socket first = slow_server(io, 1), second = slow_server(io, 2);
    for (tcp::socket* server : {&first, &second}) {
        EXPECT_EQ(read_frame(*server).first, client::login_accepted);
        EXPECT_EQ(read_frame(*server).first, client::object_tree);
    }
    auto closed_before = refusals(paradox::OutputClosing::service_output_bound).load();
    const std::string text(50000, 't');
    auto queued = [] { return paradox::server_figures.output_bytes_queued.load(); };
    // Past what the system's socket buffers take, the first holds 1.5 MiB; the second's output
    // then takes the total over while it holds less.
    int sent_first = 0, sent_second = 0;
    for (; sent_first < 400 && queued() < 1536 * 1024; ++sent_first) {
        paradox::send_trouble_text(text, 1);
        std::this_thread::sleep_for(1ms);
    }
    for (; sent_second < 400 && log_text().find("together over") == std::string::npos;
         ++sent_second) {
        paradox::send_trouble_text(text, 2);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(wait_for_log("all connections together over 2097152 bytes\n"));
    EXPECT_NE(log_text().find("output for panel 1 of "), std::string::npos) << log_text();
    for (int i = 0; i < sent_second; ++i) ASSERT_EQ(read_frame(second).second, text);
    EXPECT_EQ(refusals(paradox::OutputClosing::service_output_bound) - closed_before, 1u);
    EXPECT_TRUE(eventually([] { return paradox::server_figures.output_bytes_queued == 0; }));
}

TEST_F(AttackTest, LoginFramesOverFourKibAreRefusedOnTheirHeader) {
    client::Session stranger;
    connect(stranger);
    // The header alone: the service must not wait for the payload it announces.
    stranger.send({0x0D, 0x25, 0x01, 0x10, 0x00, 0x00, 0x01});
    EXPECT_EQ(next(stranger).text(), "Wrong data format");
    EXPECT_THROW(next(stranger), client::SessionError);

    client::Session server;
    log_in(server, 1);
    server.send(client::build_frame(client::control_command, "4:1:1:2" + std::string(5000, ' ')));
    paradox::append_object(1, area(1, "Hall 1"));
    EXPECT_EQ(request_tree(server).command, client::object_tree);  // still connected
}

class LoginDeadlineTest : public AttackTest {
  protected:
    std::chrono::milliseconds deadline() const override { return 200ms; }
};

TEST_F(LoginDeadlineTest, StrangersAreClosedAtTheDeadlineAndServersAreNot) {
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session server, silent, halfway;
    log_in(server, 1);
    connect(silent);
    connect(halfway);
    halfway.send({0x0D, 0x25, 0x10, 0x00});
    EXPECT_THROW(next(silent), client::SessionError);
    EXPECT_THROW(next(halfway), client::SessionError);
    EXPECT_EQ(request_tree(server).command, client::object_tree);
}

TEST_F(AttackTest, LinesAServerCanRepeatAreBoundedPerConnection) {
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session server;
    log_in(server, 1);
    for (int i = 0; i < 20; ++i) {
        server.send(client::build_frame(9, ""));
        server.send(client::build_frame(client::control_command, "1:1:2:3"));
        server.send(client::build_frame(client::control_command, "1:1:1:4294967297"));
    }
    request_tree(server);  // answered after every frame before it
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "unknown cmd 0x09 received\n"), paradox::connection_line_burst);
    EXPECT_EQ(count_of(log, "control for panel 2 dropped"), paradox::connection_line_burst);
    EXPECT_EQ(count_of(log, "control dropped: a number is outside the signed 32-bit range\n"),
              paradox::connection_line_burst);
    // The counts of the lines left out are written when the connection ends.
    server.close();
    for (const char* kind : {"unknown cmd", "dropped control", "control out of range"}) {
        EXPECT_TRUE(wait_for_log("15 more \"" + std::string(kind) +
                                 "\" lines from 127.0.0.1 left out in the last "))
            << log_text();
    }
}

TEST_F(AttackTest, LinesAServerCanRepeatAreCountedOncePerPeriod) {
    paradox::set_connection_line_period(100ms);
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session server;
    log_in(server, 1);
    auto burst = [&] {
        for (int i = 0; i < 8; ++i) server.send(client::build_frame(9, ""));
        request_tree(server);  // answered after every frame before it
    };
    burst();
    clock_offset_ms += 150;
    burst();
    EXPECT_TRUE(wait_for_log("3 more \"unknown cmd\" lines from 127.0.0.1 left out in the last"));
}

TEST_F(AttackTest, ConnectionsThatNeverLoggedInAreSummedUp) {
    paradox::set_log_summary_period(1s);
    constexpr std::size_t churn = 30;
    for (std::size_t i = 0; i < churn; ++i) {
        client::Session stranger;
        connect(stranger);
    }
    // Every connection is in the log once: on a line of its own or in a summary's count.
    auto logged = [this] {
        std::string log = log_text();
        std::size_t total = count_of(log, "connection destroyed without a login\n");
        static const std::regex summary(R"((\d+) more connections destroyed without a login)");
        for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it) {
            total += std::stoul((*it)[1]);
        }
        return total;
    };
    EXPECT_TRUE(eventually([&] { return logged() == churn; })) << log_text();
    std::string log = log_text();
    EXPECT_LE(count_of(log, "without a login"), 4u) << log;
    EXPECT_EQ(count_of(log, "connection destroyed\n"), 0u);
}

TEST_F(AttackTest, ClosingAnswerIsTheLastFrame) {
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session server;
    log_in(server, 1);
    request_tree(server);
    std::atomic<bool> ended{false};
    std::thread flood([&] {
        for (int i = 0; i < 100000 && !ended; ++i) paradox::send_trouble_text("x", 1);
    });
    server.send({0x0D, 0x24, 0, 0, 0, 0, 3});
    client::Frame last;
    try {
        while (true) last = next(server);
    } catch (const client::SessionError&) {
    }
    ended = true;
    flood.join();
    EXPECT_EQ(last.text(), "Wrong data format");
}

}  // namespace
