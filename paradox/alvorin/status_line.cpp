// The status line of panels connected and servers logged in.
#include "paradox/alvorin/status_line.hpp"

#include <algorithm>

#include "paradox/config/panel_entries.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/platform/service_manager.hpp"
#include "paradox/server/server_figures.hpp"

namespace paradox {

namespace {

std::string counted(size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

size_t connected_panels(const PanelEntries& panels) {
    return static_cast<size_t>(std::count_if(panels.begin(), panels.end(), [](const auto& entry) {
        return entry->runtime->connected.load();
    }));
}

// Kept as a count where logins happen: a look at each of many connections, once a second, was
// most of what this line cost an idle service.
size_t logged_in_servers() {
    return static_cast<size_t>(server_figures.logged_in.load());
}

}  // namespace

std::string current_activity() {
    const PanelEntries panels = linked_panels(*panel_entries());
    std::string text = activity_text(connected_panels(panels), panels.size(), logged_in_servers());
    // Kept in sight while it lasts, not only in one log line at start.
    if (settings_file_writable_by_all) text += "; settings file writable by every user";
    return text;
}

std::string activity_text(size_t connected_panels, size_t panels, size_t logged_in_servers) {
    return std::to_string(connected_panels) + " of " + counted(panels, "panel") + " connected, " +
           counted(logged_in_servers, "server") + " logged in";
}

void StatusLine::update(Clock::time_point now) {
    if (now - last_look_ < period) return;
    last_look_ = now;
    std::string text = current_activity();
    if (text == text_) return;
    text_ = text;
    platform::report_activity(text);
}

}  // namespace paradox
