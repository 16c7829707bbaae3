// The service manager on Linux: systemd runs the program in the foreground and stops it with a
// signal; status reports, the status line, faults and watchdog pings become sd_notify messages.
//
// The service runs on a thread of its own while the main thread waits for SIGTERM, SIGINT or
// SIGHUP with sigwait, so no work is ever done inside a signal handler: the first two stop the
// service, SIGHUP reloads its settings (systemd's ExecReload sends it). Like the Windows service
// control manager, controls reach the handler only once the service has reported running.
#include "paradox/platform/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <time.h>

#include <unistd.h>

namespace platform {

namespace {

std::atomic<ControlHandler> control_handler{nullptr};
// The fault the service stopped itself for (0: none); the process's exit says it.
std::atomic<int> fault_code{0};
// True while run_dispatcher's main thread waits for a stop signal.
std::atomic<bool> dispatcher_waiting{false};

// What the main thread waits for before it passes a stop on: the running report, or the end of
// a service that never got that far.
std::mutex service_mutex;
std::condition_variable service_changed;
bool reported_running = false;
bool service_ended = false;
// Wakes the service thread's wait when a stop is reported, or when it is woken for a request.
std::condition_variable stop_reported;
bool service_woken = false;

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

void run_to_end(ServiceMain service_main) {
    service_main();
    std::lock_guard lock(service_mutex);
    service_ended = true;
    service_changed.notify_all();
}

// A reload before the service has reported running, or after it has ended, has nothing to reload.
void deliver_reload() {
    {
        std::lock_guard lock(service_mutex);
        if (!reported_running || service_ended) return;
    }
    if (ControlHandler handler = control_handler.load()) handler(reload_control);
}

void deliver_stop() {
    {
        std::unique_lock lock(service_mutex);
        service_changed.wait(lock, [] { return reported_running || service_ended; });
        if (!reported_running) return;
    }
    if (ControlHandler handler = control_handler.load()) handler(stop_control);
}

// Passes each SIGHUP on as a reload; returns at the first stop signal.
void wait_for_stop_signal(const sigset_t& signals) {
    for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) != 0 || signal_number != SIGHUP) return;
        deliver_reload();
    }
}

}  // namespace

bool run_dispatcher(ServiceMain service_main, int& error) {
    // Blocked before the service thread starts, so every thread of the process inherits the mask
    // and the signals stay pending for sigwait. They stay blocked until the process ends.
    sigset_t signals = stop_signals();
    error = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) return false;
    std::thread service;
    // Set before the service starts: a stop it asks for at once stays pending for sigwait.
    dispatcher_waiting = true;
    try {
        service = std::thread(run_to_end, service_main);
    } catch (const std::system_error& failure) {
        error = failure.code().value();
        dispatcher_waiting = false;
        return false;
    }
    wait_for_stop_signal(signals);
    dispatcher_waiting = false;
    deliver_stop();
    service.join();
    error = fault_code;
    return true;
}

bool register_handler(ControlHandler handler, int& error) {
    control_handler = handler;
    error = 0;
    return true;
}

void report(ServiceState state) {
    if (state == ServiceState::running) {
        {
            std::lock_guard lock(service_mutex);
            reported_running = true;
        }
        service_changed.notify_all();
    } else {
        // Taken, so that a wait that has just seen the state running is already asleep.
        { std::lock_guard lock(service_mutex); }
        stop_reported.notify_all();
        sd_notify(0, "STOPPING=1");
    }
}

void report_ready() {
    sd_notify(0, "READY=1");
}

void report_reloading() {
    // systemd 253 and later want the time with it, and older ones ignore it.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto microseconds = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                              static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", microseconds);
}

void report_reloaded(const std::string& status) {
    std::string line = status.substr(0, status.find('\n'));
    sd_notifyf(0, "READY=1\nSTATUS=%s", line.c_str());
}

void wake_service_thread() {
    {
        std::lock_guard lock(service_mutex);
        service_woken = true;
    }
    stop_reported.notify_all();
}

void wait_step(const std::atomic<ServiceState>& state,
               std::chrono::steady_clock::time_point until) {
    // Nothing is queued for the service thread on Linux: it sleeps on the stop itself, or until
    // it is woken for a request.
    std::unique_lock lock(service_mutex);
    stop_reported.wait_until(lock, until, [&state] {
        return state != ServiceState::running || std::exchange(service_woken, false);
    });
}

void stop_self(Fault fault) {
    // systemd shows the error with the failed unit, and the non-zero exit lets Restart= apply.
    fault_code =
        fault.system_error != 0 ? fault.system_error : static_cast<int>(fault.service_code);
    if (fault.system_error != 0) sd_notifyf(0, "ERRNO=%d", fault.system_error);
    // The main thread's sigwait takes it like a stop from systemd. Without a dispatcher (a test
    // harness drives the service) there is nobody to wake.
    if (dispatcher_waiting) kill(getpid(), SIGTERM);
}

void report_stop_progress(std::chrono::milliseconds /*wait_hint*/) {
    // systemd bounds the stop itself (TimeoutStopSec=) and needs no check points.
}

void end_now(uint32_t service_code) {
    // A failed exit lets Restart= apply. Nothing is flushed that could wait on a stuck thread.
    _exit(service_code == 0 ? 0 : 1);
}

bool watches_itself() {
    // systemd's watchdog restarts a service whose pings stop.
    return false;
}

std::string ensure_recovery_actions() {
    // The unit file says Restart=.
    return {};
}

void report_activity(const std::string& text) {
    // A line break would end the status field and start another.
    std::string line = text.substr(0, text.find('\n'));
    sd_notifyf(0, "STATUS=%s", line.c_str());
}

std::chrono::microseconds watchdog_interval() {
    uint64_t interval = 0;
    if (sd_watchdog_enabled(0, &interval) <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(interval);
}

void report_alive() {
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace platform
