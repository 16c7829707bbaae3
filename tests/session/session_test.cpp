// Panel worker against a fake panel SDK: retries, commands, reconnection, troubles, slow panels,
// the trees servers end with, and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/log/log_summary.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/panel/session.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/server/control_queue.hpp"
#include "paradox/server/listener.hpp"
#include "sdk_api/sdk_text.hpp"
#include "tools/client/records.hpp"
#include "tools/client/session.hpp"

using namespace paradox;
using namespace std::chrono_literals;

namespace {

// The worker's clock stands still until a test, or a fake call that takes time, moves it on. It
// starts on a whole hour, so that the quiet panels' poll grid falls on whole seconds from there.
using WorkerClock = std::chrono::steady_clock;
std::atomic<WorkerClock::rep> worker_ticks{0};

WorkerClock::time_point worker_time() {
    return WorkerClock::time_point(WorkerClock::duration(worker_ticks.load()));
}

void move_worker_time(WorkerClock::duration passed) {
    worker_ticks += passed.count();
}
using WorkerTime = WorkerClock::time_point;

// What the fake SDK was asked, per panel id, and how it behaves for that panel.
struct FakePanel {
    bool reachable = true;
    bool troubles = false;
    bool link_up = false;            // a connect opened a link that no disconnect has closed
    bool flapping = false;           // the link is lost while the panel is being read
    bool bad_zones = false;          // the zone list holds a number out of range
    bool lose_on_connect = false;    // the next link is reported lost before its connect returns
    int silent_ms = 0;               // a connect waits this long for nothing, then fails
    bool event_during_read = false;  // the next state read is overtaken by a newer event
    bool reads_fail = false;         // state reads fail, the link staying up
    int read_delay_ms = 0;           // state reads answer this late, on the worker's clock
    int control_ms = 0;              // control calls take this long, on the worker's clock
    int stream_left = 0;             // control calls that queue one more command for the panel
    std::vector<WorkerTime> connect_times;         // on the worker's clock
    std::optional<WorkerTime> first_trouble_read;  // the first read that found a trouble
    int connects = 0;
    int connects_after_stop = 0;
    int monitoring_reads = 0;
    int disconnects = 0;
    int controls = 0;
};
std::mutex fake_mutex;
std::condition_variable fake_signal;
std::map<uint32_t, FakePanel> fake_panels;
std::atomic<int> unregister_calls{0};
sdk_text::SdkString held_text;  // texts handed out live until the next call, as the SDK keeps them
bool hold_disconnects = false;  // the callback's disconnect waits until this is cleared
int disconnects_held = 0;
bool hold_controls = false;    // a control call waits until this is cleared
bool hold_zone_reads = false;  // a zone list read waits until this is cleared
int zone_reads_held = 0;
std::vector<uint32_t> control_order;  // panel ids of the control calls, in order
int controls_started = 0;
int connects_seen = 0;  // every panel's connects, in order
std::vector<int> connects_seen_at_control;

FakePanel& fake(uint32_t id) {
    return fake_panels[id];
}

// The SDK's own text units (char16_t, or wchar_t on Windows) of a UTF-16 literal.
sdk_text::SdkString sdk(std::u16string_view text) {
    return sdk_text::SdkString(text.begin(), text.end());
}

int32_t hand_out(std::u16string_view text, sdk_char** out) {
    held_text = sdk(text);
    *out = held_text.data();
    return 0;
}

const char16_t* areas_document =
    uR"(<objects><object><published><method name="AreaNo">1</method><method name="AreaLabel">Hall</method></published></object></objects>)";
const char16_t* zones_document =
    uR"(<objects><object><published><method name="ZoneNo">1</method><method name="ZoneLabel">Door</method><method name="ZonePartition">0</method></published></object></objects>)";
const char16_t* bad_zones_document =
    uR"(<objects><object><published><method name="ZoneNo">99999999999</method><method name="ZoneLabel">Door</method></published></object></objects>)";
const char16_t* pgms_document =
    uR"(<objects><object><published><method name="PGMNo">1</method><method name="PGMSerialNo">A1</method></published></object></objects>)";
const char16_t* quiet_monitoring = uR"(<PanelInfo><Areas Area1="Ready"/></PanelInfo>)";
const char16_t* troubled_monitoring =
    uR"(<PanelInfo><Areas Area1="Ready"/><PanelTrouble T1="AC failure"/></PanelInfo>)";

int32_t PARADOX_API_CALL fake_connect(uint32_t id, sdk_char*, int32_t) {
    int silent_ms = 0;
    {
        std::lock_guard lock(fake_mutex);
        ++fake(id).connects;
        fake(id).connect_times.push_back(worker_time());
        ++connects_seen;
        if (stop_requested) ++fake(id).connects_after_stop;
        silent_ms = fake(id).silent_ms;
    }
    if (silent_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(silent_ms));
        return -5;
    }
    bool lose = false;
    {
        std::lock_guard lock(fake_mutex);
        fake(id).link_up = fake(id).reachable;
        lose = std::exchange(fake(id).lose_on_connect, false);
        if (!fake(id).reachable) return -1;
    }
    if (lose) std::thread([id] { on_connection_status(id, sdk(u"DISCONNECTED").c_str()); }).join();
    return 0;
}
int32_t PARADOX_API_CALL fake_areas(uint32_t id, sdk_char** out) {
    bool flapping = false;
    {
        std::lock_guard lock(fake_mutex);
        flapping = fake(id).flapping;
    }
    // The SDK reports the lost link on a thread of its own while the panel is being read.
    if (flapping)
        std::thread([id] { on_connection_status(id, sdk(u"DISCONNECTED").c_str()); }).join();
    std::lock_guard lock(fake_mutex);
    return hand_out(areas_document, out);
}
int32_t PARADOX_API_CALL fake_zones(uint32_t id, sdk_char** out) {
    std::unique_lock lock(fake_mutex);
    if (hold_zone_reads) {
        ++zone_reads_held;
        fake_signal.wait(lock, [] { return !hold_zone_reads; });
    }
    return hand_out(fake(id).bad_zones ? bad_zones_document : zones_document, out);
}
int32_t PARADOX_API_CALL fake_pgms(uint32_t, sdk_char** out) {
    std::lock_guard lock(fake_mutex);
    return hand_out(pgms_document, out);
}
// The module's snapshot: area 1 disarmed, zone 1 open.
const char16_t* snapshot_monitoring =
    uR"(<PanelInfo><Areas Area1="Ready"/><Zones Zone1="Opened"/></PanelInfo>)";
// An event the module sent after that snapshot: area 1 armed.
const char16_t* newer_event = uR"(<PanelInfo><Areas Area1="Armed,Ready"/></PanelInfo>)";

int32_t PARADOX_API_CALL fake_monitoring(uint32_t id, sdk_char** out) {
    std::unique_lock lock(fake_mutex);
    ++fake(id).monitoring_reads;
    move_worker_time(std::chrono::milliseconds(fake(id).read_delay_ms));
    if (fake(id).reads_fail) return -5;
    if (std::exchange(fake(id).event_during_read, false)) {
        // The SDK's event thread delivers the newer event before the read returns the snapshot.
        std::thread([id] { on_monitoring_status(id, sdk(newer_event).c_str()); }).join();
        return hand_out(snapshot_monitoring, out);
    }
    if (fake(id).troubles && !fake(id).first_trouble_read)
        fake(id).first_trouble_read = worker_time();
    return hand_out(fake(id).troubles ? troubled_monitoring : quiet_monitoring, out);
}
int32_t PARADOX_API_CALL fake_control(uint32_t id, sdk_char*) {
    std::unique_lock lock(fake_mutex);
    ++controls_started;
    fake_signal.wait(lock, [] { return !hold_controls; });
    ++fake(id).controls;
    connects_seen_at_control.push_back(connects_seen);
    control_order.push_back(id);
    move_worker_time(std::chrono::milliseconds(fake(id).control_ms));
    // A server that sends the next command as soon as the panel has taken the last.
    if (fake(id).stream_left > 0) {
        --fake(id).stream_left;
        queue_command({1, 1, static_cast<int32_t>(id), true});
    }
    return 0;
}
int32_t PARADOX_API_CALL fake_unregister() {
    ++unregister_calls;
    return 0;
}
int32_t PARADOX_API_CALL fake_disconnect(uint32_t id) {
    std::unique_lock lock(fake_mutex);
    if (!stop_requested && hold_disconnects) {
        ++disconnects_held;
        fake_signal.wait(lock, [] { return !hold_disconnects; });
    }
    ++fake(id).disconnects;
    fake(id).link_up = false;
    return 0;
}

void release_held_calls() {
    {
        std::lock_guard lock(fake_mutex);
        hold_disconnects = false;
        hold_controls = false;
        hold_zone_reads = false;
    }
    fake_signal.notify_all();
}

FakePanel snapshot(uint32_t id) {
    std::lock_guard lock(fake_mutex);
    return fake(id);
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

// A panel entry as the settings file gives it.
ConnectionSettings entry_read(uint32_t id, uint16_t port) {
    ConnectionSettings entry;
    entry.host = "127.0.0.1";
    entry.port = port;
    entry.panel_id = id;
    entry.login = "9627";
    entry.password = "vintare";
    return entry;
}

// The run-time state of the entry at index in the list in force.
PanelRuntime& runtime_of(size_t index) {
    return *(*panel_entries())[index]->runtime;
}

class PanelWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        log_file_ = std::filesystem::temp_directory_path() /
                    ("session-test-" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(log_file_);
        open_log(log_file_.wstring());
        install_panel_entries({});
        clear_model();
        stop_requested = false;
        control_queue.take_all();
        worker_ticks = std::chrono::duration_cast<WorkerClock::duration>(1h).count();
        panel_clock = &worker_time;
        {
            std::lock_guard lock(fake_mutex);
            fake_panels.clear();
            hold_disconnects = false;
            disconnects_held = 0;
            hold_controls = false;
            hold_zone_reads = false;
            zone_reads_held = 0;
            control_order.clear();
            controls_started = 0;
            connects_seen = 0;
            connects_seen_at_control.clear();
        }
        unregister_calls = 0;
        panel_sdk = PanelSdk{};
        panel_sdk.ConnectPanel = fake_connect;
        panel_sdk.ReadAllAreas = fake_areas;
        panel_sdk.ReadAllZones = fake_zones;
        panel_sdk.ReadAllPGMs = fake_pgms;
        panel_sdk.ReadMonitoring = fake_monitoring;
        panel_sdk.ControlArea = fake_control;
        panel_sdk.ControlPGM = fake_control;
        panel_sdk.UnregisterAllCallback = fake_unregister;
        panel_sdk.DisconnectPanel = fake_disconnect;
    }

    void TearDown() override {
        stop();
        stop_listener();
        panel_clock = &WorkerClock::now;
        local_address.reset();
        panel_sdk = PanelSdk{};
        close_log();
        std::filesystem::remove(log_file_);
    }

    static void add_panel(uint32_t id) {
        append_panel_entry(entry_read(id, static_cast<uint16_t>(10000 + id)));
    }

    // Lets a fake panel misbehave (or behave again) while the worker runs.
    template <typename Change>
    void change_fake(uint32_t id, Change change) {
        std::lock_guard lock(fake_mutex);
        change(fake(id));
    }

    // Quick paces, so that backing off shows within a second or two.
    void quick_timing() {
        timing_ = {.trouble_poll = 100ms, .slow_answer = 50ms, .longest_slow_poll = 400ms};
    }

    // A worker of its own for each test: nothing it keeps of the panels is left from another.
    void start() { worker_ = std::thread(panel_worker, timing_); }

    // Moves the worker's clock on and wakes the worker, without waiting for it.
    static void move_clock(WorkerClock::duration passed) {
        move_worker_time(passed);
        wake_panel_worker();
    }

    // Moves the worker's clock on and waits until the worker has made a pass that began after the
    // move and sleeps again: all that falls due by the new time is done.
    static void pass_time(WorkerClock::duration passed) {
        const uint64_t passes = latest_worker_pass().count;
        move_clock(passed);
        const WorkerTime moved_to = worker_time();
        ASSERT_TRUE(eventually([passes, moved_to] {
            const WorkerPass pass = latest_worker_pass();
            return pass.count > passes && pass.began >= moved_to && progress.panel_worker_waiting;
        }));
    }

    // Waits until the worker has done what is due without moving its clock.
    static void settle() { pass_time(WorkerClock::duration::zero()); }

    // Moves the worker's clock a step at a time, a pass each, until the condition holds (within
    // a minute of the worker's time).
    template <typename Predicate>
    static bool pass_time_until(Predicate predicate, WorkerClock::duration step) {
        for (WorkerClock::duration passed{}; passed < 1min; passed += step) {
            if (predicate()) return true;
            pass_time(step);
        }
        return predicate();
    }

    // Queues a command and waits until the fake SDK holds its control call.
    static void hold_control_call(const ControlCommand& command) {
        {
            std::lock_guard lock(fake_mutex);
            hold_controls = true;
        }
        queue_command(command);
        ASSERT_TRUE(eventually([] {
            std::lock_guard lock(fake_mutex);
            return controls_started == 1;
        }));
    }

    void stop() {
        if (!worker_.joinable()) return;
        stop_requested = true;
        release_held_calls();
        wake_panel_worker();
        worker_.join();
    }

    std::string log() {
        std::ifstream in(log_file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    size_t count_in_log(const std::string& needle) {
        std::string text = log();
        size_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    }

    std::filesystem::path log_file_;
    SessionTiming timing_;
    std::thread worker_;
};

TEST_F(PanelWorker, OfflinePanelDoesNotHoldBackCommandsForAnother) {
    add_panel(1);
    add_panel(2);
    fake(1).reachable = false;
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(1).connected.load(); }));
    queue_command({1, 1, 2, true});
    ASSERT_TRUE(eventually([] { return snapshot(2).controls == 1; }));
    // The offline panel was tried once at start and is not due again for a second.
    EXPECT_EQ(snapshot(1).connects, 1);
    EXPECT_NE(log().find("Could not create connection to 127.0.0.1:10001\n"), std::string::npos);
}

// Ways a panel's links fail; each panel of a test fails in one of them.
struct LinkFault {
    const char* name;
    void (*apply)(FakePanel&);
};
const LinkFault link_faults[] = {
    {"offline", [](FakePanel& panel) { panel.reachable = false; }},
    {"link lost while it is read", [](FakePanel& panel) { panel.flapping = true; }},
};

TEST_F(PanelWorker, FailingPanelsAreRetriedWithGrowingDelays) {
    for (uint32_t id = 1; id <= std::size(link_faults); ++id) {
        add_panel(id);
        link_faults[id - 1].apply(fake(id));
    }
    start();
    std::vector<std::vector<int>> connects(std::size(link_faults));
    for (int half_seconds = 0; half_seconds <= 7; ++half_seconds) {
        half_seconds == 0 ? settle() : pass_time(500ms);
        for (uint32_t id = 1; id <= std::size(link_faults); ++id)
            connects[id - 1].push_back(snapshot(id).connects);
    }
    // Attempts at 0 s, 1 s and 3 s, each panel on its own delay; a fixed one-second retry, or
    // reconnecting at once, would make more.
    for (uint32_t id = 1; id <= std::size(link_faults); ++id) {
        EXPECT_EQ(connects[id - 1], (std::vector<int>{1, 1, 2, 2, 2, 2, 3, 3}))
            << link_faults[id - 1].name;
    }
}

TEST_F(PanelWorker, ReconnectedPanelIsReadAgainWithoutDuplicates) {
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([this] { return count_in_log("Send new tree\n") == 1; }));
    EXPECT_EQ(copy_objects(1).size(), 3u);
    on_connection_status(1, sdk(u"DISCONNECTED").c_str());
    EXPECT_EQ(snapshot(1).disconnects, 1);
    settle();  // the worker sees the loss: a link that lasted under 30 s is retried after 1 s
    pass_time(1s);
    EXPECT_EQ(count_in_log("Send new tree\n"), 2u);
    EXPECT_EQ(copy_objects(1).size(), 3u);
    EXPECT_EQ(snapshot(1).connects, 2);
}

TEST_F(PanelWorker, FirstStateReadDoesNotOverwriteANewerEvent) {
    add_panel(1);
    fake(1).event_during_read = true;
    start();
    ASSERT_TRUE(eventually([this] { return count_in_log("Send new tree\n") == 1; }));
    const ObjectList objects = copy_objects(1);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0].arm_state, 1) << "area 1 went back to the snapshot's disarmed state";
    EXPECT_EQ(objects[1].paradox_state, 1) << "zone 1 did not take the snapshot's open state";
    // Once the snapshot is applied, every event sets its objects again.
    on_monitoring_status(1, sdk(u"<PanelInfo><Areas Area1=\"Ready\"/></PanelInfo>").c_str());
    EXPECT_EQ(copy_objects(1)[0].arm_state, 0);
}

TEST_F(PanelWorker, OtherStatusWordsOnlyLog) {
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    on_connection_status(1, sdk(u"disconnected").c_str());
    on_connection_status(7, sdk(u"DISCONNECTED").c_str());  // no such panel: ignored without a line
    EXPECT_TRUE(runtime_of(0).connected);
    EXPECT_EQ(snapshot(1).disconnects, 0);
    EXPECT_EQ(count_in_log("STATUS disconnected\n"), 1u);
    EXPECT_EQ(count_in_log("STATUS DISCONNECTED\n"), 0u);
}

TEST_F(PanelWorker, QuietPanelsTroublesAreReadEveryTwoSeconds) {
    add_panel(1);
    start();
    // The reads that follow a connection (the first document, then the troubles already there)
    // are done before the quiet polls are counted.
    ASSERT_TRUE(eventually([] { return snapshot(1).monitoring_reads >= 2; }));
    settle();
    const int before = snapshot(1).monitoring_reads;
    std::vector<int> polls;
    for (int second = 1; second <= 4; ++second) {
        pass_time(1s);
        polls.push_back(snapshot(1).monitoring_reads - before);
    }
    // Every two seconds, on the common grid; a poll on every pass would make one each second.
    EXPECT_EQ(polls, (std::vector<int>{0, 1, 1, 2}));
}

TEST_F(PanelWorker, TroublesFoundAreNotPolledAgainSoon) {
    add_panel(1);
    fake(1).troubles = true;
    start();
    // One read after connecting, one trouble poll that finds the trouble, then none for a while.
    ASSERT_TRUE(eventually([] { return snapshot(1).monitoring_reads >= 2; }));
    settle();
    EXPECT_EQ(snapshot(1).monitoring_reads, 2);
    // Five polls' worth of the worker's time, within the minutes the troubles found stand for.
    for (int poll = 0; poll < 5; ++poll) pass_time(2s);
    EXPECT_EQ(snapshot(1).monitoring_reads, 2);
}

TEST_F(PanelWorker, StopUnregistersAndDisconnectsEveryEntry) {
    add_panel(1);
    add_panel(2);
    fake(2).reachable = false;
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    stop();
    EXPECT_EQ(unregister_calls.load(), 1);
    EXPECT_EQ(snapshot(1).disconnects, 1);
    EXPECT_EQ(snapshot(2).disconnects, 1);  // never connected, still disconnected
}

TEST_F(PanelWorker, LinkLostWhileItIsReportedIsNotLostForGood) {
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    {
        std::lock_guard lock(fake_mutex);
        hold_disconnects = true;
    }
    std::thread callback([] { on_connection_status(1, sdk(u"DISCONNECTED").c_str()); });
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(fake_mutex);
        return disconnects_held == 1;
    }));
    // While the callback's disconnect is under way, the worker must not open a new link, however
    // long past a retry delay it goes on.
    pass_time(1s);
    pass_time(1s);
    const int connects_while_held = snapshot(1).connects;
    release_held_calls();
    callback.join();
    settle();
    pass_time(1s);
    EXPECT_EQ(connects_while_held, 1);
    EXPECT_EQ(snapshot(1).connects, 2);
    EXPECT_TRUE(runtime_of(0).connected);
    EXPECT_TRUE(snapshot(1).link_up);  // connected means a live link
}

TEST_F(PanelWorker, LinkLostBeforeItsConnectReturnsIsConnectedAgain) {
    add_panel(1);
    fake(1).lose_on_connect = true;
    start();
    settle();
    EXPECT_EQ(snapshot(1).connects, 1);
    EXPECT_FALSE(runtime_of(0).connected);
    pass_time(1s);
    EXPECT_EQ(snapshot(1).connects, 2);
    EXPECT_TRUE(runtime_of(0).connected);
    EXPECT_TRUE(snapshot(1).link_up);
}

TEST_F(PanelWorker, PanelThatFailsWhileReadIsDisconnectedAndRetriedAfterItsDelay) {
    add_panel(1);
    fake(1).bad_zones = true;
    start();
    // Taken down after each failed read, leaving no partial tree for a server to ask for: at 0 s,
    // and again 1 s later.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        attempt == 1 ? settle() : pass_time(1s);
        EXPECT_EQ(snapshot(1).connects, attempt);
        EXPECT_EQ(snapshot(1).disconnects, attempt);
        EXPECT_FALSE(runtime_of(0).connected);
        EXPECT_TRUE(copy_objects(1).empty());
    }
    EXPECT_EQ(count_in_log("Send new tree\n"), 0u);
    change_fake(1, [](FakePanel& panel) { panel.bad_zones = false; });
    pass_time(1s);
    EXPECT_EQ(snapshot(1).connects, 2);  // the next attempt is 2 s after the last
    pass_time(1s);
    EXPECT_EQ(count_in_log("Send new tree\n"), 1u);
    EXPECT_TRUE(runtime_of(0).connected);
    EXPECT_EQ(copy_objects(1).size(), 3u);
    EXPECT_EQ(snapshot(1).connects, 3);
}

TEST_F(PanelWorker, CommandsForALostPanelOrSentLongAgoAreDroppedNotRunLate) {
    add_panel(1);
    add_panel(2);
    fake(2).reachable = false;
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    for (int i = 0; i < 5; ++i) queue_command({1, 1, 2, true});
    control_queue.push({1, 1, 1, true}, worker_time() - 11s);
    queue_command({1, 2, 1, true});
    ASSERT_TRUE(eventually([] { return snapshot(1).controls == 1; }));
    change_fake(2, [](FakePanel& panel) { panel.reachable = true; });
    pass_time(1s);
    ASSERT_TRUE(runtime_of(1).connected);
    EXPECT_EQ(snapshot(2).controls, 0);
    EXPECT_EQ(snapshot(1).controls, 1);
    EXPECT_EQ(count_in_log("Paradox: 1 command(s) for panel 1 dropped: waited too long\n"), 1u);
    EXPECT_GE(count_in_log(" for panel 2 dropped: panel not connected\n"), 1u);
}

TEST_F(PanelWorker, QueueHoldsABoundedNumberOfCommandsPerPanel) {
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    hold_control_call({1, 1, 1, true});
    std::atomic<bool> sent{false};
    std::thread sender([&sent] {
        for (int i = 0; i < 1000; ++i) queue_command({1, 1, 1, true});
        sent = true;
    });
    // Appending never waits for the panel, even while one of its commands is stuck in the SDK.
    EXPECT_TRUE(eventually([&sent] { return sent.load(); }, 2000ms));
    release_held_calls();
    sender.join();
    ASSERT_TRUE(eventually([] { return snapshot(1).controls >= 1 + int(commands_per_panel); }));
    settle();
    EXPECT_EQ(snapshot(1).controls, 1 + int(commands_per_panel));
    EXPECT_GE(count_in_log(" for panel 1 dropped: too many waiting\n"), 1u);
}

TEST_F(PanelWorker, SilentPanelsHoldACommandAndTheStopAtMostOneAttempt) {
    add_panel(1);
    for (uint32_t id : {2u, 3u, 4u}) {
        add_panel(id);
        fake(id).silent_ms = 300;
    }
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    for (int i = 0; i < 3; ++i) {
        // Past the longest retry delay, every silent panel is due again.
        if (i > 0) move_clock(30s);
        int before = 0;
        {
            std::lock_guard lock(fake_mutex);
            before = connects_seen;
        }
        queue_command({1, 1, 1, true});
        ASSERT_TRUE(eventually([i] { return snapshot(1).controls == i + 1; }));
        std::lock_guard lock(fake_mutex);
        EXPECT_LE(connects_seen_at_control.back() - before, 1) << "command " << i;
    }
    settle();  // no attempt under way: the next one begins after the clock moves
    const int attempts = snapshot(2).connects;
    move_clock(30s);
    ASSERT_TRUE(eventually([attempts] { return snapshot(2).connects > attempts; }));
    stop();
    for (uint32_t id : {2u, 3u, 4u}) EXPECT_EQ(snapshot(id).connects_after_stop, 0) << id;
}

}  // namespace

namespace {

TEST_F(PanelWorker, SlowPanelsReadsAreSpacedOutUntilItAnswersAgain) {
    quick_timing();
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    struct Fault {
        const char* name;
        bool reads_fail;
        int read_delay_ms;
    };
    for (const Fault fault :
         {Fault{"reads fail", true, 0}, Fault{"reads answer late", false, 80}}) {
        change_fake(1, [&](FakePanel& panel) {
            panel.reads_fail = fault.reads_fail;
            panel.read_delay_ms = fault.read_delay_ms;
        });
        ASSERT_TRUE(pass_time_until([] { return runtime_of(0).slow.load(); }, 100ms)) << fault.name;
        const int before = snapshot(1).monitoring_reads;
        for (int step = 0; step < 15; ++step) pass_time(100ms);
        // Spaced 200 ms, then 400 ms: four reads, where the quiet pace makes fifteen.
        EXPECT_EQ(snapshot(1).monitoring_reads - before, 4) << fault.name;
        EXPECT_TRUE(runtime_of(0).connected) << fault.name;
        change_fake(1, [](FakePanel& panel) {
            panel.reads_fail = false;
            panel.read_delay_ms = 0;
        });
        ASSERT_TRUE(pass_time_until([] { return !runtime_of(0).slow.load(); }, 100ms))
            << fault.name;
    }
    EXPECT_EQ(count_in_log("Paradox: panel_id 1 does not answer in time"), 2u);
    EXPECT_EQ(count_in_log("Paradox: panel_id 1 answers again\n"), 2u);
}

TEST_F(PanelWorker, CommandsForAnsweringPanelsRunAheadOfASlowPanels) {
    quick_timing();
    add_panel(1);
    add_panel(2);
    start();
    ASSERT_TRUE(eventually(
        [] { return runtime_of(0).connected.load() && runtime_of(1).connected.load(); }));
    change_fake(1, [](FakePanel& panel) { panel.reads_fail = true; });
    ASSERT_TRUE(pass_time_until([] { return runtime_of(0).slow.load(); }, 100ms));
    hold_control_call({1, 1, 2, true});
    queue_command({1, 1, 1, true});  // the slow panel's, queued first
    queue_command({1, 2, 2, true});
    release_held_calls();
    ASSERT_TRUE(eventually([] { return snapshot(1).controls == 1 && snapshot(2).controls == 2; }));
    std::lock_guard lock(fake_mutex);
    EXPECT_EQ(control_order, (std::vector<uint32_t>{2, 2, 1}));
}

// The listener on a loopback port that was free a moment ago (tried again should it be taken).
void start_loopback_listener() {
    local_address = "127.0.0.1";
    for (int attempt = 0;; ++attempt) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        local_port = probe.local_endpoint().port();
        probe.close();
        try {
            return start_listener();
        } catch (const boost::system::system_error&) {
            if (attempt == 5) throw;
        }
    }
}

// Record counts of the tree frames a server receives until a frame with the command given.
std::vector<size_t> trees_until(client::Session& server, client::Command last) {
    std::vector<size_t> trees;
    const auto deadline = client::Clock::now() + 10s;
    while (auto frame = server.receive(deadline)) {
        if (frame->command == client::object_tree)
            trees.push_back(client::decode_records(frame->payload).size());
        if (frame->command == last) return trees;
    }
    ADD_FAILURE() << "no frame with command " << int(last) << " in time";
    return trees;
}

TEST_F(PanelWorker, ServerThatAskedDuringTheReadEndsWithTheWholeTreeOnce) {
    add_panel(1);
    start_loopback_listener();
    {
        std::lock_guard lock(fake_mutex);
        hold_zone_reads = true;
    }
    start();
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(fake_mutex);
        return zone_reads_held == 1;
    }));
    client::Session early;
    early.connect("127.0.0.1", local_port, client::Clock::now() + 10s);
    early.login(1, "9627", "vintare", client::Clock::now() + 10s);
    early.send(client::build_frame(client::tree_request, ""));
    // Only the area is read so far; the server gets it at once.
    auto partial = early.receive(client::Clock::now() + 10s);
    ASSERT_TRUE(partial && partial->command == client::object_tree);
    EXPECT_EQ(client::decode_records(partial->payload).size(), 1u);
    release_held_calls();
    // The whole tree follows when the read ends, and no other tree after it.
    EXPECT_EQ(trees_until(early, client::object_tree), (std::vector<size_t>{3}));
    ASSERT_TRUE(eventually([this] { return count_in_log("Send new tree\n") == 1; }));
    on_monitoring_status(1, sdk(u"<PanelInfo><Zones Zone1=\"Opened\"/></PanelInfo>").c_str());
    EXPECT_EQ(trees_until(early, client::state_update), (std::vector<size_t>{}));
}

}  // namespace

namespace {

bool all_connected() {
    for (const PanelEntry& entry : *panel_entries())
        if (!entry->runtime->connected) return false;
    return true;
}

// A server that sends commands as fast as the panel takes them (each control call half a second)
// for 150 s of the worker's time: the lost panel is still reconnected, and the trouble still
// read, on their usual schedules.
TEST_F(PanelWorker, AStreamOfCommandsHoldsBackNoReconnectionAndNoTroublePoll) {
    for (uint32_t id : {1u, 2u, 3u}) add_panel(id);
    start();
    ASSERT_TRUE(eventually(all_connected));
    settle();
    change_fake(2, [](FakePanel& panel) {
        panel.control_ms = 500;
        panel.stream_left = 300;
    });
    const WorkerTime lost_at = worker_time();
    on_connection_status(1, sdk(u"DISCONNECTED").c_str());
    change_fake(3, [](FakePanel& panel) { panel.troubles = true; });
    queue_command({1, 1, 2, true});
    ASSERT_TRUE(eventually([] { return snapshot(2).controls == 301; }, 30000ms));
    settle();
    // A link that lasted under 30 s is retried after 1 s; troubles are read every 2 s.
    const FakePanel lost = snapshot(1);
    ASSERT_EQ(lost.connect_times.size(), 2u);
    EXPECT_LE(lost.connect_times[1] - lost_at, 1s + 2s);
    const FakePanel troubled = snapshot(3);
    ASSERT_TRUE(troubled.first_trouble_read.has_value());
    EXPECT_LE(*troubled.first_trouble_read - lost_at, 2s + 2s);
    EXPECT_TRUE(all_connected());
    EXPECT_EQ(count_in_log(" dropped:"), 0u);
}

// A control call past the answer limit is counted, but moves neither the panel's pace nor the
// log: its reads alone decide whether it is slow.
TEST_F(PanelWorker, SlowCommandsAreCountedAndLeaveThePanelsPaceAlone) {
    quick_timing();
    add_panel(1);
    start();
    ASSERT_TRUE(eventually(all_connected));
    change_fake(1, [](FakePanel& panel) { panel.control_ms = 80; });
    for (int i = 0; i < 3; ++i) queue_command({1, 1, 1, true});
    ASSERT_TRUE(eventually([] { return snapshot(1).controls == 3; }));
    for (int step = 0; step < 3; ++step) pass_time(100ms);
    EXPECT_EQ(runtime_of(0).activity.commands_slow, 3u);
    EXPECT_FALSE(runtime_of(0).slow);
    EXPECT_EQ(count_in_log("does not answer in time"), 0u);
    EXPECT_EQ(count_in_log("answers again"), 0u);
}

// One server's commands dropped second after second: its lines stop at the burst of a server's
// lines, and the rest are summed up once the server's lines are let go.
TEST_F(PanelWorker, DroppedCommandLinesAreBoundedPerServer) {
    add_panel(1);
    add_panel(2);
    fake(2).reachable = false;
    start();
    ASSERT_TRUE(eventually([] { return runtime_of(0).connected.load(); }));
    auto lines = std::make_shared<ConnectionLines>("127.0.0.1:40000");
    for (int second = 0; second < 8; ++second) {
        ControlCommand command{1, 1, 2, true};
        command.lines = lines;
        queue_command(command);
        pass_time(1100ms);
    }
    lines.reset();
    pass_time(1100ms);  // a quiet second: the drops' record lets the server's lines go
    EXPECT_EQ(count_in_log("Paradox: 1 command(s) for panel 2 dropped: panel not connected\n"),
              connection_line_burst);
    EXPECT_EQ(count_in_log("3 more \"commands dropped\" lines from 127.0.0.1:40000 left out"), 1u);
}

}  // namespace

// A reload's list is taken up between two entries: an added panel is linked and read, a removed
// one unlinked and its objects dropped, a changed one relinked with its figures kept; the others
// are not touched.
TEST_F(PanelWorker, ReloadedListLinksUnlinksAndRelinksOnlyThePanelsThatChanged) {
    for (uint32_t id : {1u, 2u, 3u}) add_panel(id);
    start();
    ASSERT_TRUE(eventually([] { return all_connected(); }));
    const std::shared_ptr<PanelRuntime> kept = (*panel_entries())[2]->runtime;

    install_panel_entries(entries_from(
        {entry_read(4, 10004), entry_read(3, 20003), entry_read(1, 10001)}, *panel_entries()));
    wake_panel_worker();

    ASSERT_TRUE(eventually([] {
        return runtime_of(0).connected && runtime_of(1).connected && snapshot(3).connects == 2;
    }));
    settle();
    EXPECT_EQ(snapshot(4).connects, 1);
    EXPECT_TRUE(snapshot(4).link_up);
    EXPECT_FALSE(copy_objects(4).empty());
    EXPECT_EQ(snapshot(2).disconnects, 1);
    EXPECT_FALSE(snapshot(2).link_up);
    EXPECT_TRUE(copy_objects(2).empty());
    EXPECT_EQ(snapshot(3).disconnects, 1);
    EXPECT_EQ((*panel_entries())[1]->runtime, kept);
    EXPECT_EQ(kept->activity.link_losses, 1u);
    EXPECT_EQ(snapshot(1).connects, 1);
    EXPECT_EQ(snapshot(1).disconnects, 0);
}
