// The listener under attack over real loopback sockets: password guessing from many connections
// that close early, strangers that never log in, floods of log lines, and closing answers.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <regex>
#include <thread>

#include "paradox/config/settings.hpp"
#include "paradox/server/broadcast.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/listener.hpp"
#include "paradox/server/login_budget.hpp"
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

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Waits (up to 10 s) until the condition holds; true when it does.
template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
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
    // Ten failed comparisons spend the budget; a second later it holds ten again.
    clock_offset_ms += 1000;
    client::Session after;
    log_in(after, 1);

    std::string log = log_text();
    EXPECT_EQ(count_of(log, "login for panel 1 from 127.0.0.1 failed\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "refused unchecked: too many failed logins\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "login for panel"), 2u) << log;
}

TEST_F(AttackTest, FailedLoginsAreSummedUpWhenThePeriodEnds) {
    paradox::set_log_summary_period(300ms);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(guess("wrong"));
    EXPECT_TRUE(wait_for_log("4 more failed logins in the last 0 s\n")) << log_text();
}

TEST_F(AttackTest, StrangersOverTheCapAreClosedWhileLoggedInServersAreServed) {
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session server;
    log_in(server, 1);
    boost::asio::io_context io;
    std::vector<tcp::socket> strangers;
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), paradox::local_port);
    for (std::size_t i = 0; i < paradox::max_connections_awaiting_login; ++i) {
        strangers.emplace_back(io).connect(endpoint);
    }
    ASSERT_TRUE(eventually([] {
        return paradox::connections_awaiting_login() == paradox::max_connections_awaiting_login;
    }));

    client::Session over;
    connect(over);
    EXPECT_THROW(next(over), client::SessionError);
    EXPECT_TRUE(wait_for_log("refused: 256 have not logged in\n"));
    EXPECT_EQ(request_tree(server).command, client::object_tree);
    paradox::send_trouble_text("still served", 1);
    EXPECT_EQ(next(server).text(), "still served");

    strangers.clear();
    ASSERT_TRUE(eventually([] { return paradox::connections_awaiting_login() == 0; }));
    client::Session later;
    log_in(later, 2);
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
    }
    request_tree(server);  // answered after every frame before it
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "unknown cmd 0x09 received\n"), paradox::max_lines_per_kind);
    EXPECT_EQ(count_of(log, "further unknown cmd lines of this connection are not logged\n"), 1u);
    EXPECT_EQ(count_of(log, "control for panel 2 dropped"), paradox::max_lines_per_kind);
    EXPECT_EQ(count_of(log, "further dropped control lines of this connection are not logged\n"),
              1u);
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

TEST_F(AttackTest, ListensOnlyOnTheConfiguredAddress) {
    paradox::stop_listener();
    paradox::local_address = "127.0.0.1";
    start_on_free_port();
    client::Session nearby, other;
    nearby.connect("127.0.0.1", paradox::local_port, soon());
    EXPECT_THROW(other.connect("127.0.0.2", paradox::local_port, soon()), client::SessionError);

    paradox::stop_listener();
    paradox::local_address = "127.0.0.256";
    try {
        paradox::start_listener();
        FAIL() << "the listener started on a wrong address";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("address", 0), 0u) << error.what();
    }
}

}  // namespace
