// What the panel side tells the servers of a panel. Never blocks on the network: each call
// encodes, copies and posts to the I/O thread.
#pragma once
#include <cstdint>
#include <string>

#include "paradox/config/settings.hpp"
#include "paradox/model/panel_model.hpp"

namespace paradox {

// Command 5 to each connection of the panel that has its tree; logs the update line unless the
// caller sums its changes up instead (write_line false).
void send_update(const PanelObject& object, uint32_t panel_id, bool write_line = true);
// Command 7 to each connection of the panel that has its tree.
void send_trouble_text(const std::string& text, uint32_t panel_id);
// "Connection established" or "Connection lost" to each logged-in connection of the panel.
void send_link_status(const ConnectionSettings& entry);
// The tree to each logged-in connection of the panel that does not hold it whole yet.
void send_new_tree(uint32_t panel_id);

}  // namespace paradox
