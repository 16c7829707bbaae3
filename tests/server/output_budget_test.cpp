// The output budget on its own, without sockets: what each holder holds and their total, the
// holder to close first past the bound, the end of a flood, and the calm after a busy spell.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "paradox/server/memory_trim.hpp"
#include "paradox/server/output_budget.hpp"

namespace {

using paradox::OutputBudget;

// Stand-ins for connections: the budget knows them by address only.
int first_holder, second_holder, third_holder;
OutputBudget::Holder const first = &first_holder;
OutputBudget::Holder const second = &second_holder;
OutputBudget::Holder const third = &third_holder;

class OutputBudgetTest : public ::testing::Test {
  protected:
    std::atomic<uint64_t> total_{0};
    OutputBudget budget_{total_, 1000};
};

TEST_F(OutputBudgetTest, HoldersSumUpAndGiveBackNoMoreThanTheyHold) {
    budget_.charge(first, 300);
    budget_.charge(second, 200);
    budget_.charge(first, 100);
    EXPECT_EQ(budget_.held(first), 400u);
    EXPECT_EQ(total_, 600u);
    // A write that ends after its connection was closed gives back nothing twice.
    budget_.release_all(first);
    budget_.release(first, 400);
    EXPECT_EQ(total_, 200u);
    budget_.release(second, 500);
    EXPECT_EQ(budget_.held(second), 0u);
    EXPECT_EQ(total_, 0u);
    EXPECT_EQ(budget_.largest(), nullptr);
}

TEST_F(OutputBudgetTest, PastTheBoundTheLargestHolderIsNamedFirst) {
    budget_.charge(first, 400);
    budget_.charge(second, 500);
    budget_.charge(third, 100);
    EXPECT_FALSE(budget_.over());
    budget_.charge(third, 1);
    ASSERT_TRUE(budget_.over());
    EXPECT_EQ(budget_.largest(), second);
    budget_.release_all(second);
    EXPECT_FALSE(budget_.over());
    EXPECT_EQ(budget_.largest(), first);
    budget_.set_bound(200);
    EXPECT_TRUE(budget_.over());
}

TEST_F(OutputBudgetTest, AFloodIsOverOnceThePeakHasPassedAndTheTotalIsLow) {
    struct Step {
        const char* name;
        OutputBudget::Holder holder;
        int64_t bytes;  // charged, or released when negative
        bool trimmed;   // the memory went back after this step
        bool flood_over;
    };
    const Step steps[] = {
        {"under the peak mark", first, paradox::trim_after_peak - 1, false, false},
        {"back under the low mark without a flood", first,
         -static_cast<int64_t>(paradox::trim_after_peak - 1), false, false},
        {"at the peak mark", first, paradox::trim_after_peak, false, false},
        {"above the low mark", first,
         -static_cast<int64_t>(paradox::trim_after_peak - paradox::trim_below - 1), false, false},
        {"at the low mark", first, -1, true, true},
        {"a new flood must pass the peak mark again", second, paradox::trim_after_peak / 2, false,
         false},
        {"low again", second, -static_cast<int64_t>(paradox::trim_after_peak / 2), false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.bytes >= 0) {
            budget_.charge(step.holder, static_cast<std::size_t>(step.bytes));
        } else {
            budget_.release(step.holder, static_cast<std::size_t>(-step.bytes));
        }
        EXPECT_EQ(budget_.flood_over(), step.flood_over);
        if (step.trimmed) budget_.trimmed();
    }
}

// A busy spell of frames is seen to calm once, at the first quiet look after it; a quiet service
// and a spell still under way never give memory back.
TEST(BusySpellTest, CalmsOnceAtTheFirstQuietLookAfterABusySpell) {
    using paradox::BusySpell;
    struct Look {
        const char* what;
        uint64_t frames_sent;
        bool calmed;
    };
    const Look looks[] = {
        {"quiet from the start", 50, false},
        {"a spell under way", BusySpell::busy_frames, false},
        {"still under way", 2 * BusySpell::busy_frames, false},
        {"calm after it", 2 * BusySpell::busy_frames + BusySpell::calm_frames, true},
        {"calm again: given back already", 2 * BusySpell::busy_frames + BusySpell::calm_frames,
         false},
        {"a small burst is no spell", 2 * BusySpell::busy_frames + 5'000, false},
        {"calm after the small burst", 2 * BusySpell::busy_frames + 5'000, false},
    };
    BusySpell spell;
    for (const Look& look : looks)
        EXPECT_EQ(spell.calmed(look.frames_sent), look.calmed) << look.what;
}

}  // namespace
