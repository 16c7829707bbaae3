// The service's life: start-up, the wait for a stop, and the stop sequence.
#pragma once
#include <atomic>
#include <cstdint>

#include "paradox/platform/service_manager.hpp"

namespace paradox {

// The state last reported to the service manager; the service waits while it is running.
extern std::atomic<platform::ServiceState> current_state;

// The service itself: registers control_handler, reports running, then run_service_body.
void run_service();
// Everything after the running report: settings, start-up, the wait while current_state is
// running, and the stop sequence. Returns early, without a stop sequence, when the settings
// cannot be used. A test harness runs it directly and sets current_state itself.
void run_service_body();
// Any control stops the service: current_state becomes stopped and is reported at once; the
// stop sequence follows on the service's own thread.
void control_handler(uint32_t control);
// Sets current_state and reports it to the service manager.
void report_status(platform::ServiceState state);

}  // namespace paradox
