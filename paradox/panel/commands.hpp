// Executing the servers' control commands on the panel: arm or disarm an area, switch a PGM
// output on or off. The server gets no answer; the new state comes back through monitoring.
#pragma once
#include <cstdint>

#include "paradox/server/control_queue.hpp"

namespace paradox {

// Type 1 controls an area, type 4 a PGM output; any other type is dropped without a trace.
void execute_command(const ControlCommand& command);

// Hand the control document to the SDK for panel_id and log the outcome.
void control_area(bool on, int32_t number, int32_t panel_id);
void control_pgm(bool on, int32_t number, int32_t panel_id);

}  // namespace paradox
