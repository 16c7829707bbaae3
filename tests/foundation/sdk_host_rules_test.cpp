// The SDK hosts' rules without processes: which panels share a host as the library faults, and
// when a host may start again.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
                const int bound = static_cast<int>(std::ceil(std::log2(count))) + 2;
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
    const std::vector<PanelMove> moves = rule.host_ended(rule.host_of(4), std::nullopt, now);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].reason, MoveReason::alone);
    EXPECT_EQ(rule.set_apart_reason(4), "the library ended again while it was alone in its host");
}

TEST(PanelIsolationTest, AFaultThatNeverRepeatsSplitsNothing) {
    PanelIsolation rule;
    for (uint32_t panel : panels_up_to(4)) rule.host_of(panel);
    Clock::time_point now{};
    // Faults further apart than the window are each the first.
    for (int fault = 0; fault < 3; ++fault) {
        EXPECT_TRUE(rule.host_ended(PanelIsolation::shared_host, 2, now).empty());
        now += 11min;
    }
    EXPECT_EQ(rule.panels_of(PanelIsolation::shared_host).size(), 4u);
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

TEST(PanelIsolationTest, AChangedEntryRejoinsTheSharedHostAndStartsAfresh) {
    PanelIsolation rule;
    Clock::time_point now{};
    ends_until_alone(rule, panels_up_to(3), 2, names_the_faulty, now);
    ASSERT_TRUE(rule.set_apart_reason(2));
    const std::optional<PanelMove> move = rule.entry_changed(2);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->reason, MoveReason::rejoined);
    EXPECT_EQ(rule.host_of(2), PanelIsolation::shared_host);
    EXPECT_FALSE(rule.set_apart_reason(2));
    // Its earlier faults are forgotten: one more fault naming it sets nothing apart.
    EXPECT_TRUE(rule.host_ended(PanelIsolation::shared_host, 2, now + 1h).empty());
    EXPECT_FALSE(rule.entry_changed(1));  // already in the shared host
}

TEST(PanelIsolationTest, APanelThatLeavesTheSettingsEmptiesItsOwnHostOnly) {
    PanelIsolation rule;
    Clock::time_point now{};
    ends_until_alone(rule, panels_up_to(4), 2, names_the_faulty, now);
    const uint32_t apart = rule.host_of(2);
    ASSERT_NE(apart, PanelIsolation::shared_host);
    EXPECT_EQ(rule.entry_removed(2), apart);
    EXPECT_TRUE(rule.panels_of(apart).empty());
    EXPECT_FALSE(rule.entry_removed(1));  // the shared host keeps running for the others
    EXPECT_FALSE(rule.entry_removed(9));  // never seen
    // Added again, it is a new panel, in the shared host.
    EXPECT_EQ(rule.host_of(2), PanelIsolation::shared_host);
    EXPECT_FALSE(rule.set_apart_reason(2));

    PanelIsolation isolated(true);
    const uint32_t own = isolated.host_of(3);
    EXPECT_EQ(isolated.entry_removed(3), own);
    EXPECT_NE(isolated.host_of(3), own);
}

TEST(PanelIsolationTest, IsolatedGivesEveryPanelAHostOfItsOwn) {
    PanelIsolation rule(true);
    std::set<uint32_t> hosts;
    for (uint32_t panel : panels_up_to(5)) hosts.insert(rule.host_of(panel));
    EXPECT_EQ(hosts.size(), 5u);
    EXPECT_EQ(rule.set_apart_reason(3), "isolated");
    EXPECT_FALSE(rule.entry_changed(3));
    EXPECT_TRUE(rule.host_ended(rule.host_of(3), 3, Clock::time_point{}).empty());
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

}  // namespace
}  // namespace paradox
