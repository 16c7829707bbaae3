// The panel worker: connects every panel, reads it whole, monitors it, reconnects it when lost,
// executes the servers' queued commands and polls the panel's troubles.
#pragma once
#include <chrono>
#include <cstdint>

#include "paradox/config/settings.hpp"
#include "sdk_api/paradox_api.h"

namespace paradox {

// The worker's paces. Tests shorten them.
struct SessionTiming {
    // A quiet panel's troubles are read this often. Each read is a request to the panel's module
    // and wakes the SDK and this worker: with many panels the reads are what an idle service
    // spends its processor time on.
    std::chrono::steady_clock::duration trouble_poll = std::chrono::seconds(2);
    // A call that takes longer than this, or a read that fails, while the link is up makes the
    // panel slow: its reads' spacing doubles, up to the longest below.
    std::chrono::steady_clock::duration slow_answer = std::chrono::seconds(1);
    std::chrono::steady_clock::duration longest_slow_poll = std::chrono::seconds(60);
};

// Thread function of the panel worker, at the paces given; returns once stop_requested is seen,
// after unregistering the SDK's callbacks and disconnecting every panel. Its time is panel_clock's.
// Each call starts afresh: what a worker kept of the panels (retry delays, poll times) ends with
// it.
void panel_worker(SessionTiming timing = {});

// The SDK's connection-status callback: "DISCONNECTED" marks the panel lost.
void PARADOX_API_CALL on_connection_status(uint32_t panel_id, const sdk_char* status);

// Wakes the panel worker at once (a stop, a lost link); between passes it otherwise sleeps until
// its next due time or a queued command.
void wake_panel_worker();

// How many passes the worker has begun, and when the latest began on its clock: a test that moved
// the clock waits for a pass that began after the move.
struct WorkerPass {
    uint64_t count = 0;
    std::chrono::steady_clock::time_point began{};
};
WorkerPass latest_worker_pass();

}  // namespace paradox
