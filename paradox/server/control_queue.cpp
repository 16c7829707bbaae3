// Commands from the servers, waiting for the panel worker.
#include "paradox/server/control_queue.hpp"

namespace paradox {

std::deque<ControlCommand> control_queue;
std::mutex control_queue_mutex;
std::condition_variable control_queue_signal;

void queue_command(const ControlCommand& command) {
    {
        std::lock_guard lock(control_queue_mutex);
        control_queue.push_back(command);
    }
    control_queue_signal.notify_one();
}

}  // namespace paradox
