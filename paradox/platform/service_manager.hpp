// The seam to the platform's service manager (systemd on Linux, the SCM on Windows).
#pragma once
#include <cstdint>

namespace platform {

using ServiceMain = void (*)();
using ControlHandler = void (*)(uint32_t control);

enum class ServiceState : uint32_t { stopped = 1, running = 4 };

// Runs service_main as the service; returns once the service has stopped. False (with the
// platform's error code in error) when the process cannot run as a service.
bool run_dispatcher(ServiceMain service_main, int& error);
// Registers the handler for stop and shutdown controls; false with an error code on failure.
bool register_handler(ControlHandler handler, int& error);
// Tells the service manager the service's state.
void report(ServiceState state);
// Asks the service manager to stop this service, as a stop control would: for a start-up
// failure that leaves the service nothing to do.
void stop_self();

}  // namespace platform
