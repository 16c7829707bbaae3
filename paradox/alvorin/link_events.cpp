// The panel links' event log entries, spaced a minute apart per panel.
#include "paradox/alvorin/link_events.hpp"

#include <string>

#include "paradox/config/panel_entries.hpp"
#include "paradox/platform/event_log.hpp"

namespace paradox {

void LinkEvents::write_changes(Clock::time_point now) {
    for (const PanelEntry& entry : linked_panels(*panel_entries())) {
        std::optional<bool> back = update(entry->panel_id, entry->runtime->connected, now);
        if (!back) continue;
        platform::write_event(*back ? platform::ServiceEvent::panel_link_back
                                    : platform::ServiceEvent::panel_link_lost,
                              {std::to_string(entry->panel_id)});
    }
}

std::optional<bool> LinkEvents::update(uint32_t panel_id, bool connected, Clock::time_point now) {
    // A panel seen here for the first time starts with nothing written and no time.
    Panel& panel = panels_[panel_id];
    Written state = connected ? Written::up : Written::down;
    // Nothing is written until the link is first seen up, and that connection only records up.
    if (panel.written == Written::nothing) {
        if (connected) panel.written = Written::up;
        return std::nullopt;
    }
    if (state == panel.written) return std::nullopt;
    // With an entry at 0 s, a change at 20 s waits for a call at 60 s or later, and is then
    // written only if it still differs.
    if (panel.at && now - *panel.at < spacing) return std::nullopt;
    panel.written = state;
    panel.at = now;
    return connected;
}

}  // namespace paradox
