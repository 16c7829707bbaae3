// What a reload changes, panel by panel: the difference between the list in force and a new one.
#pragma once
#include <cstdint>
#include <vector>

#include "paradox/config/panel_entries.hpp"

namespace paradox {

enum class PanelChange {
    unchanged,    // left alone: its link, model, servers and waiting commands
    added,        // linked and read whole, as at start
    removed,      // unlinked, its model dropped, its servers closed
    address,      // relinked; its servers stay and get the link status and the states again
    credentials,  // relinked; the servers logged in with the old login or password are closed
};

struct PanelDifference {
    uint32_t panel_id = 0;
    PanelChange change = PanelChange::unchanged;
    bool operator==(const PanelDifference&) const = default;
};

// One difference per linked panel of either list: the new list's panels in its order, then the
// removed ones in the old order. A changed login or password counts as credentials, also when
// the address changed as well.
std::vector<PanelDifference> compare_panels(const PanelEntries& before, const PanelEntries& after);

}  // namespace paradox
