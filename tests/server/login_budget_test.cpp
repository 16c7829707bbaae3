// The login budgets on their own, with time passed in: refill, the ceiling, the bounded table of
// addresses, the waiting slots and the memory of known servers.
#include <gtest/gtest.h>

#include <string>

#include "paradox/server/login_budget.hpp"

namespace {

using paradox::Admission;
using paradox::LoginBudget;
using namespace std::chrono_literals;

const LoginBudget::Clock::time_point start = LoginBudget::Clock::now();

std::string address(std::size_t n) {
    return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
           std::to_string(n & 255);
}

// Comparisons granted to `from` at `now` before its budget says no (bounded).
int takes(LoginBudget& budget, const std::string& from, LoginBudget::Clock::time_point now) {
    int granted = 0;
    while (granted < 1000 && budget.take(from, now)) ++granted;
    return granted;
}

TEST(LoginBudget, AnAddressHasABurstThenRefillsAtItsRate) {
    LoginBudget budget;
    EXPECT_EQ(takes(budget, "10.0.0.1", start), 10);
    EXPECT_EQ(takes(budget, "10.0.0.1", start + 200ms), 1);
    EXPECT_EQ(takes(budget, "10.0.0.1", start + 1200ms), 5);
    // A long quiet spell fills it up to the burst, no further.
    EXPECT_EQ(takes(budget, "10.0.0.1", start + 1h), 10);
    // Another address was never touched.
    EXPECT_EQ(takes(budget, "10.0.0.2", start + 1h), 10);
}

TEST(LoginBudget, SuccessCostsNothing) {
    LoginBudget budget;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(budget.take("10.0.0.1", start));
        budget.succeeded("10.0.0.1", start);
    }
}

TEST(LoginBudget, TheCeilingHoldsOverManyAddresses) {
    LoginBudget budget;
    int granted = 0;
    for (std::size_t n = 0; n < 40; ++n) granted += takes(budget, address(n), start);
    EXPECT_EQ(granted, 50);
    granted = 0;
    for (std::size_t n = 0; n < 40; ++n) granted += takes(budget, address(n), start + 1s);
    EXPECT_EQ(granted, 50);
}

TEST(LoginBudget, KnownServersAreComparedWhileTheCeilingIsSpentForADay) {
    LoginBudget budget;
    ASSERT_TRUE(budget.take("10.9.9.9", start));
    budget.succeeded("10.9.9.9", start);
    for (std::size_t n = 0; n < 10; ++n) takes(budget, address(n), start);
    EXPECT_FALSE(budget.take("10.8.8.8", start));
    // Within its own budget only: a guesser on the server's own machine stays slow.
    EXPECT_EQ(takes(budget, "10.9.9.9", start), 10);
    EXPECT_TRUE(budget.known("10.9.9.9", start + 23h));
    EXPECT_FALSE(budget.known("10.9.9.9", start + 24h));
}

TEST(LoginBudget, KnownServersAreBoundedTheOldestForgottenFirst) {
    LoginBudget budget;
    for (std::size_t n = 0; n <= paradox::max_known_servers; ++n) {
        budget.succeeded(address(n), start + std::chrono::seconds(n));
    }
    auto later = start + 2h;
    EXPECT_FALSE(budget.known(address(0), later));
    EXPECT_TRUE(budget.known(address(1), later));
    EXPECT_TRUE(budget.known(address(paradox::max_known_servers), later));
}

TEST(LoginBudget, TheTableOfAddressesIsBoundedTheLeastRecentDroppedFirst) {
    LoginBudget budget;
    std::size_t refused = 0;
    ASSERT_TRUE(budget.refusal_line_due("10.255.0.1", start, refused));  // seen first
    ASSERT_EQ(budget.admit("10.255.0.2", start), Admission::admitted);   // holds a slot
    for (std::size_t n = 0; n < 3 * paradox::max_login_addresses; ++n) {
        budget.take(address(n), start + 1s);
    }
    EXPECT_EQ(budget.addresses(), paradox::max_login_addresses);
    // The first address was dropped: met again, it is new, and its line is due within the minute.
    EXPECT_TRUE(budget.refusal_line_due("10.255.0.1", start + 2s, refused));
    // The address with a waiting connection was kept with its count.
    for (std::size_t i = 1; i < paradox::max_waiting_per_address; ++i) {
        ASSERT_EQ(budget.admit("10.255.0.2", start + 2s), Admission::admitted);
    }
    EXPECT_EQ(budget.admit("10.255.0.2", start + 2s), Admission::address_full);
}

TEST(LoginBudget, WaitingSlotsPerAddressAndForTheService) {
    LoginBudget budget;
    for (std::size_t i = 0; i < paradox::max_waiting_per_address; ++i) {
        ASSERT_EQ(budget.admit("10.0.0.1", start), Admission::admitted);
    }
    EXPECT_EQ(budget.admit("10.0.0.1", start), Admission::address_full);
    budget.leave("10.0.0.1");
    EXPECT_EQ(budget.admit("10.0.0.1", start), Admission::admitted);

    budget.succeeded("10.9.9.9", start);
    for (std::size_t n = 2; budget.waiting() < paradox::max_connections_awaiting_login; ++n) {
        ASSERT_EQ(budget.admit(address(n), start), Admission::admitted);
    }
    EXPECT_EQ(budget.admit("10.8.8.8", start), Admission::service_full);
    EXPECT_EQ(budget.admit("10.9.9.9", start), Admission::admitted);
}

TEST(LoginBudget, RefusalLinesAreDueOnceAMinutePerAddressWithTheirCount) {
    LoginBudget budget;
    std::size_t refused = 0;
    EXPECT_TRUE(budget.refusal_line_due("10.0.0.1", start, refused));
    EXPECT_EQ(refused, 1u);
    EXPECT_FALSE(budget.refusal_line_due("10.0.0.1", start + 10s, refused));
    EXPECT_FALSE(budget.refusal_line_due("10.0.0.1", start + 59s, refused));
    EXPECT_TRUE(budget.refusal_line_due("10.0.0.2", start + 59s, refused));
    EXPECT_TRUE(budget.refusal_line_due("10.0.0.1", start + 60s, refused));
    EXPECT_EQ(refused, 3u);
}

}  // namespace
