// A last word before a fault ends the process: a crash of any thread runs it once, then the
// process ends as it would have without it (the same signal or exception code), so that whoever
// watches the process still sees what ended it.
#pragma once

namespace platform {

// Runs inside the fault's handler: it may only write to a descriptor or handle, with no lock,
// no allocation and no C++ library call.
using LastWord = void (*)();

void on_fault(LastWord last_word);

}  // namespace platform
