// The panel links' event log entries, spaced a minute apart per panel.
#include "paradox/alvorin/link_events.hpp"

#include <string>

#include "paradox/config/settings.hpp"
#include "paradox/platform/event_log.hpp"

namespace paradox {

void LinkEvents::write_changes(Clock::time_point now) {
    for (size_t index = 0; index < connection_list.size(); ++index) {
        std::optional<bool> back = update(index, connection_list[index].connected, now);
        if (!back) continue;
        platform::write_event(*back ? platform::ServiceEvent::panel_link_back
                                    : platform::ServiceEvent::panel_link_lost,
                              {std::to_string(connection_list[index].panel_id)});
    }
}

std::optional<bool> LinkEvents::update(size_t index, bool connected, Clock::time_point now) {
    if (index >= panels_.size()) panels_.resize(index + 1);
    Panel& panel = panels_[index];
    Written state = connected ? Written::up : Written::down;
    if (panel.written == Written::nothing) {
        if (connected) panel.written = Written::up;
        return std::nullopt;
    }
    if (state == panel.written) return std::nullopt;
    if (panel.at && now - *panel.at < spacing) return std::nullopt;
    panel.written = state;
    panel.at = now;
    return connected;
}

}  // namespace paradox
