// The list of panel entries in force. Readers on every thread (the panel worker, the I/O thread's
// logins, the SDK's callbacks, the status listener) copy the pointer and read the list without a
// lock; a reload builds a new list and swaps the pointer.
#include "paradox/config/panel_entries.hpp"

#include <mutex>
#include <unordered_set>

namespace paradox {

namespace {

// Held only to copy or swap the pointer. A plain mutex rather than std::atomic<std::shared_ptr>,
// whose lock the thread sanitizer does not see.
std::mutex entries_mutex;
PanelList entries_in_force = std::make_shared<const PanelEntries>();

}  // namespace

PanelList panel_entries() {
    std::lock_guard lock(entries_mutex);
    return entries_in_force;
}

void install_panel_entries(PanelEntries entries) {
    auto list = std::make_shared<const PanelEntries>(std::move(entries));
    std::lock_guard lock(entries_mutex);
    entries_in_force.swap(list);
}

PanelEntries entries_from(std::vector<ConnectionSettings> read, const PanelEntries& current) {
    PanelEntries entries;
    for (ConnectionSettings& entry : read) {
        if (PanelEntry old = entry_for_panel(current, entry.panel_id)) entry.runtime = old->runtime;
        entries.push_back(std::make_shared<const ConnectionSettings>(std::move(entry)));
    }
    return entries;
}

PanelEntry append_panel_entry(ConnectionSettings entry) {
    auto added = std::make_shared<const ConnectionSettings>(std::move(entry));
    PanelEntries entries = *panel_entries();
    entries.push_back(added);
    install_panel_entries(std::move(entries));
    return added;
}

PanelEntry entry_for_panel(const PanelEntries& entries, uint32_t panel_id) {
    for (const PanelEntry& entry : entries) {
        if (entry->panel_id == panel_id) return entry;
    }
    return nullptr;
}

PanelEntry entry_for_panel(uint32_t panel_id) {
    return entry_for_panel(*panel_entries(), panel_id);
}

PanelEntries linked_panels(const PanelEntries& entries) {
    PanelEntries panels;
    std::unordered_set<uint32_t> seen;
    for (const PanelEntry& entry : entries) {
        if (seen.insert(entry->panel_id).second) panels.push_back(entry);
    }
    return panels;
}

}  // namespace paradox
