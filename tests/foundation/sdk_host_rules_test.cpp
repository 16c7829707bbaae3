// The SDK hosts' rules without processes: which panels share a host as the library faults, and
// when a host may start again.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "paradox/panel/panel_isolation.hpp"
#include "paradox/panel/restart_delay.hpp"

namespace paradox {
namespace {

using namespace std::chrono_literals;
using Clock = PanelIsolation::Clock;

// Which panel, if any, a fault names: given the faulty panel and the panels of its host.
using Naming = std::function<std::optional<uint32_t>(uint32_t, const std::set<uint32_t>&)>;

const Naming names_the_faulty = [](uint32_t faulty, const std::set<uint32_t>&) {
    return std::optional<uint32_t>(faulty);
};
const Naming names_none = [](uint32_t, const std::set<uint32_t>&) {
    return std::optional<uint32_t>();
};
// The library's own thread faults while a call for another panel of the host is under way.
const Naming names_another = [](uint32_t faulty, const std::set<uint32_t>& panels) {
    for (uint32_t panel : panels)
        if (panel != faulty) return std::optional<uint32_t>(panel);
    return std::optional<uint32_t>(faulty);
};

std::vector<uint32_t> panels_up_to(uint32_t count) {
    std::vector<uint32_t> panels;
    for (uint32_t panel = 1; panel <= count; ++panel) panels.push_back(panel);
    return panels;
}

// Places the panels, then lets `faulty` make its host end once a second until it is alone, and
// gives how many ends that took (or `most` + 1 when it never was).
int ends_until_alone(PanelIsolation& rule, const std::vector<uint32_t>& panels, uint32_t faulty,
                     const Naming& naming, Clock::time_point& now, int most = 200) {
    for (uint32_t panel : panels) rule.host_of(panel);
    for (int ends = 0; ends <= most; ++ends) {
        const uint32_t host = rule.host_of(faulty);
        const std::set<uint32_t> sharing = rule.panels_of(host);
        if (sharing.size() == 1) return ends;
        rule.host_ended(host, naming(faulty, sharing), now);
        now += 1s;
    }
    return most + 1;
}

TEST(PanelIsolationTest, HealthyPanelsAreFreedWithinTheBoundWhateverTheFaultNames) {
    const std::pair<const char*, Naming> namings[] = {
        {"named", names_the_faulty}, {"unnamed", names_none}, {"misnamed", names_another}};
    for (const auto& [kind, naming] : namings) {
        for (uint32_t count = 1; count <= 64; ++count) {
            for (uint32_t faulty = 1; faulty <= count; ++faulty) {
                PanelIsolation rule;
                Clock::time_point now{};
                const int ends = ends_until_alone(rule, panels_up_to(count), faulty, naming, now);
                const int bound = static_cast<int>(std::ceil(std::log2(count))) + 1;
                ASSERT_LE(ends, bound) << kind << ": " << count << " panels, panel " << faulty;
                // Every healthy panel still has a host, and none shares the faulty one's.
                for (uint32_t panel = 1; panel <= count; ++panel) {
                    if (panel != faulty) {
                        EXPECT_NE(rule.host_of(panel), rule.host_of(faulty));
                    }
                }
            }
        }
    }
}

TEST(PanelIsolationTest, APanelNamedTwiceIsSetApartAtItsSecondFault) {
    PanelIsolation rule;
    Clock::time_point now{};
    EXPECT_EQ(ends_until_alone(rule, panels_up_to(6), 3, names_the_faulty, now), 2);
    EXPECT_EQ(rule.set_apart_reason(3), "the library ended twice while serving it");
    EXPECT_FALSE(rule.set_apart_reason(1));
    // Apart for good: its own host's further ends move nothing.
    EXPECT_TRUE(rule.host_ended(rule.host_of(3), 3, now).empty());
}

TEST(PanelIsolationTest, AnUnnamedFaultIsFoundBySplittingAndSetApartWhenItEndsAlone) {
    PanelIsolation rule;
    Clock::time_point now{};
    EXPECT_LE(ends_until_alone(rule, panels_up_to(6), 4, names_none, now), 4);
    EXPECT_FALSE(rule.set_apart_reason(4));  // alone, but not yet known to be at fault
    const uint32_t host = rule.host_of(4);
    const std::vector<PanelMove> moves = rule.host_ended(host, std::nullopt, now);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].reason, MoveReason::alone);
    EXPECT_EQ(moves[0].to_host, host);  // set apart where it is
    EXPECT_EQ(rule.set_apart_reason(4), "the library ended again while it was alone in its host");
}

TEST(PanelIsolationTest, AFaultRepeatsWithinTheHourAndOnlyThen) {
    struct Case {
        const char* name;
        std::chrono::minutes apart;
        bool splits;
    };
    for (const Case& fault :
         {Case{"a minute apart", 1min, true}, Case{"half an hour apart", 30min, true},
          Case{"more than an hour apart", 61min, false}}) {
        PanelIsolation rule;
        for (uint32_t panel : panels_up_to(4)) rule.host_of(panel);
        Clock::time_point now{};
        // Three faults, each named for a different panel, so only the repeat can split.
        for (uint32_t named : {1u, 2u, 3u}) {
            const bool split = !rule.host_ended(PanelIsolation::shared_host, named, now).empty();
            EXPECT_EQ(split, fault.splits && named != 1) << fault.name << ", fault " << named;
            if (split) break;
            now += fault.apart;
        }
    }
}

TEST(PanelIsolationTest, TwoFaultyPanelsEndUpEachAlone) {
    PanelIsolation rule;
    const std::vector<uint32_t> panels = panels_up_to(8);
    for (uint32_t panel : panels) rule.host_of(panel);
    Clock::time_point now{};
    for (int round = 0; round < 12; ++round) {
        for (uint32_t faulty : {2u, 7u}) {
            const uint32_t host = rule.host_of(faulty);
            rule.host_ended(host, std::nullopt, now);
            now += 1s;
        }
    }
    EXPECT_TRUE(rule.set_apart_reason(2));
    EXPECT_TRUE(rule.set_apart_reason(7));
    EXPECT_NE(rule.host_of(2), rule.host_of(7));
    for (uint32_t panel : panels) {
        if (panel != 2 && panel != 7) {
            EXPECT_FALSE(rule.set_apart_reason(panel)) << panel;
        }
    }
}

// The panels of each host, the shared one first.
std::vector<std::set<uint32_t>> hosts_in_use(PanelIsolation& rule,
                                             const std::vector<uint32_t>& panels) {
    std::map<uint32_t, std::set<uint32_t>> by_host;
    for (uint32_t panel : panels) by_host[rule.host_of(panel)].insert(panel);
    std::vector<std::set<uint32_t>> hosts;
    for (const auto& [host, held] : by_host) hosts.push_back(held);
    return hosts;
}

// Asks for returns once a second from `now` until `until`, and gives the moves.
std::vector<PanelMove> returns_until(PanelIsolation& rule, Clock::time_point& now,
                                     Clock::time_point until) {
    std::vector<PanelMove> moves;
    for (; now <= until; now += 1s) {
        for (const PanelMove& move : rule.returns_due(now)) moves.push_back(move);
    }
    return moves;
}

TEST(PanelIsolationTest, TheHealthyComeBackTogetherAfterAQuietPeriodOneHostAtATime) {
    PanelIsolation rule;
    const std::vector<uint32_t> panels = panels_up_to(8);
    Clock::time_point now{};
    ASSERT_LE(ends_until_alone(rule, panels, 8, names_none, now), 4);
    rule.host_ended(rule.host_of(8), std::nullopt, now);  // alone, and at fault again
    ASSERT_TRUE(rule.set_apart_reason(8));
    const Clock::time_point last_fault = now;
    ASSERT_GE(hosts_in_use(rule, panels).size(), 3u);  // the shared host, split halves, panel 8
    // Before the quiet period nothing returns; after it, one host's panels at each look.
    EXPECT_TRUE(returns_until(rule, now, last_fault + 9min).empty());
    now = last_fault + 10min;
    const std::vector<PanelMove> first = rule.returns_due(now);
    ASSERT_FALSE(first.empty());
    for (const PanelMove& move : first) {
        EXPECT_EQ(move.reason, MoveReason::returned);
        EXPECT_EQ(move.to_host, PanelIsolation::shared_host);
        EXPECT_NE(move.panel_id, 8u);
    }
    returns_until(rule, now, now + 1min);
    EXPECT_EQ(hosts_in_use(rule, panels),
              (std::vector<std::set<uint32_t>>{{1, 2, 3, 4, 5, 6, 7}, {8}}));
    EXPECT_TRUE(rule.set_apart_reason(8));
}

TEST(PanelIsolationTest, AFaultDuringAReturnSplitsAgainAtOnce) {
    PanelIsolation rule;
    const std::vector<uint32_t> panels = panels_up_to(6);
    Clock::time_point now{};
    ends_until_alone(rule, panels, 3, names_the_faulty, now);
    now += 10min;
    ASSERT_FALSE(rule.returns_due(now).empty());
    // The returned panels bring a fault back: within the hour it is a repeat.
    now += 5min;
    EXPECT_FALSE(rule.host_ended(PanelIsolation::shared_host, std::nullopt, now).empty());
    // A fault of the shared host holds every return back for the quiet period.
    EXPECT_TRUE(returns_until(rule, now, now + 9min).empty());
    EXPECT_FALSE(returns_until(rule, now, now + 2min).empty());
}

TEST(PanelIsolationTest, AChangedEntryStartsAfreshApartAndReturnsOnlyAfterAQuietPeriod) {
    PanelIsolation rule;
    Clock::time_point now{};
    ends_until_alone(rule, panels_up_to(3), 2, names_the_faulty, now);
    const uint32_t apart = rule.host_of(2);
    ASSERT_TRUE(rule.set_apart_reason(2));
    const std::optional<PanelMove> move = rule.entry_changed(2, now);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->reason, MoveReason::renewed);
    EXPECT_NE(move->to_host, apart);  // a new host, on the first delay
    EXPECT_NE(rule.host_of(2), PanelIsolation::shared_host);
    EXPECT_TRUE(rule.set_apart_reason(2));
    EXPECT_TRUE(returns_until(rule, now, now + 9min).empty());
    const std::vector<PanelMove> back = returns_until(rule, now, now + 2min);
    ASSERT_EQ(back.size(), 2u);  // the half a split moved, then the renewed panel
    EXPECT_EQ(rule.host_of(2), PanelIsolation::shared_host);
    EXPECT_FALSE(rule.set_apart_reason(2));
    EXPECT_FALSE(rule.entry_changed(1, now));  // in the shared host: nothing to start afresh
}

TEST(PanelIsolationTest, ARenewedPanelThatFaultsAgainStaysApart) {
    PanelIsolation rule;
    Clock::time_point now{};
    ends_until_alone(rule, panels_up_to(3), 2, names_the_faulty, now);
    rule.entry_changed(2, now);
    now += 5min;
    EXPECT_TRUE(rule.host_ended(rule.host_of(2), 2, now).empty());
    returns_until(rule, now, now + 2h);
    EXPECT_NE(rule.host_of(2), PanelIsolation::shared_host);
    EXPECT_TRUE(rule.set_apart_reason(2));
}

TEST(PanelIsolationTest, APanelThatLeavesTheSettingsEmptiesItsOwnHostOnlyAndIsRememberedAnHour) {
    PanelIsolation rule;
    Clock::time_point now{};
    ends_until_alone(rule, panels_up_to(4), 2, names_the_faulty, now);
    const uint32_t apart = rule.host_of(2);
    ASSERT_NE(apart, PanelIsolation::shared_host);
    EXPECT_EQ(rule.entry_removed(2, now), apart);
    EXPECT_TRUE(rule.panels_of(apart).empty());
    EXPECT_FALSE(rule.entry_removed(1, now));  // the shared host keeps running for the others
    EXPECT_FALSE(rule.entry_removed(9, now));  // never seen
    // Added again within the hour, it is set apart again, in a host of its own.
    now += 30min;
    rule.entry_added(2, now);
    EXPECT_NE(rule.host_of(2), PanelIsolation::shared_host);
    EXPECT_EQ(rule.set_apart_reason(2), "the library ended twice while serving it");
    // Added again after more than an hour, it is a new panel, in the shared host.
    rule.entry_removed(2, now);
    now += 61min;
    rule.entry_added(2, now);
    EXPECT_EQ(rule.host_of(2), PanelIsolation::shared_host);
    EXPECT_FALSE(rule.set_apart_reason(2));

    PanelIsolation isolated(true);
    const uint32_t own = isolated.host_of(3);
    EXPECT_EQ(isolated.entry_removed(3, now), own);
    EXPECT_NE(isolated.host_of(3), own);
}

TEST(PanelIsolationTest, IsolatedGivesEveryPanelAHostOfItsOwnAndSetsApartOnlyAfterFaults) {
    PanelIsolation rule(true);
    std::set<uint32_t> hosts;
    for (uint32_t panel : panels_up_to(5)) hosts.insert(rule.host_of(panel));
    EXPECT_EQ(hosts.size(), 5u);
    EXPECT_FALSE(rule.set_apart_reason(3));
    EXPECT_FALSE(rule.entry_changed(3, Clock::time_point{}));
    const uint32_t own = rule.host_of(3);
    Clock::time_point now{};
    EXPECT_TRUE(rule.host_ended(own, 3, now).empty());  // once is no fault of the panel's yet
    const std::vector<PanelMove> moves = rule.host_ended(own, 3, now + 1min);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].to_host, own);
    EXPECT_EQ(rule.set_apart_reason(3), "the library ended twice while serving it");
    // A changed entry starts it in a new host of its own; a quiet period later it is apart no
    // more, and stays in that host.
    now += 2min;
    const std::optional<PanelMove> renewed = rule.entry_changed(3, now);
    ASSERT_TRUE(renewed);
    const std::vector<PanelMove> back = returns_until(rule, now, now + 11min);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].to_host, renewed->to_host);
    EXPECT_FALSE(rule.set_apart_reason(3));
}

TEST(RestartDelayTest, DoublesUpToAMinuteAndStartsAfreshOnlyAfterAQuietRun) {
    RestartDelay delay({1s, 60s, 10min});
    Clock::time_point now{};
    std::vector<long long> waits;
    for (int end = 0; end < 8; ++end) {
        EXPECT_TRUE(delay.may_start(now));
        delay.started(now);
        now += 5s;
        delay.ended(now);
        EXPECT_FALSE(delay.may_start(now));
        waits.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(delay.last_wait()).count());
        now = delay.next_start();
    }
    EXPECT_EQ(waits, (std::vector<long long>{1, 2, 4, 8, 16, 32, 60, 60}));
    // A host that ran quietly for ten minutes starts again after the first delay...
    delay.started(now);
    now += 10min;
    delay.ended(now);
    EXPECT_EQ(delay.last_wait(), 1s);
    // ...but failed starts after it keep growing the delay, however long that run was.
    now = delay.next_start();
    for (long long expected : {2, 4, 8}) {
        delay.failed_start(now);
        EXPECT_EQ(delay.last_wait(), std::chrono::seconds(expected));
        now = delay.next_start();
    }
}

TEST(RestartDelayTest, AfreshTheLatestWaitBecomesTheFirstDelay) {
    RestartDelay delay({1s, 60s, 10min});
    Clock::time_point now{};
    for (int end = 0; end < 5; ++end) {
        delay.started(now);
        delay.ended(now);
        now = delay.next_start();
    }
    delay.started(now);
    delay.ended(now);  // a 32 s wait
    delay.start_afresh();
    EXPECT_EQ(delay.next_start(), now + 1s);
    delay.started(now + 1s);
    delay.ended(now + 2s);
    EXPECT_EQ(delay.last_wait(), 2s);
}

}  // namespace
}  // namespace paradox
