// State-change lines per panel: a burst in full, then one summary a period.
#include "paradox/log/change_lines.hpp"

#include <vector>

#include "paradox/log/log.hpp"

namespace paradox {

namespace {

// A summary's entries stay well inside the log's bound of 1024 bytes, so none is cut.
constexpr std::size_t entry_text = 900;
// An object's name and state as a summary names them: a status text is a few words, and a
// library that sends more cannot make the summary grow with it.
constexpr std::size_t item_text = 96;

long long seconds_between(ChangeLines::Clock::time_point from, ChangeLines::Clock::time_point to) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// "Zone1 Opened, Zone2 Closed" cut into texts that each fit one entry beside its start.
std::vector<std::string> state_lists(
    const std::map<std::string, std::string, std::less<>>& states) {
    std::vector<std::string> lists(1);
    for (const auto& [object, state] : states) {
        std::string item = object + " " + state;
        if (item.size() > item_text) item = item.substr(0, item_text) + "...";
        if (!lists.back().empty() && lists.back().size() + item.size() + 2 > entry_text) {
            lists.emplace_back();
        }
        lists.back() += (lists.back().empty() ? "" : ", ") + item;
    }
    return lists;
}

}  // namespace

ChangeLines::ChangeLines(Clock::time_point (*now)()) : now_(now) {}

ChangeLines::~ChangeLines() {
    const Clock::time_point now = now_();
    for (auto& [panel_id, panel] : panels_) write_summary(panel_id, panel, now);
    write_further_panels(now);
}

ChangeLines::Panel* ChangeLines::panel_now(uint32_t panel_id, Clock::time_point now) {
    auto found = panels_.find(panel_id);
    if (found == panels_.end()) {
        if (panels_.size() >= panels_counted) {
            if (further_panels_left_out_++ == 0) further_panels_since_ = now;
            return nullptr;
        }
        found = panels_.emplace(panel_id, Panel{}).first;
    }
    if (now - found->second.period_start >= period) start_period(panel_id, found->second, now);
    return &found->second;
}

// Counts a line against the panel's burst; true while the burst has room for it.
bool ChangeLines::within_burst(Panel& panel) {
    if (panel.written >= burst) return false;
    ++panel.written;
    return true;
}

bool ChangeLines::admit(uint32_t panel_id, std::string_view object, std::string_view state) {
    std::lock_guard lock(mutex_);
    Panel* panel = panel_now(panel_id, now_());
    if (panel == nullptr) return false;
    if (within_burst(*panel)) return true;
    ++panel->left_out;
    // Kept no longer than a summary shows them, so that the counts' memory stays bounded too.
    object = object.substr(0, item_text);
    state = state.substr(0, item_text + 1);
    auto known = panel->last_states.find(object);
    if (known != panel->last_states.end()) {
        known->second = state;
    } else if (panel->last_states.size() < objects_named) {
        panel->last_states.emplace(object, state);
    } else {
        ++panel->objects_not_named;
    }
    return false;
}

bool ChangeLines::admit_line(uint32_t panel_id) {
    std::lock_guard lock(mutex_);
    Panel* panel = panel_now(panel_id, now_());
    if (panel == nullptr) return false;
    if (within_burst(*panel)) return true;
    ++panel->lines_left_out;
    return false;
}

void ChangeLines::write_due() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    for (auto panel = panels_.begin(); panel != panels_.end();) {
        if (now - panel->second.period_start < period) {
            ++panel;
        } else if (panel->second.left_out == 0 && panel->second.lines_left_out == 0) {
            // A quiet panel is forgotten: a panel removed by a reload leaves nothing behind.
            panel = panels_.erase(panel);
        } else {
            start_period(panel->first, panel->second, now);
            ++panel;
        }
    }
    if (now - further_panels_since_ >= period) write_further_panels(now);
}

void ChangeLines::write_further_panels(Clock::time_point now) {
    if (further_panels_left_out_ == 0) return;
    log_line("Paradox: %zu lines of panel ids beyond the first %zu left out in the last %lld s\n",
             further_panels_left_out_, panels_counted, seconds_between(further_panels_since_, now));
    further_panels_left_out_ = 0;
}

void ChangeLines::clear() {
    std::lock_guard lock(mutex_);
    panels_.clear();
    further_panels_left_out_ = 0;
}

void ChangeLines::start_period(uint32_t panel_id, Panel& panel, Clock::time_point now) {
    write_summary(panel_id, panel, now);
    panel.period_start = now;
    panel.written = 0;
}

void ChangeLines::write_summary(uint32_t panel_id, Panel& panel, Clock::time_point now) {
    if (panel.lines_left_out != 0) {
        log_line(
            "Paradox: panel_id %u: %zu more lines of its documents left out in the last %lld "
            "s\n",
            panel_id, panel.lines_left_out, seconds_between(panel.period_start, now));
        panel.lines_left_out = 0;
    }
    if (panel.left_out == 0) return;
    const std::vector<std::string> lists = state_lists(panel.last_states);
    log_line(
        "Paradox: panel_id %u: %zu more state changes in the last %lld s, summed up; last "
        "states: %s\n",
        panel_id, panel.left_out, seconds_between(panel.period_start, now), lists.front().c_str());
    for (std::size_t at = 1; at < lists.size(); ++at) {
        log_line("Paradox: panel_id %u, last states (continued): %s\n", panel_id,
                 lists[at].c_str());
    }
    if (panel.objects_not_named != 0) {
        log_line(
            "Paradox: panel_id %u: %zu of those changes were of objects beyond the first "
            "%zu, not named\n",
            panel_id, panel.objects_not_named, objects_named);
    }
    panel.left_out = 0;
    panel.last_states.clear();
    panel.objects_not_named = 0;
}

}  // namespace paradox
