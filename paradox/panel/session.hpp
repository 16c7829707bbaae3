// The panel worker: connects every panel, reads it whole, monitors it, reconnects it when lost,
// executes the servers' queued commands and polls the panel's troubles.
#pragma once
#include <cstdint>

#include "paradox/config/settings.hpp"
#include "paradox/sdk_api/paradox_api.h"

namespace paradox {

// Thread function of the panel worker; returns once stop_requested is seen, after unregistering
// the SDK's callbacks and disconnecting every panel.
void panel_worker();

// The SDK's connection-status callback: "DISCONNECTED" marks the panel lost.
void PARADOX_API_CALL on_connection_status(uint32_t panel_id, const sdk_char* status);

// Wakes the panel worker early (a new command or a stop); it also wakes by itself within 100 ms.
void wake_panel_worker();

// Forgets every panel's retry delay (tests).
void reset_panel_session();

}  // namespace paradox
