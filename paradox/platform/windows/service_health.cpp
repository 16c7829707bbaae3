// The service's status line and liveness pings on Windows: the service control manager has
// neither (its recovery actions act on a process that ends), so these do nothing.
#include "paradox/platform/service_manager.hpp"

namespace platform {

void report_activity(const std::string& /*text*/) {}

std::chrono::microseconds watchdog_interval() {
    return std::chrono::microseconds(0);
}

void report_alive() {}

}  // namespace platform
