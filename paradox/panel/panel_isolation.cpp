// The rule that sets apart a panel on which the library faults. One fault splits nothing: a
// library may fault once for reasons of its own. A fault that repeats within the hour splits the
// faulting host's panels in two, and a panel named by two faults goes to a host of its own at
// once, the rest still split in two. So each repeated fault at least halves the group that holds
// the faulty panel, whether the name was right or not (the library's own thread may fault while a
// call for another panel is under way), and the healthy panels are served again after at most
// ceil(log2 N) + 1 ends. The halves that moved away come back to the shared host one at a time,
// each after a quiet period, so that a site ends up with one host and the faulty panel's own.
#include "paradox/panel/panel_isolation.hpp"

#include <algorithm>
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
        case MoveReason::renewed:
            return "renewed";
        case MoveReason::returned:
            return "returned";
    }
    return "unknown";
}

namespace {

constexpr const char* named_reason = "the library ended twice while serving it";
constexpr const char* alone_reason = "the library ended again while it was alone in its host";

}  // namespace

PanelIsolation::PanelIsolation(bool isolated, Paces paces) : isolated_(isolated), paces_(paces) {}

uint32_t PanelIsolation::new_group(Group group) {
    const uint32_t host = next_host_++;
    groups_.emplace(host, std::move(group));
    return host;
}

bool PanelIsolation::within(std::optional<Clock::time_point> then, Clock::duration span,
                            Clock::time_point now) const {
    return then && now - *then <= span;
}

// The panel goes to `host`, out of the host it had.
void PanelIsolation::place(uint32_t panel_id, uint32_t host) {
    if (auto had = host_by_panel_.find(panel_id); had != host_by_panel_.end()) {
        auto panels = panels_by_host_.find(had->second);
        panels->second.erase(panel_id);
        if (panels->second.empty()) panels_by_host_.erase(panels);
    }
    host_by_panel_[panel_id] = host;
    panels_by_host_[host].insert(panel_id);
}

uint32_t PanelIsolation::host_of(uint32_t panel_id) {
    if (auto found = host_by_panel_.find(panel_id); found != host_by_panel_.end())
        return found->second;
    uint32_t host = shared_host;
    if (isolated_) {
        host = new_group({});
    } else {
        groups_.try_emplace(shared_host);
    }
    place(panel_id, host);
    return host;
}

void PanelIsolation::entry_added(uint32_t panel_id, Clock::time_point now) {
    forget_old_memories(now);
    auto memory = memories_.find(panel_id);
    if (memory == memories_.end()) return;
    const Memory kept = std::move(memory->second);
    memories_.erase(memory);
    if (kept.naming) namings_[panel_id] = *kept.naming;
    if (!kept.group) return;
    const uint32_t from = host_of(panel_id);
    if (from != shared_host && panels_of(from).size() == 1) groups_.erase(from);
    place(panel_id, new_group(*kept.group));
}

std::optional<PanelMove> PanelIsolation::entry_changed(uint32_t panel_id, Clock::time_point now) {
    namings_.erase(panel_id);
    auto found = host_by_panel_.find(panel_id);
    if (found == host_by_panel_.end()) return std::nullopt;
    const uint32_t from = found->second;
    auto group = groups_.find(from);
    if (group == groups_.end() || !group->second.set_apart) return std::nullopt;
    Group renewed{std::nullopt, group->second.set_apart, now};
    groups_.erase(group);
    const uint32_t to = new_group(std::move(renewed));
    place(panel_id, to);
    return PanelMove{panel_id, from, to, MoveReason::renewed};
}

std::optional<uint32_t> PanelIsolation::entry_removed(uint32_t panel_id, Clock::time_point now) {
    forget_old_memories(now);
    Memory memory{now, std::nullopt, std::nullopt};
    if (auto naming = namings_.find(panel_id); naming != namings_.end()) {
        memory.naming = naming->second;
        namings_.erase(naming);
    }
    auto found = host_by_panel_.find(panel_id);
    if (found == host_by_panel_.end()) return std::nullopt;
    const uint32_t host = found->second;
    auto group = groups_.find(host);
    if (group != groups_.end() && group->second.set_apart) memory.group = group->second;
    if (memory.naming || memory.group) memories_[panel_id] = memory;
    auto panels = panels_by_host_.find(host);
    panels->second.erase(panel_id);
    if (panels->second.empty()) panels_by_host_.erase(panels);
    host_by_panel_.erase(found);
    if (host == shared_host || !panels_of(host).empty()) return std::nullopt;
    groups_.erase(host);
    return host;
}

void PanelIsolation::forget_old_memories(Clock::time_point now) {
    std::erase_if(memories_,
                  [&](const auto& memory) { return now - memory.second.left > paces_.memory; });
}

std::optional<uint32_t> PanelIsolation::placed(uint32_t panel_id) const {
    auto found = host_by_panel_.find(panel_id);
    if (found == host_by_panel_.end()) return std::nullopt;
    return found->second;
}

std::set<uint32_t> PanelIsolation::panels_of(uint32_t host) const {
    auto found = panels_by_host_.find(host);
    return found == panels_by_host_.end() ? std::set<uint32_t>{} : found->second;
}

std::optional<std::string> PanelIsolation::set_apart_reason(uint32_t panel_id) const {
    auto panel = host_by_panel_.find(panel_id);
    if (panel == host_by_panel_.end()) return std::nullopt;
    auto group = groups_.find(panel->second);
    if (group == groups_.end()) return std::nullopt;
    return group->second.set_apart;
}

// How many faults have named the panel, this one included, none further apart than a repeat.
unsigned PanelIsolation::count_naming(uint32_t panel_id, Clock::time_point now) {
    Naming& naming = namings_[panel_id];
    if (naming.count != 0 && now - naming.last > paces_.repeat) naming.count = 0;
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
        place(panel_id, to);
        moves.push_back({panel_id, from, to, reason});
    }
    return moves;
}

std::vector<PanelMove> PanelIsolation::host_ended(uint32_t host, std::optional<uint32_t> panel,
                                                  Clock::time_point now) {
    auto found = groups_.find(host);
    if (found == groups_.end()) return {};
    Group& group = found->second;
    if (group.set_apart) {
        // Apart already; one whose changed entry faults again stays apart for good.
        group.returns_from.reset();
        group.last_fault = now;
        return {};
    }
    const bool again = within(group.last_fault, paces_.repeat, now);
    group.last_fault = now;
    const std::set<uint32_t> panels = panels_of(host);
    std::optional<uint32_t> named;
    if (panel && panels.count(*panel) != 0) named = panel;
    const bool named_twice = named && count_naming(*named, now) >= 2;
    if (panels.size() == 1) {
        // Alone in its host, the panel is the one at fault; the only panel of all has nothing to
        // be set apart from.
        if (host_by_panel_.size() == 1 || !(again || named_twice)) return {};
        return set_apart_alone(host, group, named_twice, now);
    }
    if (!again && !named_twice) return {};
    return split(host, named_twice ? named : std::nullopt, again, now);
}

// The one panel of a host is set apart: where it is, unless that is the shared host, which
// never holds a panel set apart.
std::vector<PanelMove> PanelIsolation::set_apart_alone(uint32_t host, Group& group,
                                                       bool named_twice, Clock::time_point now) {
    const uint32_t panel_id = *panels_of(host).begin();
    const MoveReason reason = named_twice ? MoveReason::named : MoveReason::alone;
    const char* why = named_twice ? named_reason : alone_reason;
    if (host == shared_host) return move({panel_id}, host, reason, {now, why, std::nullopt});
    group.set_apart = why;
    group.returns_from.reset();
    return {{panel_id, host, host, reason}};
}

// The panel named twice goes to a host of its own; the others, after a repeated fault, are split
// in two: the first half stays, the second moves. Both halves keep the fault's time, so that the
// half that faults again is split again at once; the half that moved returns to the shared host
// after a quiet period.
std::vector<PanelMove> PanelIsolation::split(uint32_t host, std::optional<uint32_t> named,
                                             bool halve, Clock::time_point now) {
    std::vector<PanelMove> moves;
    if (named) moves = move({*named}, host, MoveReason::named, {now, named_reason, std::nullopt});
    const std::set<uint32_t> rest = panels_of(host);
    if (!halve || rest.size() < 2) return moves;
    const std::vector<uint32_t> second_half(std::next(rest.begin(), (rest.size() + 1) / 2),
                                            rest.end());
    std::vector<PanelMove> halved = move(second_half, host, MoveReason::split, {now, {}, now});
    moves.insert(moves.end(), halved.begin(), halved.end());
    return moves;
}

std::vector<PanelMove> PanelIsolation::returns_due(Clock::time_point now) {
    if (!isolated_) {
        auto shared = groups_.find(shared_host);
        if (shared != groups_.end() && within(shared->second.last_fault, paces_.quiet, now))
            return {};
    }
    for (auto group = groups_.begin(); group != groups_.end(); ++group) {
        const auto& [host, standing] = *group;
        if (!standing.returns_from) continue;
        const Clock::time_point quiet_since =
            std::max(*standing.returns_from, standing.last_fault.value_or(Clock::time_point{}));
        if (now - quiet_since < paces_.quiet) continue;
        std::vector<PanelMove> moves;
        const uint32_t to = isolated_ ? host : shared_host;
        for (uint32_t panel_id : panels_of(host)) {
            moves.push_back({panel_id, host, to, MoveReason::returned});
            if (!isolated_) place(panel_id, shared_host);
        }
        if (isolated_) {
            group->second = {standing.last_fault, std::nullopt, std::nullopt};
        } else {
            groups_.try_emplace(shared_host);
            groups_.erase(group);
        }
        return moves;
    }
    return {};
}

}  // namespace paradox
