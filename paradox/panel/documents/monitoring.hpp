// Live states and trouble texts from the panel's monitoring documents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/model/panel_model.hpp"
#include "sdk_api/paradox_api.h"

namespace paradox {

class ChangeLines;

// One object state named in a monitoring document: an attribute such as Zone12="Closed".
struct MonitoringEntry {
    std::string name;  // the whole attribute name, UTF-8
    ObjectType type = Zone;
    int32_t number = 0;
    std::wstring status;  // the attribute's value, unchanged
};

// The SDK's monitoring callback, on the SDK's threads. Nothing escapes: any fault is logged as
// "paradox: monitoring error" and the document changes nothing.
void PARADOX_API_CALL on_monitoring_status(uint32_t panel_id, const sdk_char* text);

// Called before a panel's monitoring starts: from then until its first document is parsed, an
// object that a callback sets keeps that newer state against the document.
void expect_first_monitoring(uint32_t panel_id);

// The first monitoring document after a connection; faults escape to the caller and set no state.
void parse_monitoring_info(uint32_t panel_id, const std::wstring& text);

// Values of every "PanelTrouble" attribute, in document order; faults are logged and the texts
// found before them returned.
std::vector<std::string> parse_troubles_info(const std::wstring& text);

// The state-change lines of every panel, bounded per panel: a burst in full, then a summary a
// period. The panel worker writes the summaries that are due on each pass.
ChangeLines& state_change_lines();

// Sets both states of every object matching an entry, and broadcasts each, under one holding of
// model_mutex so that two documents never interleave. Every change is broadcast; its log lines
// are bounded by state_change_lines().
void update_objects(uint32_t panel_id, const std::vector<MonitoringEntry>& entries);

}  // namespace paradox
