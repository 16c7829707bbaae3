// Monitoring documents: attributes named after objects carry their status words. Entries are
// collected first and applied afterwards, so a faulty document sets nothing at all.
#include "paradox/panel/documents/monitoring.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "paradox/config/settings.hpp"
#include "paradox/log/change_lines.hpp"
#include "paradox/log/log.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/panel/documents/state_mapping.hpp"
#include "paradox/panel/documents/xml_document.hpp"
#include "paradox/server/broadcast.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/clock.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

using boost::property_tree::wptree;

// A kind word followed by the object's number, and nothing else.
const boost::regex object_name_pattern("([a-zA-Z]+)(\\d+)");

using ObjectKey = std::pair<int32_t, int32_t>;  // type and number

// Per panel whose first document after a connection is still to be applied: the objects that
// callbacks have set since its monitoring started. That document may have been read before those
// callbacks ran, so it must not put their older states back. Guarded by model_mutex.
std::unordered_map<uint32_t, std::set<ObjectKey>> awaiting_first_document;

// What differs between the first document after a connection and the callback's documents.
struct CollectMode {
    bool first_document;  // logs its header and every attribute; skips "PanelTrouble"
    // The callback's panel, whose bounded lines its faults' lines come from; the first document
    // comes once a connection and writes them all.
    uint32_t panel_id = 0;
};

// A line that a callback's document causes: written while its panel's burst lasts, else counted.
bool may_write(CollectMode mode) {
    return mode.first_document || state_change_lines().admit_line(mode.panel_id);
}

// Digits as a 32-bit number; nothing when they exceed it, since no object can carry it.
std::optional<int32_t> object_number(const std::string& digits) {
    int64_t value = 0;
    for (char digit : digits) {
        value = value * 10 + (digit - '0');
        if (value > INT32_MAX) return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// States of a first document whose lines are written; the rest are counted in one line, as a
// status list's objects are.
constexpr size_t states_written = 1024;

void collect_attribute(const std::wstring& key, const std::wstring& value, CollectMode mode,
                       std::vector<MonitoringEntry>& entries) {
    std::string name = to_utf8(key);
    if (mode.first_document && entries.size() < states_written) {
        log_line("%s %s\n", name.c_str(), to_utf8(value).c_str());
    }
    boost::smatch parts;
    std::optional<int32_t> number;
    if (boost::regex_match(name, parts, object_name_pattern)) number = object_number(parts[2]);
    if (!number) {
        if (may_write(mode)) log_line("Paradox: Can not find correct panel info\n");
        return;
    }
    const std::string kind = parts[1];
    ObjectType type = object_type_of(kind, known_object_type(kind) || may_write(mode));
    entries.push_back({std::move(name), type, *number, value});
}

std::vector<MonitoringEntry> collect_entries(const std::wstring& text, CollectMode mode) {
    const wptree document = read_document(text);
    const wptree& panel_info = document.get_child(L"PanelInfo");
    if (mode.first_document) log_line("parse_monitoring_info:\n");
    std::vector<MonitoringEntry> entries;
    for (const auto& child : panel_info) {
        if (mode.first_document && child.first == L"PanelTrouble") continue;
        for (const auto& attribute : child.second.get_child(L"<xmlattr>")) {
            collect_attribute(attribute.first, attribute.second.data(), mode, entries);
        }
    }
    if (mode.first_document && entries.size() > states_written) {
        log_line(
            "Paradox: %zu more states of the first monitoring document read, not written one "
            "by one\n",
            entries.size() - states_written);
    }
    return entries;
}

// The SDK's text is valid only during its call.
std::wstring copy_sdk_text(const sdk_char* text) {
    return sdk_text::wide_from_sdk(text);
}

// Every change reaches the servers; its two log lines only while the panel's burst lasts.
void apply_entry(const MonitoringEntry& entry, uint32_t panel_id, PanelObject& object) {
    const bool in_full =
        state_change_lines().admit(panel_id, entry.name, to_utf8_for_log(entry.status));
    int32_t arm = 0;
    object.paradox_state = map_state(entry.status, entry.name, arm, in_full);
    object.arm_state = arm;
    send_update(object, panel_id, in_full);
}

// Positions of the panel's objects ordered by type and number, list order kept among equals, so
// that a document naming every object of a large panel does not scan the list once per entry.
class ObjectIndex {
  public:
    explicit ObjectIndex(const ObjectList& objects) : objects_(objects), order_(objects.size()) {
        std::iota(order_.begin(), order_.end(), size_t{0});
        std::stable_sort(order_.begin(), order_.end(),
                         [&](size_t a, size_t b) { return key(objects_[a]) < key(objects_[b]); });
    }

    // Positions of the objects with the entry's type and number, in list order.
    std::span<const size_t> matches(const MonitoringEntry& entry) const {
        const Key wanted{entry.type, entry.number};
        auto first = std::partition_point(order_.begin(), order_.end(),
                                          [&](size_t at) { return key(objects_[at]) < wanted; });
        auto last = std::partition_point(first, order_.end(),
                                         [&](size_t at) { return key(objects_[at]) == wanted; });
        return {first, last};
    }

  private:
    using Key = std::pair<int32_t, int32_t>;
    static Key key(const PanelObject& object) { return {object.type, object.number}; }

    const ObjectList& objects_;
    std::vector<size_t> order_;
};

// Under model_mutex: remembers what a callback set while the panel's first document is awaited.
void note_live_changes(uint32_t panel_id, const std::vector<MonitoringEntry>& entries) {
    auto awaiting = awaiting_first_document.find(panel_id);
    if (awaiting == awaiting_first_document.end()) return;
    for (const MonitoringEntry& entry : entries)
        awaiting->second.insert({entry.type, entry.number});
}

// Under model_mutex: the entries of the first document that no callback has overtaken.
std::vector<MonitoringEntry> not_overtaken(uint32_t panel_id,
                                           std::vector<MonitoringEntry> entries) {
    auto awaiting = awaiting_first_document.find(panel_id);
    if (awaiting == awaiting_first_document.end()) return entries;
    std::erase_if(entries, [&](const MonitoringEntry& entry) {
        return awaiting->second.contains({entry.type, entry.number});
    });
    awaiting_first_document.erase(awaiting);
    return entries;
}

void apply_entries(uint32_t panel_id, const std::vector<MonitoringEntry>& entries,
                   ObjectList& objects) {
    const ObjectIndex index(objects);
    for (const MonitoringEntry& entry : entries) {
        for (size_t at : index.matches(entry)) apply_entry(entry, panel_id, objects[at]);
    }
}

}  // namespace

void PARADOX_API_CALL on_monitoring_status(uint32_t panel_id, const sdk_char* text) {
    try {
        const std::wstring copy = copy_sdk_text(text);
        const std::vector<MonitoringEntry> entries =
            collect_entries(copy, {.first_document = false, .panel_id = panel_id});
        update_objects(panel_id, entries);
        if (PanelEntry entry = entry_for_panel(panel_id)) {
            entry->runtime->activity.last_event_us = util::utc_now_us();
            entry->runtime->activity.state_changes += entries.size();
        }
    } catch (...) {
        // A library that sends nothing but faulty documents must not fill the disk either.
        if (state_change_lines().admit_line(panel_id)) log_line("paradox: monitoring error\n");
    }
}

ChangeLines& state_change_lines() {
    static ChangeLines lines;
    return lines;
}

void expect_first_monitoring(uint32_t panel_id) {
    std::lock_guard lock(model_mutex);
    awaiting_first_document[panel_id].clear();
}

void parse_monitoring_info(uint32_t panel_id, const std::wstring& text) {
    std::vector<MonitoringEntry> entries = collect_entries(text, {.first_document = true});
    modify_objects(panel_id, [&](ObjectList& objects) {
        apply_entries(panel_id, not_overtaken(panel_id, std::move(entries)), objects);
    });
}

std::vector<std::string> parse_troubles_info(const std::wstring& text) {
    std::vector<std::string> troubles;
    try {
        const wptree document = read_document(text);
        for (const auto& child : document.get_child(L"PanelInfo")) {
            if (child.first != L"PanelTrouble") continue;
            for (const auto& attribute : child.second.get_child(L"<xmlattr>")) {
                troubles.push_back(to_utf8(attribute.second.data()));
            }
        }
    } catch (const std::exception& error) {
        log_line("Parsing troubles info error: %s\n%s\n", error.what(),
                 to_utf8_for_log(text).c_str());
    }
    return troubles;
}

void update_objects(uint32_t panel_id, const std::vector<MonitoringEntry>& entries) {
    if (entries.empty()) return;
    modify_objects(panel_id, [&](ObjectList& objects) {
        note_live_changes(panel_id, entries);
        apply_entries(panel_id, entries, objects);
    });
}

}  // namespace paradox
