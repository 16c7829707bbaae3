// The panel entries in force: an immutable list that a settings reload replaces whole, and each
// panel's run-time state, which stays with its panel id across such a swap.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace paradox {

// What the panel session records of a panel while the service runs, for the status listener,
// which reads it without a lock. Times are UTC microseconds; 0: not yet.
struct PanelActivity {
    std::atomic<uint64_t> link_changed_us{0};  // when `connected` last changed
    std::atomic<uint64_t> link_losses{0};      // links that were up and went down
    std::atomic<uint64_t> last_event_us{0};    // last state change or trouble text
    std::atomic<uint64_t> commands_done{0};
    std::atomic<uint64_t> commands_stale{0};    // dropped: waited too long
    std::atomic<uint64_t> commands_offline{0};  // dropped: panel not connected
    std::atomic<uint64_t> commands_failed{0};
    std::atomic<uint64_t> commands_slow{0};  // done or failed, but past the slow-answer limit
    std::atomic<uint64_t> state_changes{0};  // objects' states the library reported changed
    // Commands run, from a server's frame to the library's answer: how many, and their time.
    std::atomic<uint64_t> commands_timed{0};
    std::atomic<uint64_t> command_round_trip_us{0};
};

// The fields the panel session changes at run time. Shared by every list that holds the panel,
// so a reload neither resets nor copies them.
struct PanelRuntime {
    std::atomic<bool> connected{false};
    // The link is up but the panel's module has stopped answering in time; its polls are spaced
    // out.
    std::atomic<bool> slow{false};
    std::atomic<uint64_t> last_trouble_report{0};  // microseconds; 0: no trouble text sent yet
    // Losses the SDK reported, counted by its callback after its disconnect, so the worker can
    // tell that a link it has just opened was lost before it marked it connected.
    std::atomic<uint32_t> sdk_losses{0};
    PanelActivity activity;
};

// One panel entry of the settings file. Never changed once in a list; its run-time state is.
struct ConnectionSettings {
    std::string host;
    uint16_t port = 0;
    uint32_t panel_id = 0;
    std::string login;
    std::string password;
    std::shared_ptr<PanelRuntime> runtime = std::make_shared<PanelRuntime>();
};

using PanelEntry = std::shared_ptr<const ConnectionSettings>;
// Panel entries in file order. A holder keeps its list, and every entry in it, alive and
// unchanged for as long as it holds it, whatever a reload puts in force meanwhile.
using PanelEntries = std::vector<PanelEntry>;
using PanelList = std::shared_ptr<const PanelEntries>;

// The list in force; never null.
PanelList panel_entries();
// Puts a list in force at once for every later reader.
void install_panel_entries(PanelEntries entries);
// The list of the entries read, each with the run-time state of the first entry of its panel id
// in `current`, so that a panel's link, figures and pace carry over into the new list.
PanelEntries entries_from(std::vector<ConnectionSettings> read, const PanelEntries& current);
// Puts in force the list with one entry more at its end; gives that entry (tests, benchmarks).
PanelEntry append_panel_entry(ConnectionSettings entry);
// The first entry for a panel id, as every lookup by panel id takes it; null when there is none.
PanelEntry entry_for_panel(uint32_t panel_id);
PanelEntry entry_for_panel(const PanelEntries& entries, uint32_t panel_id);
// The first entry of each panel id, in list order: the panels the service links. A later entry
// with the same id would redirect the same panel of the SDK, which knows panels by id alone.
PanelEntries linked_panels(const PanelEntries& entries);

}  // namespace paradox
