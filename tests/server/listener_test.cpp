// The listener with real loopback sockets: which servers each broadcast reaches, in which order,
// the bound on a slow server's output, the end of a connection, the address and port it listens
// on, and the lines that say why a read or an accept failed.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "paradox/config/settings.hpp"
#include "paradox/server/broadcast.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/control_queue.hpp"
#include "paradox/server/listener.hpp"
#include "paradox/server/server_lines.hpp"
#include "tests/server/server_fixture.hpp"
#include "tools/client/protocol.hpp"
#include "tools/client/records.hpp"

namespace {

using namespace server_test;
using client::Frame;

TEST_F(ListenerTest, EachServerGetsOnlyItsPanelsBroadcasts) {
    paradox::append_object(1, area(1, "Hall 1"));
    paradox::append_object(2, area(1, "Shop"));
    client::Session first, second;
    log_in(first, 1);
    log_in(second, 2);
    EXPECT_EQ(request_tree(first).command, client::object_tree);
    EXPECT_EQ(request_tree(second).command, client::object_tree);

    paradox::send_update(area(11, "one"), 1);
    paradox::send_trouble_text("", 1);
    paradox::send_update(area(22, "two"), 2);

    EXPECT_EQ(number_in(next(first)), 11);
    Frame trouble = next(first);
    EXPECT_EQ(trouble.command, client::trouble_text);
    EXPECT_TRUE(trouble.payload.empty());
    EXPECT_EQ(number_in(next(second)), 22);  // nothing of panel 1 came first
    EXPECT_TRUE(
        wait_for_log("send update panel_id 1, type 1 number 11 paradox state 7 arm state 7\n"));
}

TEST_F(ListenerTest, LinkStatusComesBeforeTheTreeAndUpdatesOnlyAfterIt) {
    client::Session server;
    log_in(server, 1);
    const paradox::ConnectionSettings& entry = *paradox::panel_entries()->front();
    entry.runtime->connected = false;
    paradox::send_link_status(entry);
    paradox::send_update(area(5, "early"), 1);
    entry.runtime->connected = true;
    paradox::send_link_status(entry);
    paradox::append_object(1, area(1, "Hall 1"));
    paradox::send_new_tree(1);
    paradox::send_update(area(6, "late"), 1);

    EXPECT_EQ(next(server).text(), "Connection lost");
    EXPECT_EQ(next(server).text(), "Connection established");
    Frame tree = next(server);
    ASSERT_EQ(tree.command, client::object_tree);
    EXPECT_EQ(client::decode_records(tree.payload).at(0).label, "Hall 1");
    EXPECT_EQ(number_in(next(server)), 6);
}

TEST_F(ListenerTest, NewTreeSkipsAConnectionThatHasOne) {
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session asked, waiting;
    log_in(asked, 1);
    log_in(waiting, 1);
    EXPECT_EQ(request_tree(asked).command, client::object_tree);
    paradox::send_new_tree(1);
    paradox::send_trouble_text("after", 1);

    EXPECT_EQ(next(waiting).command, client::object_tree);
    EXPECT_EQ(next(waiting).text(), "after");
    EXPECT_EQ(next(asked).text(), "after");  // no second tree came first
}

TEST_F(ListenerTest, FramesArriveWholeAndInOrderUnderConcurrentBroadcasts) {
    constexpr int threads = 4, per_thread = 500;
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session server;
    log_in(server, 1);
    request_tree(server);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                paradox::send_update(area(t * 100000 + i, "x"), 1);
            }
        });
    }
    std::map<int, int> next_of_thread;
    for (int received = 0; received < threads * per_thread; ++received) {
        int32_t number = number_in(next(server));
        EXPECT_EQ(number % 100000, next_of_thread[number / 100000]++);
    }
    for (auto& sender : senders) sender.join();
}

TEST_F(ListenerTest, SlowReaderIsCutAtTheBoundWhileAnotherKeepsReceiving) {
    constexpr int frames = 400;
    const std::string text(60000, 't');
    paradox::append_object(1, area(1, "Hall 1"));
    client::Session slow, fast;
    log_in(slow, 1);
    log_in(fast, 1);
    request_tree(slow);
    request_tree(fast);
    std::atomic<int> fast_received{0};
    std::thread reader([&] {
        while (fast_received < frames && next(fast).payload.size() == text.size()) ++fast_received;
    });
    for (int i = 0; i < frames; ++i) {
        // Keeps the fast reader well inside the bound; the slow one never reads.
        while (i - fast_received > 16) std::this_thread::yield();
        paradox::send_trouble_text(text, 1);
    }
    reader.join();
    EXPECT_EQ(fast_received, frames);
    EXPECT_TRUE(wait_for_log("output for panel 1 over 4194304 bytes, connection closed\n"));
    int slow_received = 0;
    EXPECT_THROW(
        while (true) {
            next(slow);
            ++slow_received;
        },
        client::SessionError);
    EXPECT_LT(slow_received, frames);

    ASSERT_TRUE(wait_for_log("connection destroyed\n"));

    // A server whose own tree requests put it over the bound within one read: the frames after
    // the cut are not handled, and its closed socket is not read again. Each tree is over 0.6 MiB;
    // its answers are counted until their writes end, which none can within the read.
    for (int32_t number = 2; number <= 12000; ++number)
        paradox::append_object(1, area(number, "x"));
    client::Session asking;
    log_in(asking, 1);
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> request = client::build_frame(client::tree_request, "");
        chunk.insert(chunk.end(), request.begin(), request.end());
    }
    std::vector<uint8_t> control =
        client::build_frame(client::control_command, client::control_text(1, true, 1, 1));
    chunk.insert(chunk.end(), control.begin(), control.end());
    asking.send(chunk);
    EXPECT_THROW(while (true) next(asking), client::SessionError);
    const std::string cut = "output for panel 1 over 4194304 bytes, connection closed\n";
    ASSERT_TRUE(wait_for_log(cut, 2));
    // Its destruction comes after every handler it started, a read of the closed socket included.
    ASSERT_TRUE(wait_for_log("connection destroyed\n", 2));
    EXPECT_TRUE(paradox::control_queue.take_all().empty());
    EXPECT_EQ(log_text().find(" failed: "), std::string::npos) << log_text();
}

TEST_F(ListenerTest, DisconnectedServerIsDestroyed) {
    client::Session server;
    log_in(server, 1);
    server.close();
    EXPECT_TRUE(wait_for_log("connection destroyed\n"));
}

TEST_F(ListenerTest, FailedLoginIsAnsweredWhileOthersAreServed) {
    client::Session stranger, known;
    stranger.connect("127.0.0.1", paradox::local_port, soon());
    EXPECT_THROW(stranger.login(1, "admin", "wrong", soon()), client::SessionError);
    log_in(known, 1);
}

// No other program may bind the service's port as well and take its servers' connections, not
// even one that asks to reuse the address (which Windows would otherwise grant).
TEST_F(ListenerTest, PortOfTheRunningListenerCannotBeBoundAgain) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor intruder(io);
    intruder.open(boost::asio::ip::tcp::v4());
    intruder.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    intruder.bind({boost::asio::ip::make_address("127.0.0.1"), paradox::local_port}, ec);
    EXPECT_TRUE(ec) << "a second socket bound the listener's port";
}

TEST_F(ListenerTest, PortInUseFailsAtBind) {
    paradox::stop_listener();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    paradox::local_port = holder.local_endpoint().port();
    try {
        paradox::start_listener();
        FAIL() << "the listener started on a port in use";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("bind", 0), 0u) << error.what();
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
    }
}

TEST_F(ListenerTest, ListensOnlyOnTheConfiguredAddress) {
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

// Until the number of connections that have not logged in is `count` (or the test's patience
// ends): a connection counts from its start to its end, and says why it ended before it stops
// counting.
bool awaiting_login_becomes(std::size_t count) {
    const auto deadline = soon();
    while (paradox::connections_awaiting_login() != count) {
        if (client::Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(ListenerTest, FailedReadIsLoggedWithItsReasonAndAHangUpIsNot) {
    client::Session leaving;
    log_in(leaving, 1);
    leaving.close();
    ASSERT_TRUE(wait_for_log("connection destroyed\n"));
    EXPECT_EQ(log_text().find("failed: "), std::string::npos) << "the hang-up was logged";
    const std::string failed_read = "read from 127.0.0.1 failed: ";  // then the system's reason
    boost::asio::io_context io;
    // Under Wine a reset may reach the service as an orderly end: Wine's own watch of the socket
    // can take the reset's error before the service's read does, most of all when it comes before
    // that read is under way. Such a connection ends silently, as after a hang-up, and another is
    // reset; on Linux and Windows the first read fails.
    for (int attempt = 0; attempt < 5 && log_text().find(failed_read) == std::string::npos;
         ++attempt) {
        boost::asio::ip::tcp::socket resetting(io);
        resetting.connect({boost::asio::ip::make_address("127.0.0.1"), paradox::local_port});
        // Reset once accepted: a connection reset in the queue has no address left to name.
        ASSERT_TRUE(awaiting_login_becomes(1));
        resetting.set_option(boost::asio::socket_base::linger(true, 0));
        resetting.close();  // a reset, not a hang-up
        // Ended by the service, with its line written if its read failed.
        ASSERT_TRUE(awaiting_login_becomes(0));
    }
    const std::string log = log_text();
    EXPECT_NE(log.find(failed_read), std::string::npos) << log;
    EXPECT_EQ(log.find("failed: "), log.rfind("failed: ")) << log;
}

#ifndef _WIN32
// Keeps the process's descriptor limit at its lowest free descriptor, so that no new one can be
// had until it goes.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::open("/dev/null", O_RDONLY);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorsUsedUp() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST_F(ListenerTest, AcceptThatKeepsFailingIsLoggedAndAcceptingResumesAfterIt) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own to test memory";
#endif
    // Everything that needs a descriptor of its own is opened before they run out.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket waiting(io);
    waiting.open(boost::asio::ip::tcp::v4());
    std::ifstream log_reader(log_path_);
    auto logged = [&log_reader](const std::string& text) {
        log_reader.clear();
        log_reader.seekg(0);
        std::stringstream all;
        all << log_reader.rdbuf();
        return all.str().find(text) != std::string::npos;
    };
    // Failures 100 ms apart: within half a second the first is written, the rest summed up.
    paradox::set_log_summary_period(std::chrono::milliseconds(500));
    {
        DescriptorsUsedUp used_up;
        waiting.connect({boost::asio::ip::make_address("127.0.0.1"), paradox::local_port});
        const auto deadline = soon();
        while (!logged("more failed accepts in the last 0 s\n") && client::Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(logged("accept failed: Too many open files\n"));
    EXPECT_TRUE(logged("more failed accepts in the last 0 s\n"));
    client::Session server;
    log_in(server, 1);  // accepted again once descriptors are free
}
#endif

}  // namespace
