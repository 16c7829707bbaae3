// Free memory back to the system on Windows: the C runtime's heap releases its unused blocks on
// request.
#include "paradox/platform/memory.hpp"

#include <malloc.h>

namespace platform {

void return_free_memory() {
    _heapmin();
}

}  // namespace platform
