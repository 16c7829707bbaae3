// The number of files and sockets the service may hold open at once.
#pragma once

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, so that servers are not turned
// away at a service manager's low default (1,024 under systemd). Does nothing where no such limit
// applies.
void raise_descriptor_limit();

}  // namespace platform
