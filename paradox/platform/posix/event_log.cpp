// Linux has no event log of this kind: the journal already holds what systemd says of the unit.
#include "paradox/platform/event_log.hpp"

namespace platform {

void write_event(ServiceEvent /*event*/, const std::vector<std::string>& /*texts*/) {}

}  // namespace platform
