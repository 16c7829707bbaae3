// The descriptor limit on POSIX systems: the soft limit is raised to the hard one.
#include "paradox/platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace platform {

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Failing leaves the old limit, which the service can still work with.
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
