// Freed memory goes back to the system once a flood of output is over, so that a burst of slow
// servers does not leave the service large: at once when a drained write ends it, or shortly after
// the closes that end it. A flood of state changes that servers kept up with leaves no output
// waiting, yet its frames and events leave the threads' heaps larger: that memory goes back once
// the busy spell has calmed.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>

#include "paradox/server/output_budget.hpp"

namespace paradox {

// Returns the memory now if the budget's flood is over.
void return_memory_after_flood(OutputBudget& budget);
// Returns it once the closed connections' aborted writes have freed their frames, if the flood is
// over then; one wait at a time.
void return_memory_soon(const boost::asio::any_io_executor& executor, OutputBudget& budget);

// Decides, from the frames sent to servers so far, looked at about once a second, when a busy
// spell has calmed. No clock, no memory calls: tested on its own.
class BusySpell {
  public:
    // Frames since the memory last went back that make a spell busy, and the most frames since
    // the last look that still count as calm.
    static constexpr uint64_t busy_frames = 20'000;
    static constexpr uint64_t calm_frames = 100;

    // True, once a spell, when the memory should go back now.
    bool calmed(uint64_t frames_sent);

  private:
    uint64_t at_last_return_ = 0;
    uint64_t at_last_look_ = 0;
};

// Returns the memory once the frames sent show that a busy spell has calmed.
void return_memory_after_busy_spell(BusySpell& spell, uint64_t frames_sent);

}  // namespace paradox
