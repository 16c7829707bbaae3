// The process's run state, shared by the service host, the server side and the panel worker: the
// stop flag, how far the threads that could hang have got, and the panel worker's clock.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace paradox {

// Set once by the stop sequence; the panel worker ends when it sees it.
extern std::atomic<bool> stop_requested;

// How far the threads that could hang for good have got: each bumps its own counter as it goes,
// and the service thread's watchdog reads them.
struct Progress {
    std::atomic<uint64_t> panel_worker{0};
    std::atomic<uint64_t> io_thread{0};
    // The panel worker sleeps until it has something to do: a thread that waits is not stuck.
    std::atomic<bool> panel_worker_waiting{false};
};
extern Progress progress;
// The steady time of the panel worker and of the commands it runs: retry delays, poll times, how
// long a command waited. Tests replace it with a clock they move by hand instead of waiting.
extern std::chrono::steady_clock::time_point (*panel_clock)();

}  // namespace paradox
