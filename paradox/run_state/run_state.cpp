// Definitions of the process's run state.
#include "paradox/run_state/run_state.hpp"

namespace paradox {

std::atomic<bool> stop_requested{false};
Progress progress;
std::chrono::steady_clock::time_point (*panel_clock)() = &std::chrono::steady_clock::now;

}  // namespace paradox
