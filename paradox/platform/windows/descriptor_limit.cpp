// The descriptor limit on Windows: sockets are handles, not bounded by a per-process soft limit,
// so there is nothing to raise.
#include "paradox/platform/descriptor_limit.hpp"

namespace platform {

void raise_descriptor_limit() {}

}  // namespace platform
