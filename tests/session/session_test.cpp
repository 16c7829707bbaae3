// Panel worker against a fake panel SDK: retries, commands, reconnection, troubles and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "paradox/config/process_state.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/panel/session.hpp"
#include "paradox/server/control_queue.hpp"

using namespace paradox;
using namespace std::chrono_literals;

namespace {

// What the fake SDK was asked, per panel id.
struct FakePanel {
    bool reachable = true;
    bool troubles = false;
    int connects = 0;
    int monitoring_reads = 0;
    int disconnects = 0;
    int controls = 0;
};
std::mutex fake_mutex;
std::map<uint32_t, FakePanel> fake_panels;
std::atomic<int> unregister_calls{0};
std::u16string held_text;  // texts handed out live until the next call, as the SDK keeps them

FakePanel& fake(uint32_t id) {
    return fake_panels[id];
}

int32_t hand_out(const std::u16string& text, sdk_char** out) {
    held_text = text;
    *out = held_text.data();
    return 0;
}

const char16_t* areas_document =
    uR"(<objects><object><published><method name="AreaNo">1</method><method name="AreaLabel">Hall</method></published></object></objects>)";
const char16_t* zones_document =
    uR"(<objects><object><published><method name="ZoneNo">1</method><method name="ZoneLabel">Door</method><method name="ZonePartition">0</method></published></object></objects>)";
const char16_t* pgms_document =
    uR"(<objects><object><published><method name="PGMNo">1</method><method name="PGMSerialNo">A1</method></published></object></objects>)";
const char16_t* quiet_monitoring = uR"(<PanelInfo><Areas Area1="Ready"/></PanelInfo>)";
const char16_t* troubled_monitoring =
    uR"(<PanelInfo><Areas Area1="Ready"/><PanelTrouble T1="AC failure"/></PanelInfo>)";

int32_t fake_connect(uint32_t id, sdk_char*, int32_t) {
    std::lock_guard lock(fake_mutex);
    ++fake(id).connects;
    return fake(id).reachable ? 0 : -1;
}
int32_t fake_areas(uint32_t, sdk_char** out) {
    std::lock_guard lock(fake_mutex);
    return hand_out(areas_document, out);
}
int32_t fake_zones(uint32_t, sdk_char** out) {
    std::lock_guard lock(fake_mutex);
    return hand_out(zones_document, out);
}
int32_t fake_pgms(uint32_t, sdk_char** out) {
    std::lock_guard lock(fake_mutex);
    return hand_out(pgms_document, out);
}
int32_t fake_monitoring(uint32_t id, sdk_char** out) {
    std::lock_guard lock(fake_mutex);
    ++fake(id).monitoring_reads;
    return hand_out(fake(id).troubles ? troubled_monitoring : quiet_monitoring, out);
}
int32_t fake_control(uint32_t id, sdk_char*) {
    std::lock_guard lock(fake_mutex);
    ++fake(id).controls;
    return 0;
}
int32_t fake_unregister() {
    ++unregister_calls;
    return 0;
}
int32_t fake_disconnect(uint32_t id) {
    std::lock_guard lock(fake_mutex);
    ++fake(id).disconnects;
    return 0;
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

class PanelWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        log_file_ = std::filesystem::temp_directory_path() /
                    ("session-test-" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(log_file_);
        open_log(log_file_.wstring());
        connection_list.clear();
        clear_model();
        reset_panel_session();
        stop_requested = false;
        {
            std::lock_guard lock(control_queue_mutex);
            control_queue.clear();
        }
        {
            std::lock_guard lock(fake_mutex);
            fake_panels.clear();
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
        panel_sdk = PanelSdk{};
        close_log();
        std::filesystem::remove(log_file_);
    }

    void add_panel(uint32_t id) {
        ConnectionSettings& entry = connection_list.emplace_back();
        entry.host = "127.0.0.1";
        entry.port = static_cast<uint16_t>(10000 + id);
        entry.panel_id = id;
        entry.login = "9627";
    }

    void start() { worker_ = std::thread(panel_worker); }

    void stop() {
        if (!worker_.joinable()) return;
        stop_requested = true;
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
    std::thread worker_;
};

TEST_F(PanelWorker, OfflinePanelDoesNotHoldBackCommandsForAnother) {
    add_panel(1);
    add_panel(2);
    fake(1).reachable = false;
    start();
    ASSERT_TRUE(eventually([] { return connection_list[1].connected.load(); }));
    queue_command({1, 1, 2, true});
    ASSERT_TRUE(eventually([] { return snapshot(2).controls == 1; }));
    // The offline panel was tried once at start and is not due again for a second.
    EXPECT_LE(snapshot(1).connects, 2);
    EXPECT_NE(log().find("Could not create connection to 127.0.0.1:10001\n"), std::string::npos);
}

TEST_F(PanelWorker, OfflinePanelIsRetriedWithGrowingDelay) {
    add_panel(1);
    fake(1).reachable = false;
    start();
    std::this_thread::sleep_for(3500ms);
    // Attempts at about 0 s, 1 s and 3 s; a fixed one-second retry would have made four or more.
    int connects = snapshot(1).connects;
    EXPECT_GE(connects, 2);
    EXPECT_LE(connects, 3);
}

TEST_F(PanelWorker, ReconnectedPanelIsReadAgainWithoutDuplicates) {
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([this] { return count_in_log("Send new tree\n") == 1; }));
    EXPECT_EQ(copy_objects(1).size(), 3u);
    on_connection_status(1, u"DISCONNECTED");
    EXPECT_EQ(snapshot(1).disconnects, 1);
    ASSERT_TRUE(eventually([this] { return count_in_log("Send new tree\n") == 2; }));
    EXPECT_EQ(copy_objects(1).size(), 3u);
    EXPECT_EQ(snapshot(1).connects, 2);
}

TEST_F(PanelWorker, OtherStatusWordsOnlyLog) {
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([] { return connection_list[0].connected.load(); }));
    on_connection_status(1, u"disconnected");
    on_connection_status(7, u"DISCONNECTED");  // no such panel: ignored without a line
    EXPECT_TRUE(connection_list[0].connected);
    EXPECT_EQ(snapshot(1).disconnects, 0);
    EXPECT_EQ(count_in_log("STATUS disconnected\n"), 1u);
    EXPECT_EQ(count_in_log("STATUS DISCONNECTED\n"), 0u);
}

TEST_F(PanelWorker, IdleWorkerPollsTroublesAtAModestRate) {
    add_panel(1);
    start();
    ASSERT_TRUE(eventually([] { return connection_list[0].connected.load(); }));
    int before = snapshot(1).monitoring_reads;
    std::this_thread::sleep_for(1000ms);
    int polls = snapshot(1).monitoring_reads - before;
    // About ten passes a second while idle; a busy loop would make thousands.
    EXPECT_GE(polls, 3);
    EXPECT_LE(polls, 20);
}

TEST_F(PanelWorker, TroublesFoundAreNotPolledAgainSoon) {
    add_panel(1);
    fake(1).troubles = true;
    start();
    // One read after connecting, one trouble poll that finds the trouble, then none for a while.
    ASSERT_TRUE(eventually([] { return snapshot(1).monitoring_reads >= 2; }));
    std::this_thread::sleep_for(100ms);
    int reads = snapshot(1).monitoring_reads;
    EXPECT_EQ(reads, 2);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(snapshot(1).monitoring_reads, reads);
}

TEST_F(PanelWorker, StopUnregistersAndDisconnectsEveryEntry) {
    add_panel(1);
    add_panel(2);
    fake(2).reachable = false;
    start();
    ASSERT_TRUE(eventually([] { return connection_list[0].connected.load(); }));
    stop();
    EXPECT_EQ(unregister_calls.load(), 1);
    EXPECT_EQ(snapshot(1).disconnects, 1);
    EXPECT_EQ(snapshot(2).disconnects, 1);  // never connected, still disconnected
}

}  // namespace
