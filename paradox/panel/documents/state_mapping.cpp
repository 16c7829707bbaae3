// State mapping: the order of the tests below is the behaviour, since a status text may hold
// several words and the earlier rule wins.
#include "paradox/panel/documents/state_mapping.hpp"

#include <string_view>

#include "paradox/log/log.hpp"

namespace paradox {

namespace {

// Views keep the words' lengths known at compile time; this runs for every state change.
bool contains(const std::wstring& text, std::wstring_view word) {
    return text.find(word) != std::wstring::npos;
}

bool contains(const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
}

bool has_armed_word(const std::wstring& status) {
    return contains(status, L"Armed") || contains(status, L"Arming with user") ||
           contains(status, L"Force Armed");
}

// Only a list of several words carries an arming state; a single word resets it.
void update_arm(const std::wstring& status, const std::string& name, int32_t& arm) {
    if (!contains(status, L",")) {
        arm = 0;
    } else if (contains(name, "Area")) {
        // "Sleep Armed" first: it also contains "Armed".
        if (contains(status, L"Sleep Armed")) {
            arm = 2;
        } else {
            arm = has_armed_word(status) ? 1 : 0;
        }
    } else if (contains(name, "Zone") && contains(status, L"Bypassed")) {
        arm = 4;
    }
}

int32_t state_number(const std::wstring& status, bool is_area) {
    if (contains(status, L"Opened")) return 1;
    if (contains(status, L"Closed")) return 2;
    if (contains(status, L"In Exit Delay") && !is_area) return 2;
    if (contains(status, L"Alarm In Memory") && !is_area) return 5;
    if (contains(status, L"Alarm")) return 3;
    if (contains(status, L"Trouble")) return 6;
    if (contains(status, L"Bypassed") && !contains(status, L"Armed")) return 4;
    if (contains(status, L"Ready")) return 4;
    if (is_area && (contains(status, L"In Exit Delay") || has_armed_word(status))) return 4;
    if (status == L"On") return 0;
    if (status == L"Off") return 1;
    return 7;
}

}  // namespace

std::optional<ObjectType> known_object_type(const std::string& kind) {
    if (kind == "Area") return Area;
    if (kind == "Zone") return Zone;
    if (kind == "Door") return Door;
    if (kind == "PGM") return Pgm;
    return std::nullopt;
}

ObjectType object_type_of(const std::string& kind, bool write_line) {
    if (std::optional<ObjectType> known = known_object_type(kind)) return *known;
    if (write_line) log_line("Unknown device: %s\n", kind.c_str());
    return Zone;
}

int32_t map_state(const std::wstring& status, const std::string& name, int32_t& arm,
                  bool write_line) {
    if (write_line) log_line("%s %ls\n", name.c_str(), status.c_str());
    update_arm(status, name, arm);
    return state_number(status, contains(name, "Area"));
}

}  // namespace paradox
