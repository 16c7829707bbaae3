// Which SDK host serves which panel. Panels share one host until the library faults; a fault
// during a call for a panel names that panel, a fault that no call explains names none, and
// repeated faults split the faulting host's panels until the one at fault is alone. Time and
// faults are handed in, so that the rule is tested without processes.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace paradox {

// Why a panel moved to another host.
enum class MoveReason {
    named,     // the library ended twice while serving it: set apart for good
    alone,     // its host ended again with it alone in it: set apart for good
    split,     // its host ended again, and its panels were split between two hosts
    rejoined,  // its entry changed: it is a new panel, back in the shared host
};
const char* move_reason_name(MoveReason reason);

struct PanelMove {
    uint32_t panel_id = 0;
    uint32_t from_host = 0;
    uint32_t to_host = 0;
    MoveReason reason = MoveReason::split;
};

class PanelIsolation {
  public:
    using Clock = std::chrono::steady_clock;
    // The shared host's number; every other host gets the next number not used before.
    static constexpr uint32_t shared_host = 0;

    // isolated: every panel in a host of its own from the start. A fault counts as repeated when
    // the host's panels faulted no longer than `window` before.
    explicit PanelIsolation(bool isolated = false,
                            Clock::duration window = std::chrono::minutes(10));

    // The host of a panel; a panel not seen before joins the shared host (or, isolated, one of
    // its own).
    uint32_t host_of(uint32_t panel_id);
    // The panel's entry changed: a set-apart panel rejoins the shared host. The move, if any.
    std::optional<PanelMove> entry_changed(uint32_t panel_id);
    // The panel has left the settings. The host it leaves without panels, if any: never the
    // shared one. Added again, it is a new panel.
    std::optional<uint32_t> entry_removed(uint32_t panel_id);
    // Host `host` ended by a fault, during a call for `panel` (or none). The moves it calls for.
    std::vector<PanelMove> host_ended(uint32_t host, std::optional<uint32_t> panel,
                                      Clock::time_point now);

    std::set<uint32_t> panels_of(uint32_t host) const;
    // Why the panel is in a host of its own ("isolated" for the setting), or nothing.
    std::optional<std::string> set_apart_reason(uint32_t panel_id) const;
    std::map<uint32_t, uint32_t> hosts_by_panel() const { return host_by_panel_; }

  private:
    struct Group {
        std::optional<Clock::time_point> last_fault;  // the latest of its panels' faults
        std::optional<std::string> set_apart;         // why its one panel is apart for good
    };
    struct Naming {
        unsigned count = 0;
        Clock::time_point last{};
    };

    uint32_t new_group(Group group);
    bool repeated(const Group& group, Clock::time_point now) const;
    unsigned count_naming(uint32_t panel_id, Clock::time_point now);
    std::vector<PanelMove> move(const std::vector<uint32_t>& panels, uint32_t from,
                                MoveReason reason, Group group);
    std::vector<PanelMove> split(uint32_t host, std::optional<uint32_t> named, bool set_apart,
                                 Clock::time_point now);

    const bool isolated_;
    const Clock::duration window_;
    uint32_t next_host_ = shared_host + 1;
    std::map<uint32_t, uint32_t> host_by_panel_;
    std::map<uint32_t, Group> groups_;
    std::map<uint32_t, Naming> namings_;
};

}  // namespace paradox
