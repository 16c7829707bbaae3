// The seam to the platform's service manager (systemd on Linux, the SCM on Windows).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

using ServiceMain = void (*)();
using ControlHandler = void (*)(uint32_t control);

enum class ServiceState : uint32_t { stopped = 1, running = 4 };

// The name under which the service is registered and its control handler runs.
inline constexpr const wchar_t* service_name = L"Alvorin";

// The controls that stop the service: a stop, and the machine shutting down (the Windows
// manager's codes; SIGTERM and SIGINT on Linux are a stop). The parameter change (SIGHUP on
// Linux) reloads the settings. Every other code reaches the handler only to be ignored; an
// interrogation is answered by the platform itself, with the last status.
inline constexpr uint32_t stop_control = 1;
inline constexpr uint32_t shutdown_control = 5;
inline constexpr uint32_t reload_control = 6;

// A fault the service stops itself for: the system's error code when the fault has one, else the
// service's own code (listed in the Windows README).
struct Fault {
    int system_error = 0;
    uint32_t service_code = 0;
};

// Runs service_main as the service; returns once the service has stopped and its stop sequence
// has ended. False (with the platform's error code in error) when the process cannot run as a
// service; otherwise true, with error holding the fault the service stopped itself for (0 for
// a stop the service manager asked for).
bool run_dispatcher(ServiceMain service_main, int& error);
// Registers the handler for stop and shutdown controls; false with an error code on failure.
bool register_handler(ControlHandler handler, int& error);
// Tells the service manager the service's state. A stopped report made while the service still
// runs announces the stop; the manager learns that the service has stopped only once service_main
// has returned, so that the stop sequence always completes.
void report(ServiceState state);
// Tells the service manager that start-up has ended: servers can connect, or start-up gave up and
// the service waits for its stop. systemd holds the unit "activating" until then, so a listener
// that fails shows as a failed start. The Windows service control manager is told running at once.
void report_ready();
// Tells the service manager that a reload of the settings has begun, and that it has ended with
// the status line given (systemd holds the unit "reloading" in between).
void report_reloading();
void report_reloaded(const std::string& status);
// Ends the service thread's current wait_step at once, so that it looks at a request.
void wake_service_thread();
// One pass of the service thread's wait for a stop: returns once state is no longer running (a
// stopped report wakes it at once), at until, or once it has handled what the platform queued for
// the thread.
void wait_step(const std::atomic<ServiceState>& state, std::chrono::steady_clock::time_point until);
// Asks the service manager to stop this service because of a fault: the manager is shown the
// failure, as it is for a crash, instead of a normal stop.
void stop_self(Fault fault);
// While the stop sequence runs: one more check point, and how long the manager should wait for
// the next one.
void report_stop_progress(std::chrono::milliseconds wait_hint);
// Ends the process at once, for what the service cannot recover from by itself (a stop that cannot
// finish, a thread stuck for good): with the service's own code shown to the manager as a failure,
// so that its recovery actions restart the service; with 0 as a normal end (a stuck stop that was
// asked for).
[[noreturn]] void end_now(uint32_t service_code);
// Whether the service must watch its own threads, where no service manager's watchdog does.
bool watches_itself();
// Makes sure the service's registration restarts it after a failure, as install sets it (a
// service installed by other means may lack it). Empty, or a line saying what was refused.
std::string ensure_recovery_actions();

// Shows the service manager one line of what the service is doing (systemd's status line);
// nothing on a platform without one.
void report_activity(const std::string& text);
// How often the service manager wants to hear that the service is alive; zero when it does not
// watch it.
std::chrono::microseconds watchdog_interval();
// Tells the service manager that the service is alive. Said only while the threads that could
// hang for good (the panel worker in the SDK, the I/O thread) are seen to make progress.
void report_alive();

}  // namespace platform
