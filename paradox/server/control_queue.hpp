// Commands from the servers, waiting for the panel worker.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace paradox {

// One control command as a server sent it.
struct ControlCommand {
    int32_t type = 0;      // 1 area, 4 PGM output; others are dropped
    int32_t number = 0;    // area or output number
    int32_t panel_id = 0;  // as received
    bool on = false;       // arm, or switch on
};

// First in, first out; the I/O thread appends, the panel worker takes from the front.
extern std::deque<ControlCommand> control_queue;
extern std::mutex control_queue_mutex;
// Signalled on every append, so an idle panel worker wakes at once instead of polling.
extern std::condition_variable control_queue_signal;

// Appends under the mutex and wakes the panel worker.
void queue_command(const ControlCommand& command);

}  // namespace paradox
