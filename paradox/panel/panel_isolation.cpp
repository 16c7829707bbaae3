// The rule that sets apart a panel on which the library faults. One fault splits nothing: a
// library may fault once for reasons of its own. A fault that repeats within the window splits the
// faulting host's panels in two, and a panel named by two faults goes to a host of its own at
// once, the rest still split in two. So each repeated fault at least halves the group that holds
// the faulty panel, whether the name was right or not (the library's own thread may fault while a
// call for another panel is under way), and the healthy panels are served again after at most
// ceil(log2 N) + 1 ends.
#include "paradox/panel/panel_isolation.hpp"

#include <iterator>

namespace paradox {

const char* move_reason_name(MoveReason reason) {
    switch (reason) {
        case MoveReason::named:
            return "named";
        case MoveReason::alone:
            return "alone";
        case MoveReason::split:
            return "split";
        case MoveReason::rejoined:
            return "rejoined";
    }
    return "unknown";
}

namespace {

constexpr const char* named_reason = "the library ended twice while serving it";
constexpr const char* alone_reason = "the library ended again while it was alone in its host";
constexpr const char* isolated_reason = "isolated";

}  // namespace

PanelIsolation::PanelIsolation(bool isolated, Clock::duration window)
    : isolated_(isolated), window_(window) {}

uint32_t PanelIsolation::new_group(Group group) {
    const uint32_t host = next_host_++;
    groups_.emplace(host, std::move(group));
    return host;
}

uint32_t PanelIsolation::host_of(uint32_t panel_id) {
    if (auto found = host_by_panel_.find(panel_id); found != host_by_panel_.end())
        return found->second;
    uint32_t host = shared_host;
    if (isolated_) {
        host = new_group({std::nullopt, isolated_reason});
    } else {
        groups_.try_emplace(shared_host);
    }
    host_by_panel_[panel_id] = host;
    return host;
}

std::optional<PanelMove> PanelIsolation::entry_changed(uint32_t panel_id) {
    namings_.erase(panel_id);
    auto found = host_by_panel_.find(panel_id);
    if (isolated_ || found == host_by_panel_.end() || found->second == shared_host)
        return std::nullopt;
    const uint32_t from = found->second;
    groups_.try_emplace(shared_host);
    found->second = shared_host;
    if (panels_of(from).empty()) groups_.erase(from);
    return PanelMove{panel_id, from, shared_host, MoveReason::rejoined};
}

std::optional<uint32_t> PanelIsolation::entry_removed(uint32_t panel_id) {
    namings_.erase(panel_id);
    auto found = host_by_panel_.find(panel_id);
    if (found == host_by_panel_.end()) return std::nullopt;
    const uint32_t host = found->second;
    host_by_panel_.erase(found);
    if (host == shared_host || !panels_of(host).empty()) return std::nullopt;
    groups_.erase(host);
    return host;
}

std::set<uint32_t> PanelIsolation::panels_of(uint32_t host) const {
    std::set<uint32_t> panels;
    for (const auto& [panel_id, panel_host] : host_by_panel_)
        if (panel_host == host) panels.insert(panel_id);
    return panels;
}

std::optional<std::string> PanelIsolation::set_apart_reason(uint32_t panel_id) const {
    auto panel = host_by_panel_.find(panel_id);
    if (panel == host_by_panel_.end()) return std::nullopt;
    auto group = groups_.find(panel->second);
    if (group == groups_.end()) return std::nullopt;
    return group->second.set_apart;
}

bool PanelIsolation::repeated(const Group& group, Clock::time_point now) const {
    return group.last_fault && now - *group.last_fault <= window_;
}

// How many faults have named the panel, this one included, none further apart than the window.
unsigned PanelIsolation::count_naming(uint32_t panel_id, Clock::time_point now) {
    Naming& naming = namings_[panel_id];
    if (naming.count != 0 && now - naming.last > window_) naming.count = 0;
    ++naming.count;
    naming.last = now;
    return naming.count;
}

// Moves the panels given from their host to a new one.
std::vector<PanelMove> PanelIsolation::move(const std::vector<uint32_t>& panels, uint32_t from,
                                            MoveReason reason, Group group) {
    std::vector<PanelMove> moves;
    if (panels.empty()) return moves;
    const uint32_t to = new_group(std::move(group));
    for (uint32_t panel_id : panels) {
        host_by_panel_[panel_id] = to;
        moves.push_back({panel_id, from, to, reason});
    }
    return moves;
}

std::vector<PanelMove> PanelIsolation::host_ended(uint32_t host, std::optional<uint32_t> panel,
                                                  Clock::time_point now) {
    auto found = groups_.find(host);
    if (found == groups_.end() || found->second.set_apart) return {};
    const bool again = repeated(found->second, now);
    found->second.last_fault = now;
    const std::set<uint32_t> panels = panels_of(host);
    std::optional<uint32_t> named;
    if (panel && panels.count(*panel) != 0) named = panel;
    const bool named_twice = named && count_naming(*named, now) >= 2;
    if (panels.size() == 1) {
        // Alone in its host, the panel is the one at fault; the only panel of all has nothing to
        // be set apart from.
        if (host_by_panel_.size() == 1 || !(again || named_twice)) return {};
        groups_.erase(host);
        return move({*panels.begin()}, host, named_twice ? MoveReason::named : MoveReason::alone,
                    {now, named_twice ? named_reason : alone_reason});
    }
    if (!again && !named_twice) return {};
    return split(host, named_twice ? named : std::nullopt, again, now);
}

// The panel named twice goes to a host of its own; the others, after a repeated fault, are split
// in two: the first half stays, the second moves. Both halves keep the fault's time, so that the
// half that faults again is split again at once.
std::vector<PanelMove> PanelIsolation::split(uint32_t host, std::optional<uint32_t> named,
                                             bool halve, Clock::time_point now) {
    std::vector<PanelMove> moves;
    if (named) moves = move({*named}, host, MoveReason::named, {now, named_reason});
    const std::set<uint32_t> rest = panels_of(host);
    if (!halve || rest.size() < 2) return moves;
    const std::vector<uint32_t> second_half(std::next(rest.begin(), (rest.size() + 1) / 2),
                                            rest.end());
    std::vector<PanelMove> halved = move(second_half, host, MoveReason::split, {now, {}});
    moves.insert(moves.end(), halved.begin(), halved.end());
    return moves;
}

}  // namespace paradox
