// The queue between the servers and the panel worker: which command goes next, and the bound of
// waiting commands per panel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "paradox/server/control_queue.hpp"
#include "tests/server/server_fixture.hpp"

namespace paradox {
namespace {

using Clock = ControlQueue::Clock;

ControlCommand command_for(int32_t panel_id, int32_t number) {
    ControlCommand command;
    command.type = 1;
    command.panel_id = panel_id;
    command.number = number;
    return command;
}

// Panel 1 is slow: its commands wait behind panel 2's, and still count towards its own bound.
TEST(ControlQueueTest, ASlowPanelsCommandsWaitBehindOthersAndStayWithinTheirBound) {
    ControlQueue queue;
    const Clock::time_point now{};
    for (int32_t number = 0; number < int32_t(commands_per_panel); ++number)
        queue.push(command_for(1, number), now);
    queue.push(command_for(2, 100), now);
    queue.push(command_for(2, 101), now);
    const auto answers = [](int32_t panel_id) { return panel_id != 1; };
    EXPECT_EQ(queue.take(answers)->number, 100);
    // Panel 1's commands are held while another's run; one more for it is over the bound.
    queue.push(command_for(1, 999), now);
    EXPECT_EQ(queue.take(answers)->number, 101);
    // With no other panel's command left, the slow panel's oldest goes.
    EXPECT_EQ(queue.take(answers)->number, 0);
    const std::vector<ControlCommand> rest = queue.take_all();
    ASSERT_EQ(rest.size(), commands_per_panel - 1);
    EXPECT_EQ(rest.front().number, 1);
    EXPECT_EQ(rest.back().number, int32_t(commands_per_panel) - 1);
    EXPECT_FALSE(queue.take().has_value());
}

TEST(ControlQueueTest, WithoutAFilterCommandsLeaveInArrivalOrderAcrossPanels) {
    ControlQueue queue;
    const int32_t panels[] = {3, 1, 2, 1, 3};
    for (int32_t at = 0; at < 5; ++at) queue.push(command_for(panels[at], at), Clock::time_point{});
    std::vector<int32_t> order;
    while (auto command = queue.take()) order.push_back(command->number);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

using LoggedOutCommandsTest = server_test::ServerTest;

// A reload that logs a panel's servers out drops their waiting commands, counted under their own
// reason; the other panels' commands keep their place.
TEST_F(LoggedOutCommandsTest, WaitingCommandsOfLoggedOutPanelsAreDroppedAndCounted) {
    const int32_t panels[] = {1, 2, 1, 3, 1};
    for (int32_t at = 0; at < 5; ++at) queue_command(command_for(panels[at], at));
    drop_waiting_commands([](int32_t panel_id) { return panel_id == 1 || panel_id == 4; },
                          "logged out");
    std::vector<int32_t> left;
    while (auto command = control_queue.take()) left.push_back(command->number);
    EXPECT_EQ(left, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(wait_for_log("command(s) for panel 1 dropped: logged out\n"));
    EXPECT_EQ(log_text().find("for panel 2 dropped"), std::string::npos);
}

}  // namespace
}  // namespace paradox
