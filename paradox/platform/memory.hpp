// Handing memory that the service no longer uses back to the system.
#pragma once

namespace platform {

// Returns the allocator's free pages to the system, so that the resident memory a flood of clients
// drove up falls again once they are gone. Costs a walk over the heap: call it after a large
// release, not on every one.
void return_free_memory();

}  // namespace platform
