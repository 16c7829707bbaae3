// The difference between the panel entries in force and a reload's, panel by panel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paradox/config/panel_changes.hpp"
#include "paradox/config/panel_entries.hpp"

namespace paradox {
namespace {

ConnectionSettings panel(uint32_t id, const std::string& host = "10.0.0.1", uint16_t port = 10000,
                         const std::string& login = "9627", const std::string& password = "pw") {
    ConnectionSettings entry;
    entry.host = host;
    entry.port = port;
    entry.panel_id = id;
    entry.login = login;
    entry.password = password;
    return entry;
}

using enum PanelChange;

// One row of the table: the panel list in force, the list a reload reads, and the differences
// expected in exactly that order.
struct ChangeCase {
    const char* name;
    std::vector<ConnectionSettings> before;
    std::vector<ConnectionSettings> after;
    std::vector<PanelDifference> differences;
};

// The rows show that the differences follow the new list's order, with removed ids after it, and
// that a credentials change is reported even when the address changed too. The duplicate-id row
// expects a single difference for id 1.
const ChangeCase change_cases[] = {
    {"the same list changes nothing",
     {panel(1), panel(2)},
     {panel(1), panel(2)},
     {{1, unchanged}, {2, unchanged}}},
    {"an added panel", {panel(1)}, {panel(1), panel(2)}, {{1, unchanged}, {2, added}}},
    {"a removed panel comes after the new list's",
     {panel(1), panel(2)},
     {panel(2)},
     {{2, unchanged}, {1, removed}}},
    {"another host", {panel(1)}, {panel(1, "10.0.0.2")}, {{1, address}}},
    {"another port", {panel(1)}, {panel(1, "10.0.0.1", 10001)}, {{1, address}}},
    {"another login", {panel(1)}, {panel(1, "10.0.0.1", 10000, "1111")}, {{1, credentials}}},
    {"another password",
     {panel(1)},
     {panel(1, "10.0.0.1", 10000, "9627", "new")},
     {{1, credentials}}},
    {"credentials win over the address",
     {panel(1)},
     {panel(1, "10.0.0.2", 10001, "9627", "new")},
     {{1, credentials}}},
    {"the order follows the new list",
     {panel(1), panel(2), panel(3)},
     {panel(3), panel(1), panel(2)},
     {{3, unchanged}, {1, unchanged}, {2, unchanged}}},
    {"a later entry of the same id is not linked, so its change is none",
     {panel(1), panel(1, "10.9.9.9")},
     {panel(1), panel(1, "10.8.8.8")},
     {{1, unchanged}}},
    {"all at once: added, removed, changed, unchanged",
     {panel(1), panel(3), panel(4)},
     {panel(1), panel(2), panel(3, "10.0.0.1", 10000, "9627", "x")},
     {{1, unchanged}, {2, added}, {3, credentials}, {4, removed}}},
    {"everything removed", {panel(1)}, {}, {{1, removed}}},
};

// With an empty previous list there is nothing to carry run-time state from, so each entry starts
// with fresh state.
PanelEntries entries_of(const std::vector<ConnectionSettings>& read) {
    return entries_from(read, {});
}

TEST(PanelChanges, EachKindOfChange) {
    for (const ChangeCase& c : change_cases) {
        SCOPED_TRACE(c.name);
        // The whole vector is compared, so a wrong order or a missing or extra difference fails
        // the case.
        EXPECT_EQ(compare_panels(entries_of(c.before), entries_of(c.after)), c.differences);
    }
}

// A panel's run-time state is the same object in both lists, whatever changed in its entry.
TEST(PanelChanges, RuntimeStaysWithThePanelId) {
    // The runtime fields are set to non-default values so that a shared object can be told apart
    // from a new one.
    const PanelEntries before = entries_of({panel(1), panel(2)});
    before[0]->runtime->connected = true;
    before[1]->runtime->activity.link_losses = 3;
    // Panel 2 moves to index 0 with a new host and keeps before[1]'s runtime. Panel 3 at index 1
    // is new, and panel 1 at index 2 keeps before[0]'s.
    const PanelEntries after = entries_from({panel(2, "10.0.0.2"), panel(3), panel(1)}, before);
    EXPECT_EQ(after[0]->runtime, before[1]->runtime);
    EXPECT_EQ(after[2]->runtime, before[0]->runtime);
    EXPECT_NE(after[1]->runtime, before[0]->runtime);
    EXPECT_NE(after[1]->runtime, before[1]->runtime);
    // Panel 3's fresh state is not connected, even though before[0] was set to connected.
    EXPECT_FALSE(after[1]->runtime->connected);
}

}  // namespace
}  // namespace paradox
