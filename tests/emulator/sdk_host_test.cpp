// The panel SDK in its host process, driven through the service's entry points against an
// in-process panel-emulator: state changes, a library that crashes, a call that
// never returns, a stop during one, and a host that sends what is no message. The service's side
// goes on after each. Each runs with the host's channel read by a thread and by an event loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/panel/host_sdk.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/sdk_channel/channel.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/text.hpp"
#include "tests/foundation/sandbox.hpp"
#include "tools/emulator/emulator.hpp"

namespace paradox {
namespace {

using namespace std::chrono_literals;
using testing_support::log_messages;
using testing_support::Sandbox;

std::mutex seen_mutex;
std::condition_variable seen_changed;
std::vector<std::wstring> statuses;
std::vector<std::string> documents;  // monitoring documents, UTF-8

void PARADOX_API_CALL on_status(uint32_t panel_id, const sdk_char* status) {
    {
        std::lock_guard lock(seen_mutex);
        statuses.push_back(sdk_text::wide_from_sdk(status));
    }
    seen_changed.notify_all();
    sdk_disconnect_panel(panel_id);  // as the service does, inside the callback
}
void PARADOX_API_CALL on_monitoring(uint32_t, const sdk_char* document) {
    {
        std::lock_guard lock(seen_mutex);
        documents.push_back(util::utf8_from_wide(sdk_text::wide_from_sdk(document)));
    }
    seen_changed.notify_all();
}

bool status_seen(const std::wstring& status) {
    std::unique_lock lock(seen_mutex);
    return seen_changed.wait_for(lock, 10s, [&] {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    });
}

// The parameter: the host's channel is read by the event loop (else by a thread of its own).
class SdkHostTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::filesystem::copy_file(SDK_HOST_PROGRAM, host());
        std::filesystem::copy_file(PARADOX_SDK_LIBRARY, sandbox_.path() / "libParadoxAPI.so");
        ::setenv("ALVORIN_TEST_SDK_FAULT", fault_file().c_str(), 1);
        // A sanitized host must fault as a plain one does, not report and exit.
        ::setenv("ASAN_OPTIONS", "handle_segv=0", 1);
        ::setenv("TSAN_OPTIONS", "handle_segv=0", 1);
        open_log(sandbox_.wide("alvorin.log"));
        set_sdk_host_limits({.call = 1000ms,
                             .connect_extra = 0ms,
                             .stop = 300ms,
                             .first_restart = 100ms,
                             .longest_restart = 400ms,
                             .quiet = 60s});
        stop_requested = false;
        statuses.clear();
        documents.clear();
        emulator_ = std::make_unique<emulator::Emulator>(io_, emulator::default_panel(),
                                                         emulator::Options{"127.0.0.1", 0, 0});
        runner_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        stop_sdk_host();
        io_.stop();
        runner_.join();
        close_log();
        ::unsetenv("ALVORIN_TEST_SDK_FAULT");
        set_sdk_host_limits({});
        stop_requested = false;
    }

    std::filesystem::path host() const { return sandbox_.path() / "alvorin-sdk-host"; }
    boost::asio::io_context* event_loop() { return GetParam() ? &io_ : nullptr; }
    std::filesystem::path fault_file() const { return sandbox_.path() / "fault"; }
    void ask_for_fault(const std::string& fault) { std::ofstream(fault_file()) << fault << "\n"; }

    void start_host_and_connect() {
        ASSERT_TRUE(start_sdk_host(host(), event_loop()));
        sdk_register_callbacks(on_status, on_monitoring);
        ASSERT_TRUE(sdk_connect_panel(1, settings(), 30).ok);
    }
    bool logged(const std::string& line) const {
        for (const std::string& message : log_messages(sandbox_.path() / "alvorin.log"))
            if (message.find(line) != std::string::npos) return true;
        return false;
    }
    // The settings document of panel 1, the emulated one.
    std::wstring settings() const {
        ConnectionSettings entry;
        entry.host = "127.0.0.1";
        entry.port = emulator_->module_port();
        entry.panel_id = 1;
        entry.login = "9627";
        entry.password = "vintare";
        return build_settings_document(entry);
    }

    Sandbox sandbox_;
    boost::asio::io_context io_;
    std::unique_ptr<emulator::Emulator> emulator_;
    std::thread runner_;
};

// Changes sent back to back all reach the service, the last one last.
TEST_P(SdkHostTest, StateChangesReachTheServiceTheLastOneLast) {
    start_host_and_connect();
    sdk_start_monitoring(1);
    constexpr int changes = 40;
    for (int change = 1; change <= changes; ++change) {
        const std::string line = change % 2 == 1 ? "zone 1 open" : "zone 1 close";
        ASSERT_EQ(emulator::send_control_line("127.0.0.1", emulator_->control_port(), line)
                      .rfind("ok", 0),
                  0u);
    }
    std::unique_lock lock(seen_mutex);
    ASSERT_TRUE(seen_changed.wait_for(lock, 10s, [] {
        return !documents.empty() && documents.back().find("Zone1=\"Closed\"") != std::string::npos;
    }));
    EXPECT_LE(documents.size(), static_cast<size_t>(changes));
    for (const std::string& document : documents)
        EXPECT_NE(document.find("Zone1="), std::string::npos) << document;
}

TEST_P(SdkHostTest, ACrashIsALostLinkAndANewHostServesAfterItsDelay) {
    start_host_and_connect();
    ask_for_fault("crash ReadMonitoring");
    EXPECT_FALSE(sdk_read(SdkText::monitoring, 1).has_value());
    EXPECT_TRUE(status_seen(L"DISCONNECTED"));
    EXPECT_TRUE(logged("Paradox: the SDK host ended: signal 11 (Segmentation fault)"));
    EXPECT_EQ(sdk_host_figures().ends["signal"], 1u);
    // Within the delay no host runs; after it the next connection attempt starts one.
    EXPECT_FALSE(sdk_connect_panel(1, settings(), 30).ok);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(sdk_connect_panel(1, settings(), 30).ok);
    EXPECT_TRUE(sdk_read(SdkText::monitoring, 1).has_value());
    EXPECT_EQ(sdk_host_figures().starts, 2u);
}

// Hosts are started by one thread that lasts: a host started for a thread that has ended since
// (the panel worker, at a stop) is not ended with that thread by the kernel.
TEST_P(SdkHostTest, AHostStartedForAThreadThatEndsOutlivesIt) {
    start_host_and_connect();
    ask_for_fault("crash ReadMonitoring");
    EXPECT_FALSE(sdk_read(SdkText::monitoring, 1).has_value());
    EXPECT_TRUE(status_seen(L"DISCONNECTED"));
    std::this_thread::sleep_for(150ms);
    std::thread([this] { EXPECT_TRUE(sdk_connect_panel(1, settings(), 30).ok); }).join();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sdk_read(SdkText::monitoring, 1).has_value());
    EXPECT_EQ(sdk_host_figures().ends["signal"], 1u);  // the crash alone
}

TEST_P(SdkHostTest, ACallPastItsLimitEndsTheHost) {
    start_host_and_connect();
    ask_for_fault("hang ControlArea");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sdk_control_area(1, L"<objects/>").ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(logged("Paradox: ControlArea for panel_id 1 did not return in time"));
    EXPECT_TRUE(status_seen(L"DISCONNECTED"));
    EXPECT_EQ(sdk_host_figures().ends["limit"], 1u);
}

// Two hosts, one panel each, whose last calls never return: the stop's budget is theirs together,
// so the second host's call gets what the first left of it (nothing), not a budget of its own.
TEST_P(SdkHostTest, AStopDuringCallsThatNeverReturnWaitsOnlyItsBudgetForAllHosts) {
    // The calls' own limit is far past the budget: only the stop's budget can end them.
    constexpr auto budget = 2s;
    set_sdk_host_limits({.call = 20s, .connect_extra = 0ms, .stop = budget});
    ASSERT_TRUE(start_sdk_host(host(), event_loop(), /*isolated=*/true));
    ASSERT_TRUE(sdk_connect_panel(1, settings(), 30).ok);
    // Panel 2's module refuses the link at once; its host runs all the same.
    boost::asio::io_context refusing_io;
    boost::asio::ip::tcp::acceptor refusing(refusing_io);
    refusing.open(boost::asio::ip::tcp::v4());
    refusing.bind({boost::asio::ip::make_address("127.0.0.1"), 0});  // bound, never listening
    ConnectionSettings second;
    second.host = "127.0.0.1";
    second.port = refusing.local_endpoint().port();
    second.panel_id = 2;
    EXPECT_FALSE(sdk_connect_panel(2, build_settings_document(second), 30).ok);
    const std::map<uint32_t, uint32_t> placed = sdk_host_figures().host_by_panel;
    ASSERT_TRUE(placed.count(1) == 1 && placed.count(2) == 1 && placed.at(1) != placed.at(2));
    ask_for_fault("hang DisconnectPanel");  // in both hosts: each library reads the file
    std::thread stop([] {
        std::this_thread::sleep_for(100ms);
        stop_requested = true;
        notify_sdk_host_of_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    sdk_unregister_all_callbacks();
    sdk_disconnect_panel(1);
    sdk_disconnect_panel(2);
    stop_sdk_host();
    const auto took = std::chrono::steady_clock::now() - started;
    stop.join();
    // A budget per host would take two of them, one call after the other: 4.1 s at the least.
    EXPECT_LT(took, budget * 7 / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(took, budget);
}

// Programs that play a host gone wrong, each caught by the check it is named for: a length under
// the fixed part, a length over the bound, an unknown kind, an unknown entry (printf's escapes).
TEST_P(SdkHostTest, AHostThatSendsNoMessageIsEnded) {
    std::string zeros;
    for (int byte = 0; byte < 16; ++byte) zeros += "\\000";
    const std::pair<std::string, const char*> plays[] = {
        {"\\010\\000\\000\\000", "a message of 8 bytes, too short to be one"},
        {"\\000\\000\\100\\006", "a message of 104857600 bytes, over the bound of 16777216 bytes"},
        {"\\024\\000\\000\\000\\011\\001\\000\\000" + zeros,
         "a message of an unknown kind or entry"},
        {"\\024\\000\\000\\000\\001\\143\\000\\000" + zeros,
         "a message of an unknown kind or entry"}};
    for (const auto& [bytes, fault] : plays) {
        SCOPED_TRACE(fault);
        const std::filesystem::path script = sandbox_.path() / "bad-host";
        std::ofstream(script) << "#!/bin/sh\nprintf '" << bytes << "' >&3\nexec sleep 30\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(start_sdk_host(script, event_loop()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        stop_sdk_host();
        std::filesystem::remove(script);
        EXPECT_TRUE(logged(std::string("after a message that could not be read: ") + fault));
    }
}

// A host played by a script: it greets as a host with every entry point would, then does what
// `then` says (Python, with `send(kind, entry, id, panel, text)` and `os` at hand).
std::filesystem::path fake_host(const std::filesystem::path& folder, const std::string& then) {
    const std::filesystem::path script = folder / "fake-host";
    std::ofstream(script)
        << "#!/usr/bin/python3\n"
           "import os, struct, sys, time\n"
           "def send(kind, entry, id=0, panel=0, text=None, number=0):\n"
           "    body = struct.pack('<BBBBIIIi', kind, entry, text is not None, 0, id, 0, panel,"
           " number) + (text or b'')\n"
           "    os.write(3, struct.pack('<I', len(body)) + body)\n"
           "send(1, 1, text=b'/fake/libParadoxAPI.so', number=0x1FFF)\n"
        << then << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

TEST_P(SdkHostTest, AHostThatAnswersNoCallOrFloodsEventsIsEnded) {
    // A connection-status event holds the callbacks (its DisconnectPanel is never answered), and
    // the state changes behind it queue up. The service's first call (registering its callbacks)
    // is read before: the callback is there by then, so that it holds the events rather than
    // letting them pass while nobody has registered one.
    const std::string flood =
        "os.read(3, 65536)\n"
        "send(4, 1, id=1, panel=1, text='DISCONNECTED'.encode('utf-16-le'))\n"
        "os.write(3, b''.join(struct.pack('<IBBBBIIIi', 20, 4, 2, 0, 0, 0, 0, 1, 0)"
        " for _ in range(2000)))\ntime.sleep(30)";
    // A script's start may take a while on a busy machine, and only the flood may end the host
    // whose callback holds the events, however slowly a sanitized build takes them in.
    const SdkHostLimits per_host{.call = 30s, .queued_events = 1000};
    // Past the bound over all hosts (each event counted with its overhead), not its own.
    const SdkHostLimits over_all{
        .call = 30s, .queued_events = 100000, .all_queued_event_bytes = 1000 * 64};
    const std::tuple<std::string, std::string, SdkHostLimits> plays[] = {
        {"send(3, 4, id=12345, text=b'x' * 1000)\ntime.sleep(30)", "an answer to no call under way",
         per_host},
        {flood, "more events than the service holds", per_host},
        {flood, "more events than the service holds for all SDK hosts", over_all}};
    for (const auto& [then, fault, limits] : plays) {
        SCOPED_TRACE(fault);
        set_sdk_host_limits(limits);
        ASSERT_TRUE(start_sdk_host(fake_host(sandbox_.path(), then), event_loop()));
        sdk_register_callbacks(on_status, on_monitoring);
        const auto started = std::chrono::steady_clock::now();
        while (!logged("after a message that could not be read: " + fault) &&
               std::chrono::steady_clock::now() - started < 30s) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(logged("after a message that could not be read: " + fault));
        EXPECT_EQ(sdk_host_figures().ends["malformed"], 1u);
        stop_sdk_host();
    }
}

// A host that takes nothing more from its channel holds a call no longer than the call's limit.
// Without the limit the write would wait for the script's end, 30 s on.
TEST_P(SdkHostTest, AWriteToAFrozenHostEndsAtTheCallsLimit) {
    set_sdk_host_limits({.call = 2s});
    ASSERT_TRUE(start_sdk_host(fake_host(sandbox_.path(), "time.sleep(30)"), event_loop()));
    const std::wstring document(1u << 19, L'x');  // far more than the channel holds
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sdk_control_area(1, document).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The call was never whole on the channel: the log does not say it was made.
    EXPECT_TRUE(
        logged("Paradox: the SDK host did not take ControlArea for panel_id 1 in time; it "
               "is ended"));
    EXPECT_FALSE(logged("did not return in time"));
}

// A stop that came before the host was there to be told ends the wait for its greeting at once.
TEST_P(SdkHostTest, AStopBeforeTheGreetingEndsTheWaitForIt) {
    set_sdk_host_limits({.call = 20s});
    const std::filesystem::path script = sandbox_.path() / "silent-host";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    stop_requested = true;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(start_sdk_host(script, event_loop()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A host killed for a message it must not send is a lost link, and the call it ended says so:
// the panel's pace is not to blame.
TEST_P(SdkHostTest, ACallEndedWithItsHostSaysSo) {
    set_sdk_host_limits({.call = 5s});
    ASSERT_TRUE(start_sdk_host(
        fake_host(sandbox_.path(),
                  "os.read(3, 65536)\nos.write(3, struct.pack('<I', 100 << 20))\ntime.sleep(30)"),
        event_loop()));
    EXPECT_FALSE(sdk_read(SdkText::monitoring, 1).has_value());
    EXPECT_TRUE(sdk_host_ended_during_last_call());
    EXPECT_FALSE(logged("did not return in time"));
}

// After a restart without the library (mid-upgrade, say), the host is ended and the log says
// why; it is neither counted as a fault nor asked to call what it does not hold.
TEST_P(SdkHostTest, ARestartedHostWithoutTheLibraryIsEndedAndSaysSo) {
    start_host_and_connect();
    std::filesystem::remove(sandbox_.path() / "libParadoxAPI.so");
    ask_for_fault("crash ReadMonitoring");
    EXPECT_FALSE(sdk_read(SdkText::monitoring, 1).has_value());
    EXPECT_TRUE(status_seen(L"DISCONNECTED"));
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(sdk_connect_panel(1, settings(), 30).ok);
    EXPECT_TRUE(logged("Paradox: the SDK host found no panel library"));
    std::this_thread::sleep_for(500ms);
    const SdkHostFigures figures = sdk_host_figures();
    EXPECT_EQ(figures.ends.at("signal"), 1u);
    EXPECT_EQ(figures.ends.size(), 1u);
}

// True once `holds` does, within a few seconds: a host's end is told on a thread of its own.
template <typename Condition>
bool soon(Condition holds) {
    const auto started = std::chrono::steady_clock::now();
    while (!holds()) {
        if (std::chrono::steady_clock::now() - started > 5s) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A host that answers each call as it comes: every read with "P/N", its panel P and the number N
// of calls that reached it in the same read of its channel, every other call with 0. Before it
// answers the read for panel `stop_at` it does what `there` says (Python).
std::filesystem::path answering_host(const std::filesystem::path& folder, int stop_at,
                                     const std::string& there) {
    return fake_host(folder,
                     "buffer = b''\n"
                     "while True:\n"
                     "    chunk = os.read(3, 65536)\n"
                     "    if not chunk: sys.exit(0)\n"
                     "    buffer += chunk\n"
                     "    calls = []\n"
                     "    while len(buffer) >= 4 and len(buffer) >= 4 + struct.unpack('<I', "
                     "buffer[:4])[0]:\n"
                     "        size = struct.unpack('<I', buffer[:4])[0]\n"
                     "        calls.append(struct.unpack('<BBBBIIIi', buffer[4:24]))\n"
                     "        buffer = buffer[4 + size:]\n"
                     "    for kind, entry, _, _, id, _, panel, _ in calls:\n"
                     "        if entry != 9:\n"
                     "            send(3, entry, id=id)\n"
                     "            continue\n"
                     "        if panel == " +
                         std::to_string(stop_at) + ":\n            " + there +
                         "\n"
                         "        text = '%d/%d' % (panel, len(calls))\n"
                         "        send(3, entry, id=id, text=text.encode('utf-16-le'))\n");
}

// Reads sent ahead cross to the host together and each is taken by its own read; a read not
// sent ahead, or made stale by another call for its panel, is made afresh.
TEST_P(SdkHostTest, ReadsSentAheadCrossTogetherAndEachIsTakenByItsRead) {
    set_sdk_host_limits({.call = 10s});
    ASSERT_TRUE(start_sdk_host(answering_host(sandbox_.path(), 0, "pass"), event_loop()));
    sdk_read_monitoring_ahead({1, 2, 3});
    EXPECT_EQ(sdk_read(SdkText::monitoring, 1), L"1/3");
    EXPECT_TRUE(sdk_own_time_of_last_read().has_value());
    EXPECT_EQ(sdk_read(SdkText::monitoring, 2), L"2/3");
    EXPECT_EQ(sdk_read(SdkText::monitoring, 3), L"3/3");
    EXPECT_EQ(sdk_read(SdkText::monitoring, 1), L"1/1");
    EXPECT_FALSE(sdk_own_time_of_last_read().has_value());

    sdk_read_monitoring_ahead({1, 2});
    EXPECT_TRUE(sdk_control_area(2, L"<objects/>").ok);
    // The control may reach the host in the same read as the reads before it.
    const std::optional<std::wstring> first = sdk_read(SdkText::monitoring, 1);
    EXPECT_TRUE(first == L"1/2" || first == L"1/3") << util::utf8_from_wide(first.value_or(L"-"));
    EXPECT_EQ(sdk_read(SdkText::monitoring, 2), L"2/1");
    sdk_read_monitoring_ahead({3});
    sdk_drop_reads_ahead();
    // The dropped read's answer is let go, never taken for an answer to no call.
    const std::optional<std::wstring> after_drop = sdk_read(SdkText::monitoring, 3);
    EXPECT_TRUE(after_drop == L"3/1" || after_drop == L"3/2");
    EXPECT_EQ(sdk_host_figures().starts, 1u);
}

// The host carries reads sent ahead out one after another: the one that hangs is the one past its
// limit, timed from the answer before it, and the reads answered before it keep their answers.
TEST_P(SdkHostTest, AReadAheadThatHangsIsTheOneNamed) {
    set_sdk_host_limits({.call = 1s});
    ASSERT_TRUE(start_sdk_host(answering_host(sandbox_.path(), 2, "time.sleep(30)"), event_loop()));
    sdk_read_monitoring_ahead({1, 2, 3});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sdk_read(SdkText::monitoring, 1), L"1/3");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(logged("Paradox: ReadMonitoring for panel_id 2 did not return in time"));
    EXPECT_FALSE(sdk_read(SdkText::monitoring, 2).has_value());
    EXPECT_FALSE(sdk_read(SdkText::monitoring, 3).has_value());
    EXPECT_TRUE(sdk_host_ended_during_last_call());
    EXPECT_TRUE(soon([] { return sdk_host_figures().ends["limit"] == 1; }));
}

// A crash while reads sent ahead are under way names the panel whose read the host was carrying
// out, not the first of them: named twice, it is set apart. A read answered before the crash keeps
// its answer.
TEST_P(SdkHostTest, ACrashDuringReadsAheadNamesThePanelUnderWay) {
    set_sdk_host_limits({.call = 10s, .first_restart = 100ms, .longest_restart = 400ms});
    ASSERT_TRUE(start_sdk_host(answering_host(sandbox_.path(), 2, "os._exit(3)"), event_loop()));
    for (int fault = 1; fault <= 2; ++fault) {
        SCOPED_TRACE(fault);
        if (fault == 2) {
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(sdk_connect_panel(1, settings(), 30).ok);
        }
        sdk_read_monitoring_ahead({1, 2, 3});
        // The read the host answered before it ended keeps its answer, however late it is taken.
        EXPECT_TRUE(soon([&] { return sdk_host_figures().ends["exit"] == unsigned(fault); }));
        EXPECT_EQ(sdk_read(SdkText::monitoring, 1), L"1/3");
        EXPECT_FALSE(sdk_read(SdkText::monitoring, 2).has_value());
        EXPECT_TRUE(sdk_host_ended_during_last_call());
    }
    EXPECT_TRUE(soon([] { return sdk_host_figures().set_apart.count(2) == 1; }));
    EXPECT_EQ(sdk_host_figures().set_apart.count(1), 0u);
}

// The host holds the answers of a lot until its last; a read that hangs or crashes after the
// first still lets the first's answer reach the service, and is the one named.
TEST_P(SdkHostTest, AnswersHeldForALotReachTheServiceWhenALaterReadFaults) {
    for (const std::string fault : {"panel-hang", "panel-crash"}) {
        SCOPED_TRACE(fault);
        start_host_and_connect();
        ask_for_fault(fault + " ReadMonitoring 2");
        sdk_read_monitoring_ahead({1, 2});
        const std::optional<std::wstring> first = sdk_read(SdkText::monitoring, 1);
        ASSERT_TRUE(first.has_value());
        EXPECT_NE(first->find(L"Zone1="), std::wstring::npos);
        EXPECT_FALSE(sdk_read(SdkText::monitoring, 2).has_value());
        EXPECT_TRUE(sdk_host_ended_during_last_call());
        if (fault == "panel-hang") {
            EXPECT_TRUE(logged("Paradox: ReadMonitoring for panel_id 2 did not return in time"));
        } else {
            EXPECT_TRUE(soon([&] {
                return logged("Paradox: the SDK host ended: signal 11 (Segmentation fault)");
            }));
        }
        std::filesystem::remove(fault_file());
        stop_sdk_host();
    }
}

// Starts the host program with `channel` as its channel (descriptor 3), as the service does.
pid_t spawn_host_on(const std::filesystem::path& program, int channel) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel, 3);
    const std::string path = program.string();
    const std::string parent = std::to_string(::getpid());
    const char* arguments[] = {path.c_str(), "--channel", "3", "--parent", parent.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(arguments),
                      environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The messages of the host's next write, which a channel of records keeps apart from the others;
// none when nothing came within 10 s.
std::vector<sdk_channel::Message> next_write(int channel) {
    pollfd readable{channel, POLLIN, 0};
    if (::poll(&readable, 1, 10000) <= 0) return {};
    std::vector<uint8_t> record(1 << 20);
    const ssize_t count = ::recv(channel, record.data(), record.size(), 0);
    if (count <= 0) return {};
    sdk_channel::Decoder decoder;  // a write holds whole messages only
    decoder.feed(record.data(), static_cast<std::size_t>(count));
    std::vector<sdk_channel::Message> messages;
    while (std::optional<sdk_channel::Message> message = decoder.next())
        messages.push_back(std::move(*message));
    EXPECT_FALSE(decoder.malformed());
    return messages;
}

// The host holds the answers of a lot of calls that crossed in one write and sends them together,
// so that the service wakes once for the lot: the host's writes, each a record of a channel that
// keeps them apart, are far fewer than its answers. (A call that takes longer than the outbox's
// guard time sends those held before it: a write more.)
TEST_P(SdkHostTest, TheAnswersOfALotLeaveTheHostTogether) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t pid = spawn_host_on(host(), ends[1]);
    ::close(ends[1]);
    ASSERT_GT(pid, 0);
    const std::vector<sdk_channel::Message> hello = next_write(ends[0]);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello.front().kind, sdk_channel::Kind::hello);
    constexpr uint32_t lot = 50;
    std::vector<uint8_t> calls;
    for (uint32_t id = 1; id <= lot; ++id) {
        // Panel 1 is not linked: each read is answered at once, with its failure.
        const std::vector<uint8_t> call = sdk_channel::encode(sdk_channel::make_message(
            sdk_channel::Kind::call, sdk_channel::Entry::read_monitoring, id, 1));
        calls.insert(calls.end(), call.begin(), call.end());
    }
    ASSERT_EQ(::send(ends[0], calls.data(), calls.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(calls.size()));
    std::vector<uint32_t> answered;
    std::size_t writes = 0;
    while (answered.size() < lot && writes < lot) {
        const std::vector<sdk_channel::Message> write = next_write(ends[0]);
        if (write.empty()) break;
        ++writes;
        for (const sdk_channel::Message& message : write) answered.push_back(message.id);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ends[0]);
    std::vector<uint32_t> in_order(lot);
    std::iota(in_order.begin(), in_order.end(), 1u);
    EXPECT_EQ(answered, in_order);
    EXPECT_LT(writes, lot / 2) << "the host wrote its answers one by one";
}

INSTANTIATE_TEST_SUITE_P(ChannelRead, SdkHostTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& read) {
                             return read.param ? "ByTheEventLoop" : "ByAThread";
                         });

}  // namespace
}  // namespace paradox
