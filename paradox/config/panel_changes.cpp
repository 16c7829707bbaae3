// The difference between two lists of panel entries, by panel id: every field that goes into the
// panel's settings document counts (the id itself is the key).
#include "paradox/config/panel_changes.hpp"

namespace paradox {

namespace {

PanelChange change_of(const ConnectionSettings& before, const ConnectionSettings& after) {
    if (before.login != after.login || before.password != after.password) {
        return PanelChange::credentials;
    }
    if (before.host != after.host || before.port != after.port) return PanelChange::address;
    return PanelChange::unchanged;
}

}  // namespace

std::vector<PanelDifference> compare_panels(const PanelEntries& before, const PanelEntries& after) {
    const PanelEntries old_panels = linked_panels(before);
    const PanelEntries new_panels = linked_panels(after);
    std::vector<PanelDifference> differences;
    for (const PanelEntry& entry : new_panels) {
        PanelEntry old = entry_for_panel(old_panels, entry->panel_id);
        differences.push_back(
            {entry->panel_id, old ? change_of(*old, *entry) : PanelChange::added});
    }
    for (const PanelEntry& entry : old_panels) {
        if (!entry_for_panel(new_panels, entry->panel_id)) {
            differences.push_back({entry->panel_id, PanelChange::removed});
        }
    }
    return differences;
}

}  // namespace paradox
