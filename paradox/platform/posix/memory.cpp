// Free memory back to the system on POSIX systems: glibc keeps freed pages inside its heaps until
// asked to trim them; other C libraries return them on their own.
#include "paradox/platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace platform
