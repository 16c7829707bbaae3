// Tests of the service runtime, driven as a plain harness: the test sets the service state
// itself and runs start-up, the wait and the stop sequence on a thread of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paradox/alvorin/link_events.hpp"
#include "paradox/alvorin/paths.hpp"
#include "paradox/alvorin/reload.hpp"
#include "paradox/alvorin/service.hpp"
#include "paradox/alvorin/status_line.hpp"
#include "paradox/alvorin/stop_guard.hpp"
#include "paradox/alvorin/watchdog.hpp"
#include "paradox/config/file_paths.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/secret_file.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/server/listener.hpp"
#include "tests/foundation/sandbox.hpp"

namespace paradox {
namespace {

using platform::ServiceState;
using testing_support::eventually;
using testing_support::log_messages;
using testing_support::Sandbox;
using testing_support::write_file;

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { close_log(); }
    // A fresh start: initial process-wide values, an empty log, no settings file.
    void reset() {
        close_log();
        std::filesystem::remove(sandbox.path() / "alvorin.log");
        std::filesystem::remove(sandbox.path() / "connection.ini");
        // Status reports must never reach a service manager the tests happen to run under.
        testing_support::forget_environment_variable("NOTIFY_SOCKET");
        install_panel_entries({});
        local_port = 10050;
        stop_requested = false;
        current_state = ServiceState::stopped;
        settings_path = sandbox.wide("connection.ini");
        open_log(sandbox.wide("alvorin.log"));
    }
    std::vector<std::string> logged() const { return log_messages(sandbox.path() / "alvorin.log"); }
    bool logged_line(const std::string& message) const {
        for (const std::string& m : logged())
            if (m == message) return true;
        return false;
    }
    // Within a few seconds: the waits under test are well under a second.
    bool logs_soon(const std::string& message) const {
        return eventually([&] { return logged_line(message); }, std::chrono::seconds(10));
    }
    std::string default_file_line() const {
        return "default ini file created at " + (sandbox.path() / "connection.ini").string() + "\n";
    }

    Sandbox sandbox;
};

TEST_F(ServiceTest, DefaultFileIsWrittenAndTheServiceWaitsForTheStop) {
    current_state = ServiceState::running;
    std::atomic<bool> returned{false};
    std::thread service([&] {
        run_service_body();
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return logged_line(default_file_line()); }));
    EXPECT_FALSE(returned);
    EXPECT_FALSE(stop_requested);

    control_handler(1);
    service.join();
    EXPECT_EQ(current_state, ServiceState::stopped);
    EXPECT_TRUE(stop_requested);
    EXPECT_FALSE(logged_line("please fix ini file\n"));
}

TEST_F(ServiceTest, StopDuringStartUpSkipsTheWaitAndStillStopsInOrder) {
    current_state = ServiceState::stopped;
    run_service_body();
    EXPECT_TRUE(stop_requested);
    EXPECT_TRUE(logged_line(default_file_line()));
}

TEST_F(ServiceTest, UnusableSettingsEndStartUpWithoutAStopSequence) {
    write_file(sandbox.path() / "plain-file", "x");
    struct Case {
        const char* name;
        const char* settings;  // null: the settings path lies below a plain file
        std::vector<std::string> messages;
    };
    const std::string unusable_path = (sandbox.path() / "plain-file/connection.ini").string();
    const Case cases[] = {
        {"invalid entry",
         "host\th\nlocal_port\t1\n",
         {"wrong login specified\n", "please fix ini file\n"}},
        {"no host entry", "local_port\t1\n", {"please fix ini file\n"}},
        {"neither readable nor writable",
         nullptr,
         {"can't read and write " + unusable_path + "\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.settings) {
            write_file(sandbox.path() / "connection.ini", c.settings);
            // As the service writes it: a file other users may read is pointed out in the log.
            platform::close_to_others(sandbox.path() / "connection.ini");
        } else {
            settings_path = sandbox.wide("plain-file/connection.ini");
        }
        current_state = ServiceState::running;
        run_service_body();
        EXPECT_EQ(logged(), c.messages);
        EXPECT_FALSE(stop_requested);
        // Still reported running: only a stop control ends it.
        EXPECT_EQ(current_state, ServiceState::running);
    }
}

TEST(ActivityTextTest, CountsPanelsAndServers) {
    struct Case {
        size_t connected, panels, servers;
        const char* text;
    };
    const Case cases[] = {
        {2, 3, 4, "2 of 3 panels connected, 4 servers logged in"},
        {0, 1, 0, "0 of 1 panel connected, 0 servers logged in"},
        {1, 1, 1, "1 of 1 panel connected, 1 server logged in"},
    };
    for (const Case& c : cases) EXPECT_EQ(activity_text(c.connected, c.panels, c.servers), c.text);
}

// A settings file that every user may write stays in sight while it lasts.
TEST(ActivityTextTest, NamesASettingsFileEveryUserMayWrite) {
    install_panel_entries({});
    settings_file_writable_by_all = true;
    EXPECT_EQ(current_activity(),
              "0 of 0 panels connected, 0 servers logged in; settings file writable by every user");
    settings_file_writable_by_all = false;
    EXPECT_EQ(current_activity(), "0 of 0 panels connected, 0 servers logged in");
}

// Only stop and shutdown stop the service; any other code is ignored and logged once.
TEST_F(ServiceTest, OnlyStopAndShutdownStopTheService) {
    current_state = ServiceState::running;
    for (uint32_t control : {4u, 128u, 128u, 200u, 70000u}) control_handler(control);
    EXPECT_EQ(current_state, ServiceState::running);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "Control 4 ignored: only stop and shutdown stop the service\n",
                            "Control 128 ignored: only stop and shutdown stop the service\n",
                            "Control 200 ignored: only stop and shutdown stop the service\n",
                            "Control 70000 ignored: only stop and shutdown stop the service\n"}));
    for (uint32_t control : {platform::stop_control, platform::shutdown_control}) {
        current_state = ServiceState::running;
        control_handler(control);
        EXPECT_EQ(current_state, ServiceState::stopped);
    }
}

// Holds the I/O thread in a handler of its own until released (at the latest when it goes).
class HeldIoThread {
  public:
    explicit HeldIoThread(boost::asio::io_context& io) {
        std::shared_future<void> released = release_.get_future().share();
        boost::asio::post(io, [released] { released.wait(); });
    }
    ~HeldIoThread() { release(); }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

  private:
    std::promise<void> release_;
    bool released_ = false;
};

bool listening_on(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// A reload whose new list the I/O thread does not take up in time leaves the service thread free
// (its health checks and watchdog pings go on): it says so, refuses the next reload meanwhile,
// and reports the list once the I/O thread has put it in force.
TEST_F(ServiceTest, ReloadThatTheIoThreadDoesNotTakeUpInTimeLetsTheServiceGoOn) {
    const ServiceLimits usual = service_limits;
    service_limits.reload = std::chrono::milliseconds(300);
    current_state = ServiceState::running;
    std::thread service(run_service_body);
    const bool listening =
        eventually([&] { return listening_on(10050); }, std::chrono::seconds(10));
    EXPECT_TRUE(listening);
    if (listening) {
        HeldIoThread held(*listener_context());
        ask_for_reload();
        EXPECT_TRUE(logs_soon(
            "Settings reload not confirmed in time: the I/O thread did not take up the new panel "
            "list within 300 ms; it applies when that thread goes on\n"));
        ask_for_reload();
        EXPECT_TRUE(logs_soon(
            "Settings not reloaded: the last reload is not in force yet; the I/O thread has not "
            "taken it up\n"));
        EXPECT_FALSE(reload_figures.last_successful);
        held.release();
        EXPECT_TRUE(logs_soon("Settings reload confirmed late: the new panel list is in force\n"));
        EXPECT_TRUE(reload_figures.last_successful);
    }
    control_handler(platform::stop_control);
    service.join();
    service_limits = usual;
}

// A stop guard's clock that the test moves by hand; it counts the guard's looks at it, so a test
// can let the guard judge a moment before asserting what it judged.
class HandClock {
  public:
    StopGuard::Timing timing() {
        return {[this] {
                    ++reads_;
                    return StopGuard::Clock::time_point{} +
                           std::chrono::milliseconds(now_ms_.load());
                },
                std::chrono::milliseconds(1)};
    }
    void set(int64_t ms) { now_ms_ = ms; }
    // True once the guard has looked at the time `count` more times.
    bool looked(int count) {
        const int target = reads_ + count;
        return testing_support::eventually([&] { return reads_ >= target; });
    }

  private:
    std::atomic<int64_t> now_ms_{0};
    std::atomic<int> reads_{0};
};

class StopGuardTest : public ::testing::Test {
  protected:
    // A guard on the hand clock that records the step it finds stuck.
    StopGuard make_guard(std::chrono::milliseconds limit) {
        return StopGuard(
            limit,
            [this](const std::string& step) {
                stuck_ = step;
                called_ = true;
            },
            clock_.timing());
    }
    bool called_eventually() {
        return testing_support::eventually([this] { return called_.load(); });
    }

    HandClock clock_;
    std::atomic<bool> called_{false};
    std::string stuck_;
};

TEST_F(StopGuardTest, NamesTheStuckStepPastTheLimit) {
    {
        StopGuard guard = make_guard(std::chrono::milliseconds(1200));
        guard.step("joining the panel worker");
        guard.start();
        clock_.set(1199);
        ASSERT_TRUE(clock_.looked(3));
        EXPECT_FALSE(called_);
        clock_.set(1200);
        ASSERT_TRUE(called_eventually());
    }
    EXPECT_EQ(stuck_, "joining the panel worker");
}

TEST_F(StopGuardTest, SequenceThatEndsInTimeIsNeverCalledStuck) {
    {
        StopGuard guard = make_guard(std::chrono::milliseconds(1000));
        guard.start();
        guard.step("unloading the panel SDK");
        clock_.set(999);
        ASSERT_TRUE(clock_.looked(3));
        EXPECT_FALSE(called_);
    }
    EXPECT_FALSE(called_);
}

// Made before any stop, the guard bounds nothing until the stop comes: a start-up that runs past
// the limit is no stuck stop, and the limit counts from the stop.
TEST_F(StopGuardTest, LimitCountsFromTheStop) {
    StopGuard guard = make_guard(std::chrono::milliseconds(300));
    guard.step("waiting for the start-up, loading the panel SDK");
    clock_.set(600);
    EXPECT_FALSE(called_);
    guard.start();
    guard.start();  // a second stop changes nothing
    clock_.set(899);
    ASSERT_TRUE(clock_.looked(3));
    EXPECT_FALSE(called_);
    clock_.set(900);
    ASSERT_TRUE(called_eventually());
    EXPECT_EQ(stuck_, "waiting for the start-up, loading the panel SDK");
}

// A stop that was asked for ends normally even when it is stuck; one the service started itself
// because of a fault keeps a code of its own, whatever the fault's code was.
TEST(StuckStopCodeTest, NoneForAStopThatWasAskedFor) {
    struct Case {
        const char* name;
        std::optional<platform::Fault> own_fault;
        uint32_t code;
    };
    const Case cases[] = {
        {"a stop or shutdown control, or a package's removal", std::nullopt, 0},
        {"a listener fault with a system code", platform::Fault{10048, 0}, fault_codes::stop_stuck},
        {"a listener fault with the service's own code", platform::Fault{0, 1},
         fault_codes::stop_stuck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stuck_stop_code(c.own_fault), c.code);
    }
}

TEST(FaultCodeTextTest, SaysWhichKindOfCodeTheManagerReceives) {
    EXPECT_EQ(fault_code_text({10048, 0}), "Windows error code 10048");
    EXPECT_EQ(fault_code_text({0, 2}), "service-specific code 2");
}

// The threads' counters as one check of the service thread reads them, `at` seconds in.
struct Look {
    int at;
    uint64_t worker;
    bool waiting;
    uint64_t io;
};

class ProgressWatchTest : public ::testing::Test {
  protected:
    ProgressWatch::Clock::time_point time(int seconds) const {
        return start_ + std::chrono::seconds(seconds);
    }
    void look(const Look& look) { watch_.look(look.worker, look.waiting, look.io, time(look.at)); }

    const ProgressWatch::Clock::time_point start_ =
        ProgressWatch::Clock::time_point{} + std::chrono::seconds(1000);
    ProgressWatch watch_{std::chrono::milliseconds(120000), start_};
};

TEST_F(ProgressWatchTest, NamesTheThreadThatStoppedMoving) {
    struct Step {
        Look look;
        const char* stalled;
    };
    const Step steps[] = {
        {{0, 5, false, 7}, nullptr},           {{119, 5, false, 7}, nullptr},
        {{119, 6, false, 8}, nullptr},         // both moved
        {{238, 6, false, 9}, nullptr},         // the worker is 119 s quiet
        {{239, 6, false, 9}, "panel worker"},  // 120 s
        {{239, 7, false, 9}, nullptr},         // it moved again
        {{359, 8, false, 9}, "I/O thread"},    // 120 s since the I/O thread last moved
        {{600, 8, true, 10}, nullptr},         // a sleeping worker is waiting, not stuck
        {{719, 8, false, 11}, nullptr},        // 119 s since it was last seen asleep
        {{720, 8, false, 12}, "panel worker"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.look.at);
        look(step.look);
        EXPECT_STREQ(watch_.stalled(time(step.look.at)), step.stalled);
    }
}

// The pings' question: have both threads moved since the last ping? Counters that have not moved
// since start-up never count, and a sleeping worker counts as moving.
TEST_F(ProgressWatchTest, BothMovedOnlyWhenEachMovedAfterTheTimeAsked) {
    struct Step {
        Look look;
        int asked_after;
        bool both_moved;
    };
    const Step steps[] = {
        {{1, 0, false, 0}, 0, false},  // neither has moved since start-up
        {{2, 0, false, 3}, 0, false},  // the I/O thread alone
        {{3, 4, false, 3}, 0, true},   // the worker too, and the I/O thread after the time asked
        {{4, 4, false, 3}, 3, false},  // nothing after the ping at 3
        {{5, 5, false, 3}, 3, false},  // the worker alone
        {{6, 5, false, 4}, 3, true},   // and now the I/O thread: both since 3
        {{7, 5, true, 5}, 6, true},    // the worker sleeps: waiting, not stuck
        {{8, 5, false, 6}, 7, false},  // awake and not moved since
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.look.at);
        look(step.look);
        EXPECT_EQ(watch_.both_moved_after(time(step.asked_after)), step.both_moved);
    }
}

TEST(LinkEventsTest, AtMostOneEntryPerPanelAMinuteAndTheLastStateWins) {
    using std::chrono::seconds;
    const auto start = LinkEvents::Clock::time_point{} + seconds(1000);
    LinkEvents events;
    struct Step {
        int at;
        size_t panel;
        bool connected;
        std::optional<bool> entry;
    };
    const Step steps[] = {
        {0, 0, false, std::nullopt},  // never connected yet: nothing
        {1, 0, true, std::nullopt},   // the first connection is no change
        {2, 1, true, std::nullopt},
        {5, 0, false, false},          // lost
        {6, 1, false, false},          // another panel has its own minute
        {10, 0, true, std::nullopt},   // back within the minute: held
        {20, 0, false, std::nullopt},  // lost again: the same as the last entry
        {30, 0, true, std::nullopt},
        {65, 0, true, true},  // the minute has passed and it is still back
        {66, 0, true, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(events.update(step.panel, step.connected, start + seconds(step.at)), step.entry);
    }
}

TEST(PathBesideProgramTest, CutsAfterTheLastSeparator) {
    struct Case {
        const wchar_t* program;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"/opt/alvorin/alvorin", L"/opt/alvorin/alvorin.log"},
        {L"alvorin", L"alvorin.log"},
        {L"", L"alvorin.log"},
        {L"/alvorin", L"/alvorin.log"},
        {L"C:\\Program Files\\Alvorin\\alvorin.exe", L"C:\\Program Files\\Alvorin\\alvorin.log"},
        {L"C:\\a/b\\alvorin.exe", L"C:\\a/b\\alvorin.log"},
        {L"C:/a\\b/alvorin.exe", L"C:/a\\b/alvorin.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_beside_program(c.program, L"alvorin.log"), c.expected);
    }
}

}  // namespace
}  // namespace paradox
