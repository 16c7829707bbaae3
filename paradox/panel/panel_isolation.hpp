// Which SDK host serves which panel. Panels share one host until the library faults; a fault
// during a call for a panel names that panel, a fault that no call explains names none, and
// repeated faults split the faulting host's panels until the one at fault is alone. Once the
// faults stop, the healthy panels that a split moved away come back to the shared host. Time and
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

// Why a panel moved to another host, or stayed in its own with another standing.
enum class MoveReason {
    named,     // the library ended twice while serving it: set apart
    alone,     // its host ended again with it alone in it: set apart
    split,     // its host ended again, and its panels were split between two hosts
    renewed,   // set apart, its entry changed: a new host of its own, until a quiet period passes
    returned,  // moved away by a split (or renewed), a quiet period passed: back in the shared host
};
const char* move_reason_name(MoveReason reason);

// A panel's move from one host to another. From and to are the same host when the panel stays
// where it is and only its standing changes (under `isolated`, where every panel has a host of
// its own).
struct PanelMove {
    uint32_t panel_id = 0;
    uint32_t from_host = 0;
    uint32_t to_host = 0;
    MoveReason reason = MoveReason::split;
};

// The rule's times.
struct IsolationPaces {
    // A fault repeats an earlier one of the same host or panel within this time.
    std::chrono::steady_clock::duration repeat = std::chrono::hours(1);
    // Panels moved away by a split go back to the shared host after this time without a fault of
    // theirs or of the shared host.
    std::chrono::steady_clock::duration quiet = std::chrono::minutes(10);
    // A panel removed from the settings is remembered this long, should it come back.
    std::chrono::steady_clock::duration memory = std::chrono::hours(1);
};

class PanelIsolation {
  public:
    using Clock = std::chrono::steady_clock;
    using Paces = IsolationPaces;
    // The shared host's number; every other host gets the next number not used before.
    static constexpr uint32_t shared_host = 0;

    // isolated: every panel in a host of its own from the start.
    explicit PanelIsolation(bool isolated = false, Paces paces = {});

    // The host of a panel; a panel not seen before joins the shared host (or, isolated, one of
    // its own).
    uint32_t host_of(uint32_t panel_id);
    // The panel enters the settings. One that left them set apart less than the memory's time
    // ago is set apart again, in a host of its own.
    void entry_added(uint32_t panel_id, Clock::time_point now);
    // The panel's entry changed: a set-apart panel starts again in a new host of its own and
    // returns to the shared host after a quiet period. The move, if any.
    std::optional<PanelMove> entry_changed(uint32_t panel_id, Clock::time_point now);
    // The panel has left the settings. The host it leaves without panels, if any: never the
    // shared one.
    std::optional<uint32_t> entry_removed(uint32_t panel_id, Clock::time_point now);
    // Host `host` ended by a fault, during a call for `panel` (or none). The moves it calls for.
    std::vector<PanelMove> host_ended(uint32_t host, std::optional<uint32_t> panel,
                                      Clock::time_point now);
    // The panels of one host whose quiet period has passed, back to the shared host: one host's at
    // a time, and only while the shared host is quiet too.
    std::vector<PanelMove> returns_due(Clock::time_point now);

    // The host of a panel already placed, without placing one.
    std::optional<uint32_t> placed(uint32_t panel_id) const;
    std::set<uint32_t> panels_of(uint32_t host) const;
    // Why a fault put the panel in a host of its own, or nothing.
    std::optional<std::string> set_apart_reason(uint32_t panel_id) const;
    std::map<uint32_t, uint32_t> hosts_by_panel() const { return host_by_panel_; }

  private:
    struct Group {
        std::optional<Clock::time_point> last_fault;  // the latest of its panels' faults
        std::optional<std::string> set_apart;         // why its one panel is apart
        // Since when it has been quiet on probation: its panels return to the shared host once
        // the quiet period has passed (set by a split, or a set-apart panel's changed entry).
        std::optional<Clock::time_point> returns_from;
    };
    struct Naming {
        unsigned count = 0;
        Clock::time_point last{};
    };
    // What is kept of a panel that left the settings.
    struct Memory {
        Clock::time_point left{};
        std::optional<Naming> naming;
        std::optional<Group> group;  // when it was set apart
    };

    uint32_t new_group(Group group);
    void place(uint32_t panel_id, uint32_t host);
    bool within(std::optional<Clock::time_point> then, Clock::duration span,
                Clock::time_point now) const;
    unsigned count_naming(uint32_t panel_id, Clock::time_point now);
    std::vector<PanelMove> move(const std::vector<uint32_t>& panels, uint32_t from,
                                MoveReason reason, Group group);
    std::vector<PanelMove> set_apart_alone(uint32_t host, Group& group, bool named_twice,
                                           Clock::time_point now);
    std::vector<PanelMove> split(uint32_t host, std::optional<uint32_t> named, bool set_apart,
                                 Clock::time_point now);
    void forget_old_memories(Clock::time_point now);

    const bool isolated_;
    const Paces paces_;
    uint32_t next_host_ = shared_host + 1;
    std::map<uint32_t, uint32_t> host_by_panel_;
    std::map<uint32_t, std::set<uint32_t>> panels_by_host_;
    std::map<uint32_t, Group> groups_;
    std::map<uint32_t, Naming> namings_;
    std::map<uint32_t, Memory> memories_;
};

}  // namespace paradox
