// The SDK host: runs the panel maker's library for the service, in a process of its own, so that
// a crash or a call that never returns costs the service a restart of this process and nothing
// else. It carries out the service's calls one at a time, in order, and passes the library's
// callbacks back as events.
#pragma once
#include "paradox/platform/child_process.hpp"

namespace paradox::sdk_host {

// Loads the library, greets the service, then serves it until the channel ends; returns the
// program's exit code.
int serve(platform::ParentChannel& channel);

}  // namespace paradox::sdk_host
