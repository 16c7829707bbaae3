// The service's life: start-up, the wait for a stop, and the stop sequence.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "paradox/platform/service_manager.hpp"

namespace paradox {

// The state last reported to the service manager; the service waits while it is running.
extern std::atomic<platform::ServiceState> current_state;

// The service's own codes for faults that carry no system error code (the Windows README lists
// them; the service manager shows them as service-specific exit codes).
namespace fault_codes {
inline constexpr uint32_t listener_failed = 1;
inline constexpr uint32_t stop_stuck = 2;
inline constexpr uint32_t watchdog = 3;
}  // namespace fault_codes

// How long the stop sequence may take before the service ends itself, how long a watched thread
// may make no progress where the service is its own watchdog, and how long a reload waits for the
// I/O thread to put the new panel list in force. Test programs shorten them.
struct ServiceLimits {
    std::chrono::milliseconds stop{20000};
    std::chrono::milliseconds watchdog{120000};
    // The I/O thread's handlers never block, so a list not taken up by then means a stuck thread,
    // which the health checks must go on to see; well inside the stop's limit and the watchdog's.
    std::chrono::milliseconds reload{5000};
};
extern ServiceLimits service_limits;

// The process entry: the service without arguments, a command word with one (see main.cpp).
int run_program(int argc, char* argv[]);

// The service itself: registers control_handler, reports running, then run_service_body.
void run_service();
// Everything after the running report: settings, start-up, the wait while current_state is
// running, and the stop sequence. Returns early, without a stop sequence, when the settings
// cannot be used. A test harness runs it directly and sets current_state itself.
void run_service_body();
// A stop or shutdown control stops the service: current_state becomes stopped and is reported at
// once, and the stop's bound starts; the stop sequence follows on the service's own thread, after
// start-up when the stop comes during it. Any other control is ignored (every user of a Windows
// machine may send some), and logged once per code.
void control_handler(uint32_t control);
// Logs the fault, writes it to the system's event log and ends the process at once, shown to the
// service manager as a failure: for a stop that cannot finish or a thread stuck for good.
[[noreturn]] void end_for_fault(const std::string& reason, uint32_t code);
// Sets current_state and reports it to the service manager.
void report_status(platform::ServiceState state);

// The service's own code that a stop stuck past its limit ends with; 0 for a normal end. A stop
// that was asked for (own_fault none: a stop or shutdown control, which a package's removal sends
// too) ends normally, since a restart on a non-crash failure would undo the operator's stop. A stop
// the service started itself because of a fault keeps a code, so that its recovery actions apply.
uint32_t stuck_stop_code(const std::optional<platform::Fault>& own_fault);
// A fault's code as the Event Log's texts give it: the manager reads a system code as a Windows
// error code, and the service's own code as a service-specific one.
std::string fault_code_text(const platform::Fault& fault);

}  // namespace paradox
