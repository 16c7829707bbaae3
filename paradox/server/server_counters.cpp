// The server side's counters: one set for the process.
#include "paradox/server/server_counters.hpp"

namespace paradox {

ServerCounters& server_counters() {
    static ServerCounters counters;
    return counters;
}

}  // namespace paradox
