// The service runtime: reads the settings, brings the panel side up, waits for a stop, then
// takes everything down in an order that keeps the SDK loaded while anything may still call it.
#include "paradox/alvorin/service.hpp"

#include <bitset>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "paradox/alvorin/health.hpp"
#include "paradox/alvorin/reload.hpp"
#include "paradox/alvorin/stop_guard.hpp"
#include "paradox/config/file_paths.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/panel/host_sdk.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/panel/session.hpp"
#include "paradox/platform/child_process.hpp"
#include "paradox/platform/descriptor_limit.hpp"
#include "paradox/platform/event_log.hpp"
#include "paradox/platform/program.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/server/listener.hpp"
#include "paradox/status/status_listener.hpp"
#include "src/text.hpp"

namespace paradox {

using platform::ServiceState;

std::atomic<ServiceState> current_state{ServiceState::stopped};
ServiceLimits service_limits;

namespace {

bool settings_usable() {
    if (!read_settings()) {
        log_line("can't read and write %s\n", util::printable(settings_path).c_str());
        platform::report_activity("can't read and write " + util::printable(settings_path));
        return false;
    }
    point_out_readable_settings_file();
    point_out_writable_settings_file();
    if (!validate_settings()) {
        std::string fault = settings_fault().value_or("");
        if (fault.empty()) fault = "no panel entry (\"host\")\n";
        fault.pop_back();
        platform::write_event(platform::ServiceEvent::settings_invalid,
                              {fault, util::printable(settings_path)});
        log_line("please fix ini file\n");
        platform::report_activity("please fix ini file");
        return false;
    }
    point_out_default_passwords();
    return true;
}

// The panel worker, created by start-up and joined by the stop sequence.
std::shared_ptr<std::thread> panel_worker_thread;

// The fault the service stopped itself for, said by the stop sequence's event; none while the
// stop, if any, was asked for (guarded).
std::mutex own_fault_mutex;
std::string own_fault;
std::optional<platform::Fault> own_fault_code;

std::optional<platform::Fault> own_fault_now() {
    std::lock_guard lock(own_fault_mutex);
    return own_fault_code;
}

// The stop's bound while the service body runs, started by the stop wherever the body then is
// (guarded).
std::mutex stop_guard_mutex;
StopGuard* body_stop_guard = nullptr;

void start_stop_guard() {
    std::lock_guard lock(stop_guard_mutex);
    if (body_stop_guard) body_stop_guard->start();
}

// A stop already announced when the guard comes starts it at once.
void watch_stop_with(StopGuard* guard) {
    std::lock_guard lock(stop_guard_mutex);
    body_stop_guard = guard;
    if (guard && current_state != ServiceState::running) guard->start();
}

// current_state first, so that a guard that comes later sees the stop.
void announce_stop() {
    report_status(ServiceState::stopped);
    start_stop_guard();
}

// what: which listener, with its port, as the fault's line begins.
void stop_for_listener_fault(const std::string& what, uint16_t port, const char* reason,
                             int error) {
    char text[512];
    std::snprintf(text, sizeof text, "%s: %s", what.c_str(), reason);
    log_line("%s\n", text);
    platform::report_activity(text);
    platform::write_event(platform::ServiceEvent::listener_failed, {std::to_string(port), reason});
    const platform::Fault fault =
        error != 0 ? platform::Fault{error, 0} : platform::Fault{0, fault_codes::listener_failed};
    {
        std::lock_guard lock(own_fault_mutex);
        own_fault = "the listener could not start";
        own_fault_code = fault;
    }
    announce_stop();
    platform::stop_self(fault);
}

// The event that closes a stop: asked for, or the fault the service stopped itself for.
void write_stopped_event() {
    std::lock_guard lock(own_fault_mutex);
    if (!own_fault_code) {
        platform::write_event(platform::ServiceEvent::stopped, {"asked by the service manager"});
    } else {
        platform::write_event(platform::ServiceEvent::stopped_for_fault,
                              {own_fault, fault_code_text(*own_fault_code)});
    }
}

// Past the stop's limit: the step that is stuck is logged and written to the event log whoever
// asked for the stop; the exit status depends on that (stuck_stop_code).
void end_for_stuck_stop(const std::string& step) {
    const std::string reason = "the stop sequence is stuck " + step;
    if (uint32_t code = stuck_stop_code(own_fault_now())) end_for_fault(reason, code);
    log_line("Service stopped as asked, though %s\n", reason.c_str());
    platform::write_event(platform::ServiceEvent::stop_stuck, {reason});
    platform::end_now(0);
}

// A service that no server can reach is of no use: it says why in the log and stops, so that the
// service manager shows the failure.
template <typename Start>
bool start_listening(const std::string& what, uint16_t port, Start start) {
    try {
        start();
        return true;
    } catch (const boost::system::system_error& failure) {
        // The reason alone: what() would add the step and the library's source location.
        stop_for_listener_fault(what, port, failure.code().message().c_str(),
                                failure.code().value());
    } catch (const std::exception& failure) {
        stop_for_listener_fault(what, port, failure.what(), 0);
    }
    return false;
}

// The status listener, when the settings ask for one, shares the servers' I/O thread. The service
// manager hears that the service is ready once both listen.
void start_server_side() {
    if (!start_listening("Can't listen for servers on port " + std::to_string(local_port),
                         local_port, start_listener)) {
        return;
    }
    if (status_port &&
        !start_listening(
            "Can't listen for the status on status_port " + std::to_string(*status_port),
            *status_port,
            [] { start_status_listener(*listener_context(), status_address, *status_port); })) {
        return;
    }
    platform::write_event(platform::ServiceEvent::started, {std::to_string(local_port)});
    platform::report_ready();
}

bool sdk_in_host() {
    return sdk_process != SdkProcess::inside && platform::child_processes_supported();
}

// Tests and benchmarks shorten the quiet period after which the healthy panels that a fault moved
// away return to the shared SDK host (ten minutes): they cannot wait that long.
void take_test_quiet_period() {
    const char* asked = std::getenv("ALVORIN_TEST_SDK_QUIET_MS");
    if (asked == nullptr) return;
    unsigned milliseconds = 0;
    const char* end = asked + std::strlen(asked);
    if (std::from_chars(asked, end, milliseconds).ptr != end || milliseconds == 0) return;
    SdkHostLimits limits = sdk_host_limits();
    limits.return_after_quiet = std::chrono::milliseconds(milliseconds);
    set_sdk_host_limits(limits);
    log_line("Paradox: the SDK hosts' quiet period is %u ms, as the test environment asks\n",
             milliseconds);
}

// The panel SDK library, in its host process beside the program or inside the service as the
// settings say; false when no library could be loaded.
bool load_sdk() {
    if (!sdk_in_host()) return load_panel_sdk();
    take_test_quiet_period();
    std::string unloadable;
    const std::filesystem::path host = platform::sdk_host_program(unloadable);
    if (!unloadable.empty())
        log_line("Paradox: %s, which no SDK host here can load\n", unloadable.c_str());
    return start_sdk_host(host, listener_context(), sdk_process == SdkProcess::isolated);
}

void unload_sdk() {
    if (!sdk_in_host()) return unload_panel_sdk();
    stop_sdk_host();
}

// Brings up the panel side, then the server side. The service goes on without an SDK, whose
// calls then do nothing. A stop that comes meanwhile waits for the end of start-up, within the
// stop's bound.
void start_up(StopGuard& guard) {
    platform::raise_descriptor_limit();
    start_io_thread();  // the SDK host's channel is read on it
    guard.step("waiting for the start-up, loading the panel SDK");
    if (!load_sdk()) {
        platform::write_event(platform::ServiceEvent::sdk_not_loaded, {"ParadoxAPI"});
    }
    guard.step("waiting for the start-up, starting the panel worker and the listeners");
    panel_worker_thread = std::make_shared<std::thread>([] { panel_worker(); });
    start_server_side();
}

void stop_server_side() {
    try {
        stop_listener();
    } catch (const std::exception& failure) {
        log_line("Can't stop listening for servers: %s\n", failure.what());
    }
}

// Wakes only for the health report's own work and for reloads; a stop ends the wait at once.
// watch_threads: see HealthReport; false also where start-up gave up, so nothing can be reloaded.
void wait_for_stop(bool watch_threads) {
    HealthReport health(watch_threads);
    while (current_state == ServiceState::running) {
        reload_if_asked(watch_threads);
        platform::wait_step(current_state, health.check());
    }
}

// Whatever calls into the SDK is told to end and has ended before the SDK is unloaded. A step
// that does not end (a worker stuck inside the SDK) ends the process past the stop's limit.
void stop_sequence(StopGuard& guard) {
    stop_requested.exchange(true);
    if (sdk_in_host()) notify_sdk_host_of_stop();
    guard.step("joining the panel worker");
    wake_panel_worker();
    if (panel_worker_thread && panel_worker_thread->joinable()) panel_worker_thread->join();
    panel_worker_thread.reset();
    guard.step("unloading the panel SDK");
    unload_sdk();
    guard.step("stopping the listener");
    stop_server_side();
    log_line("Service stopped\n");
    write_stopped_event();
}

// Codes of controls already logged as ignored; the user-defined ones run up to 255.
std::mutex ignored_mutex;
std::bitset<257> ignored_controls;

void ignore_control(uint32_t control) {
    std::lock_guard lock(ignored_mutex);
    size_t slot = control < 256 ? control : 256;
    if (ignored_controls.test(slot)) return;
    ignored_controls.set(slot);
    log_line("Control %u ignored: only stop and shutdown stop the service\n", control);
}

}  // namespace

void run_service() {
    int error = 0;
    if (!platform::register_handler(control_handler, error)) {
        log_line("Can't register service: 0x%04x\n", static_cast<unsigned>(error));
        return;
    }
    report_status(ServiceState::running);
    if (std::string refused = platform::ensure_recovery_actions(); !refused.empty()) {
        log_line("%s\n", refused.c_str());
    }
    run_service_body();
    // Start-up that gave up leaves the service reported running, with nothing behind it that could
    // hang, until it is stopped; the service manager's watchdog is kept content meanwhile.
    wait_for_stop(false);
}

void run_service_body() {
    // Made before anything that could hang; it sleeps until a stop comes.
    StopGuard guard(service_limits.stop, end_for_stuck_stop);
    watch_stop_with(&guard);
    if (settings_usable()) {
        start_up(guard);
        wait_for_stop(true);
        stop_sequence(guard);
    } else {
        // Start-up gave up: the service waits for its stop, reported running, with nothing that
        // could hang.
        platform::report_ready();
    }
    watch_stop_with(nullptr);
}

void control_handler(uint32_t control) {
    if (control == platform::reload_control) return ask_for_reload();
    if (control != platform::stop_control && control != platform::shutdown_control) {
        return ignore_control(control);
    }
    announce_stop();
}

void end_for_fault(const std::string& reason, uint32_t code) {
    log_line("Service stopped itself: %s (code %u)\n", reason.c_str(), code);
    platform::write_event(platform::ServiceEvent::stopped_for_fault,
                          {reason, fault_code_text({0, code})});
    platform::end_now(code);
}

uint32_t stuck_stop_code(const std::optional<platform::Fault>& own_fault) {
    return own_fault ? fault_codes::stop_stuck : 0;
}

std::string fault_code_text(const platform::Fault& fault) {
    if (fault.system_error != 0) return "Windows error code " + std::to_string(fault.system_error);
    return "service-specific code " + std::to_string(fault.service_code);
}

void report_status(ServiceState state) {
    current_state = state;
    platform::report(state);
}

}  // namespace paradox
