// Faults of a maker's library that the service must survive, played by the stand-in library only
// when a test asks through the environment; never reachable from the network.
#pragma once

namespace paradox::sdk {

// Plays the fault that the file named by ALVORIN_TEST_SDK_FAULT asks for at `where` (an entry
// point's name, or "callback" on the library's callback thread): "crash WHERE" writes through a
// pointer near null, after removing the file so that the next process runs clean; "hang WHERE"
// never returns. Does nothing when the variable is not set, the file is missing or names another
// place.
void play_test_fault(const char* where);

}  // namespace paradox::sdk
