// Shared set-up of the server link tests: two panels in the settings, a fresh model and queue,
// a log file of the test's own, and helpers for loopback ports and frames.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/model/panel_model.hpp"
#include "tools/client/session.hpp"

namespace server_test {

using paradox::PanelObject;

// Panel 1 logs in as admin/1234, panel 2 as user/pass.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Everything logged since SetUp.
    std::string log_text() const;
    // Waits (up to `patience()`) until the log holds `text`, `times` times; true when it does.
    bool wait_for_log(const std::string& text, std::size_t times = 1) const;

    std::string log_path_;
};

// The listener running on a free loopback port, with servers played by client sessions.
class ListenerTest : public ServerTest {
  protected:
    void SetUp() override;

    static void start_on_free_port();
    // A server logged in for panel 1 (admin) or panel 2 (user).
    static void log_in(client::Session& session, uint32_t panel_id);
    static void connect(client::Session& session);
    // The next frame; throws when none comes in time.
    static client::Frame next(client::Session& session);
    static client::Frame request_tree(client::Session& session);
    static int32_t number_in(const client::Frame& frame);
};

// The most any test waits for one thing: ten seconds, stretched by ALVORIN_TEST_TIME_SCALE
// where the processor is emulated and runs several times slower.
std::chrono::milliseconds patience();
// That long from now.
client::Clock::time_point soon();

// A loopback port that nobody listened on a moment ago.
uint16_t free_port();

PanelObject area(int32_t number, const std::string& label);
PanelObject zone(int32_t number, const std::string& label, int32_t partition);

std::vector<uint8_t> bytes_of(const std::string& text);
std::vector<uint8_t> frame_of(uint8_t command, const std::vector<uint8_t>& payload);
std::vector<uint8_t> login_frame(uint32_t panel_id, const std::string& credential);
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace server_test

using server_test::ListenerTest;
using server_test::ServerTest;
