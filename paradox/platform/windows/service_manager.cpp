// The service manager on Windows: the service control manager's dispatcher, control handler and
// status reports.
//
// The manager may end the process as soon as the service reports stopped, so the stopped state is
// reported only after the service's function has returned, its stop sequence complete. A control
// is answered at once with a stop-pending report instead.
#include "paradox/platform/service_manager.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

// Values of the service status record.
constexpr DWORD own_process = SERVICE_WIN32_OWN_PROCESS;
constexpr DWORD stop_and_shutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
// How long the manager is told a stop may take: the panel worker's longest SDK call.
constexpr DWORD stop_wait_hint_ms = 30000;
// The service thread's wait looks at its message queue this often.
constexpr int64_t wait_step_ms = 100;

ServiceMain service_main = nullptr;
std::atomic<ControlHandler> control_handler{nullptr};
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
std::atomic<int> fault_code{0};

// Set when a stop was announced, by a control or by the service itself.
std::mutex stop_mutex;
std::condition_variable stop_announced_changed;
bool stop_announced = false;

void set_status(DWORD state, DWORD controls_accepted, DWORD exit_code, DWORD wait_hint) {
    SERVICE_STATUS status{};
    status.dwServiceType = own_process;
    status.dwCurrentState = state;
    status.dwControlsAccepted = controls_accepted;
    status.dwWin32ExitCode = exit_code;
    status.dwCheckPoint = wait_hint == 0 ? 0 : 1;
    status.dwWaitHint = wait_hint;
    if (SERVICE_STATUS_HANDLE handle = status_handle.load()) SetServiceStatus(handle, &status);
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

void WINAPI handle_control(DWORD control) {
    if (ControlHandler handler = control_handler.load()) handler(control);
}

void WINAPI run_service_thread(DWORD /*argument_count*/, LPWSTR* /*arguments*/) {
    service_main();
    // Without a registered handler nothing can be reported; the manager gives up on the start.
    if (status_handle.load() == nullptr) return;
    // A service whose start-up gave up stays reported running until it is told to stop.
    wait_for_stop_announcement();
    set_status(SERVICE_STOPPED, stop_and_shutdown, static_cast<DWORD>(fault_code.load()), 0);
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
    error = fault_code;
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
        set_status(SERVICE_RUNNING, stop_and_shutdown, NO_ERROR, 0);
        return;
    }
    set_status(SERVICE_STOP_PENDING, 0, NO_ERROR, stop_wait_hint_ms);
    announce_stop();
}

void report_ready() {
    // The running report made at once is all the service control manager waits for.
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

void stop_self(int error) {
    fault_code = error;
    announce_stop();
}

}  // namespace platform
