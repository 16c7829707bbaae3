// Freed memory goes back to the system once a flood of output is over, so that a burst of slow
// servers does not leave the service large: at once when a drained write ends it, or shortly after
// the closes that end it.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include "paradox/server/output_budget.hpp"

namespace paradox {

// Returns the memory now if the budget's flood is over.
void return_memory_after_flood(OutputBudget& budget);
// Returns it once the closed connections' aborted writes have freed their frames, if the flood is
// over then; one wait at a time.
void return_memory_soon(const boost::asio::any_io_executor& executor, OutputBudget& budget);

}  // namespace paradox
