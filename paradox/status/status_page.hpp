// The two forms of the status: Prometheus's text exposition format and JSON, the same facts in
// each. Neither holds a login, a password or a host.
#pragma once
#include <string>

#include "paradox/status/status_figures.hpp"

namespace paradox {

std::string metrics_text(const StatusSnapshot& snapshot);
std::string status_json(const StatusSnapshot& snapshot);

}  // namespace paradox
