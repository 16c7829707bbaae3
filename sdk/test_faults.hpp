// Faults of a maker's library that the service must survive, played by the stand-in library only
// when a test asks through the environment; never reachable from the network.
#pragma once
#include <cstdint>
#include <optional>

namespace paradox::sdk {

// Plays the fault that the file named by ALVORIN_TEST_SDK_FAULT asks for at `where` (an entry
// point's name, or "callback" on the library's callback thread); the file holds one request a
// line, and the first that concerns `where` and `panel_id` is played: "crash WHERE" writes through
// a pointer near null, after removing the file so that the next process runs clean; "hang WHERE"
// never returns. Does nothing when the variable is not set, the file is missing or names another
// place. "panel-crash WHERE N" crashes at WHERE whenever it is called for panel N, and keeps the
// file, as a library does whose fault is tied to one panel's data, and "panel-hang WHERE N" hangs
// there; "panel-crash-later WHERE N MS" crashes on a thread of the library MS milliseconds after
// WHERE succeeded for panel N, with no call for it under way.
void play_test_fault(const char* where, uint32_t panel_id = 0);
// After WHERE succeeded for panel N: starts the late crash that the file asks for, if any.
void play_test_fault_later(const char* where, uint32_t panel_id);

// A load played in place of a fault, asked for as "ACTION WHERE AMOUNT SECONDS":
// - "flood StartMonitoring RATE SECONDS": for SECONDS, RATE state changes a second on a thread of
//   the library's own, as a chattering sensor or a faulty library reports them;
// - "large ReadAllZones COUNT 0": COUNT zones more in the zone list than the panel has.
// Nothing when the variable is not set, the file is missing or asks for another load or place.
struct TestLoad {
    unsigned amount = 0;
    unsigned seconds = 0;
};
std::optional<TestLoad> test_load(const char* action, const char* where);

// At the library's load: "helper load 0 SECONDS" starts a helper process that runs for SECONDS and
// inherits whatever the process lets a started program inherit, as a library's logging or update
// helper does.
void start_test_helper();
// Starts that helper; one source file per system.
void start_helper_process(unsigned seconds);

}  // namespace paradox::sdk
