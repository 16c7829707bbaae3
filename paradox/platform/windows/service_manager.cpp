// The service manager on Windows: the service control manager's dispatcher, control handler,
// status reports and the check of the service's own recovery actions.
//
// The manager may end the process as soon as the service reports stopped, so the stopped state is
// reported only after the service's function has returned, its stop sequence complete. A stop
// control is answered at once with a stop-pending report instead.
#include "paradox/platform/service_manager.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "paradox/platform/windows/recovery_actions.hpp"
#include "paradox/platform/windows/service_handle.hpp"

namespace platform {

namespace {

// Values of the service status record.
constexpr DWORD own_process = SERVICE_WIN32_OWN_PROCESS;
// The parameter change reloads the settings; Windows lets only administrators and the system send
// it by default.
constexpr DWORD accepted_controls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
// What the first stop-pending report asks the manager to wait for; the stop sequence's own reports
// follow within a second.
constexpr DWORD first_stop_wait_hint_ms = 3000;
// The service thread's wait looks at its message queue this often.
constexpr int64_t wait_step_ms = 100;

ServiceMain service_main = nullptr;
std::atomic<ControlHandler> control_handler{nullptr};
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
std::atomic<int> system_fault{0};
std::atomic<uint32_t> service_fault{0};

// The last status reported, sent again when the manager interrogates the service.
std::mutex status_mutex;
SERVICE_STATUS last_status{};

// Set when a stop was announced, by a control or by the service itself.
std::mutex stop_mutex;
std::condition_variable stop_announced_changed;
bool stop_announced = false;

void send(const SERVICE_STATUS& status) {
    if (SERVICE_STATUS_HANDLE handle = status_handle.load()) {
        SetServiceStatus(handle, const_cast<SERVICE_STATUS*>(&status));
    }
}

// A stop-pending report without a wait hint is never made: the check point rises with each one.
void set_status(DWORD state, DWORD exit_code, DWORD service_code, DWORD wait_hint) {
    std::lock_guard lock(status_mutex);
    SERVICE_STATUS status{};
    status.dwServiceType = own_process;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_STOP_PENDING ? 0 : accepted_controls;
    status.dwWin32ExitCode = exit_code;
    status.dwServiceSpecificExitCode = service_code;
    bool still_pending =
        state == SERVICE_STOP_PENDING && last_status.dwCurrentState == SERVICE_STOP_PENDING;
    status.dwCheckPoint = state != SERVICE_STOP_PENDING ? 0
                          : still_pending               ? last_status.dwCheckPoint + 1
                                                        : 1;
    status.dwWaitHint = wait_hint;
    last_status = status;
    send(status);
}

// The exit code of the stopped report: none, the system's code, or the service's own.
void set_stopped() {
    if (int error = system_fault.load(); error != 0) {
        set_status(SERVICE_STOPPED, static_cast<DWORD>(error), 0, 0);
    } else if (uint32_t code = service_fault.load(); code != 0) {
        set_status(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, code, 0);
    } else {
        set_status(SERVICE_STOPPED, NO_ERROR, 0, 0);
    }
}

void announce_stop() {
    {
        std::lock_guard lock(stop_mutex);
        stop_announced = true;
    }
    stop_announced_changed.notify_all();
}

void wait_for_stop_announcement() {
    std::unique_lock lock(stop_mutex);
    stop_announced_changed.wait(lock, [] { return stop_announced; });
}

// An interrogation only asks for the status: it is sent again and changes nothing.
void answer_interrogation() {
    std::lock_guard lock(status_mutex);
    send(last_status);
}

void WINAPI handle_control(DWORD control) {
    if (control == SERVICE_CONTROL_INTERROGATE) return answer_interrogation();
    if (ControlHandler handler = control_handler.load()) handler(control);
}

void WINAPI run_service_thread(DWORD /*argument_count*/, LPWSTR* /*arguments*/) {
    service_main();
    // Without a registered handler nothing can be reported; the manager gives up on the start.
    if (status_handle.load() == nullptr) return;
    // A service whose start-up gave up stays reported running until it is told to stop.
    wait_for_stop_announcement();
    set_stopped();
}

}  // namespace

bool run_dispatcher(ServiceMain main_function, int& error) {
    service_main = main_function;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(service_name), run_service_thread},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    error = system_fault != 0 ? system_fault.load() : static_cast<int>(service_fault.load());
    return true;
}

bool register_handler(ControlHandler handler, int& error) {
    control_handler = handler;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(service_name, handle_control);
    if (handle == nullptr) {
        error = static_cast<int>(GetLastError());
        return false;
    }
    status_handle = handle;
    error = 0;
    return true;
}

void report(ServiceState state) {
    if (state == ServiceState::running) {
        set_status(SERVICE_RUNNING, NO_ERROR, 0, 0);
        return;
    }
    set_status(SERVICE_STOP_PENDING, NO_ERROR, 0, first_stop_wait_hint_ms);
    announce_stop();
}

void report_ready() {
    // The running report made at once is all the service control manager waits for.
}

void report_reloading() {
    // The service control manager has no reloading state; the service stays running.
}

void report_reloaded(const std::string& /*status*/) {}

void wake_service_thread() {
    // The wait looks at the service's requests at least every wait_step_ms.
}

void report_stop_progress(std::chrono::milliseconds wait_hint) {
    set_status(SERVICE_STOP_PENDING, NO_ERROR, 0, static_cast<DWORD>(wait_hint.count()));
}

void wait_step(const std::atomic<ServiceState>& state,
               std::chrono::steady_clock::time_point until) {
    MSG message;
    if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&message);
        return;
    }
    if (state != ServiceState::running) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    Sleep(static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, wait_step_ms)));
}

void stop_self(Fault fault) {
    system_fault = fault.system_error;
    service_fault = fault.service_code;
    announce_stop();
}

void end_now(uint32_t service_code) {
    system_fault = 0;
    service_fault = service_code;
    set_stopped();
    // Not ExitProcess: a thread stuck inside a library may hold the loader's lock that library
    // detach would wait for. The log is flushed after every entry, so nothing is lost.
    TerminateProcess(GetCurrentProcess(), service_code);
    for (;;) Sleep(INFINITE);
}

bool watches_itself() {
    return true;
}

std::string ensure_recovery_actions() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return "Service recovery actions not checked: error " + std::to_string(GetLastError());
    ServiceHandle service(OpenServiceW(
        manager.get(), service_name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!service)
        return "Service recovery actions not checked: error " + std::to_string(GetLastError());
    if (restarts_as_installed(service.get())) return {};
    return set_recovery_actions(service.get());
}

// The manager shows no status line and sends no liveness pings: its recovery actions act on a
// process that ends, which the service's own watchdog sees to.
void report_activity(const std::string& /*text*/) {}

std::chrono::microseconds watchdog_interval() {
    return std::chrono::microseconds(0);
}

void report_alive() {}

}  // namespace platform
