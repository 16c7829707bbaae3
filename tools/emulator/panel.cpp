// The emulated panel's states, status words, panel file reader and control commands.
#include "tools/emulator/panel.hpp"

#include <utf8.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace paradox::emulator {

namespace {

// Accepts only text that is wholly a decimal int of at least 1: "3" gives 3, while "", "0", "-2",
// "3a" and numbers too large for int give nullopt.
std::optional<int> parse_number(const std::string& text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

// Linear search returning the first object with that number; text that is not a valid number never
// matches anything.
template <typename Object>
Object* find_object(std::vector<Object>& objects, const std::string& number) {
    std::optional<int> wanted = parse_number(number);
    for (Object& object : objects) {
        if (wanted && object.number == *wanted) return &object;
    }
    return nullptr;
}

// Joins words[from..] with single spaces; a start at or past the end gives an empty string.
std::string join(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) text += (text.empty() ? "" : " ") + words[i];
    return text;
}

// The flags are independent: "clear" resets alarm and trouble but leaves open and bypassed as they
// were, and the answer shows the state zone_status derives, so an alarmed zone answers just
// "Alarm".
std::string apply_zone(Zone& zone, const std::string& action) {
    if (action == "open")
        zone.open = true;
    else if (action == "close")
        zone.open = false;
    else if (action == "bypass")
        zone.bypassed = true;
    else if (action == "unbypass")
        zone.bypassed = false;
    else if (action == "alarm")
        zone.alarm = true;
    else if (action == "trouble")
        zone.trouble = true;
    else if (action == "clear")
        zone.alarm = zone.trouble = false;
    else
        return "error unknown zone action '" + action + "'";
    return "ok zone " + std::to_string(zone.number) + " " + zone_status(zone);
}

// "disarm" also clears the alarm, while "arm" and "sleep" keep an alarm already raised.
std::string apply_area(Area& area, const std::string& action) {
    if (action == "arm")
        area.arming = Arming::armed;
    else if (action == "sleep")
        area.arming = Arming::sleep;
    else if (action == "disarm")
        area.arming = Arming::disarmed, area.alarm = false;
    else if (action == "alarm")
        area.alarm = true;
    else if (action == "clear")
        area.alarm = false;
    else
        return "error unknown area action '" + action + "'";
    return "ok area " + std::to_string(area.number) + " " + area_status(area);
}

std::string apply_pgm(Pgm& pgm, const std::string& action) {
    if (action == "on")
        pgm.on = true;
    else if (action == "off")
        pgm.on = false;
    else
        return "error unknown pgm action '" + action + "'";
    return "ok pgm " + std::to_string(pgm.number) + " " + pgm_status(pgm);
}

std::string apply_trouble(Panel& panel, const std::vector<std::string>& words) {
    // Words from index 2 are rejoined, so "trouble add low   battery" stores "low battery", with
    // runs of whitespace collapsed to one space.
    if (words.size() >= 3 && words[1] == "add") {
        panel.troubles.push_back(join(words, 2));
        return "ok trouble added: " + panel.troubles.back();
    }
    if (words.size() == 2 && words[1] == "clear") {
        panel.troubles.clear();
        return "ok troubles cleared";
    }
    return "error usage: trouble add TEXT | trouble clear";
}

// Runs the action on the numbered object when it exists and is in use.
template <typename Object, typename Action, typename InUse>
std::string on_object(std::vector<Object>& objects, const std::vector<std::string>& words,
                      Action action, InUse in_use) {
    // Checks run in order: exactly three words, then an object with that number, then in use; e.g.
    // "zone 3" gives the usage error and "zone 9 open" without zone 9 gives "error no zone 9".
    if (words.size() != 3) return "error usage: " + words[0] + " NUMBER ACTION";
    Object* object = find_object(objects, words[1]);
    if (object == nullptr) return "error no " + words[0] + " " + words[1];
    if (!in_use(*object)) return "error " + words[0] + " " + words[1] + " is not in use";
    return action(*object, words[2]);
}

// Panel file reading.

struct Line {
    std::vector<std::string> words;  // whitespace-separated
    std::string rest(std::size_t from) const { return join(words, from); }
};

// Line numbers count from 1 and include blank and comment lines, so they match the file;
// load_panel adds the path in front.
[[noreturn]] void fault(int line_number, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(line_number) + ": " + what);
}

// Field indexes count from 0 with the keyword at 0, so the message names the word's position on
// the line.
int number_field(const Line& line, std::size_t index, int line_number) {
    std::optional<int> value =
        index < line.words.size() ? parse_number(line.words[index]) : std::nullopt;
    if (!value) fault(line_number, "expected a positive number in field " + std::to_string(index));
    return *value;
}

bool enabled_field(const Line& line, std::size_t index, int line_number) {
    if (index < line.words.size() && line.words[index] == "enabled") return true;
    if (index < line.words.size() && line.words[index] == "disabled") return false;
    // fault is noreturn, so no return is needed after it.
    fault(line_number, "expected 'enabled' or 'disabled' in field " + std::to_string(index));
}

std::string single_field(const Line& line, int line_number) {
    // Words are split on whitespace, so a description, user code or password can never contain a
    // space.
    if (line.words.size() != 2) fault(line_number, "expected one value after " + line.words[0]);
    return line.words[1];
}

// Accepted forms: "area N enabled|disabled LABEL...", "zone N AREA enabled|disabled LABEL..." and
// "pgm N SERIAL LABEL..."; labels may be empty or several words, and a zone's area is not checked
// against the areas defined.
void add_object_line(Panel& panel, const Line& line, int n) {
    const std::string& key = line.words[0];
    if (key == "area") {
        panel.areas.push_back({number_field(line, 1, n), line.rest(3), enabled_field(line, 2, n)});
    } else if (key == "zone") {
        Zone zone;
        zone.number = number_field(line, 1, n);
        zone.area = number_field(line, 2, n);
        zone.enabled = enabled_field(line, 3, n);
        zone.label = line.rest(4);
        panel.zones.push_back(zone);
    } else if (key == "pgm") {
        // The serial must consist of hexadecimal digits only; its length is not checked.
        if (line.words.size() < 3 ||
            line.words[2].find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
            fault(n, "expected a hexadecimal serial number in field 2");
        }
        panel.pgms.push_back({number_field(line, 1, n), line.words[2], line.rest(3)});
    } else {
        fault(n, "unknown keyword '" + key + "'");
    }
}

// A bare "trouble" with no text is not taken as a trouble and falls through to add_object_line,
// which rejects it as an unknown keyword.
void add_line(Panel& panel, const Line& line, int n) {
    const std::string& key = line.words[0];
    if (key == "description")
        panel.description = single_field(line, n);
    else if (key == "user-code")
        panel.user_code = single_field(line, n);
    else if (key == "password")
        panel.password = single_field(line, n);
    else if (key == "trouble" && line.words.size() > 1)
        panel.troubles.push_back(line.rest(1));
    else
        add_object_line(panel, line, n);
}

// Throws on the first repeated number; it runs after all lines are read, so the message carries no
// line number.
template <typename Object>
void check_unique(const std::vector<Object>& objects, const char* kind) {
    std::set<int> seen;
    for (const Object& object : objects) {
        if (!seen.insert(object.number).second) {
            throw std::runtime_error(std::string(kind) + " " + std::to_string(object.number) +
                                     " is defined twice");
        }
    }
}

Line split_words(const std::string& text) {
    Line line;
    std::istringstream in(text);
    for (std::string word; in >> word;) line.words.push_back(word);
    return line;
}

}  // namespace

Panel default_panel() {
    Panel panel;
    panel.areas = {{1, "Rez-de-chaussée"}, {2, "Étage"}};
    panel.zones = {{1, 1, "Porte d'entrée"}, {2, 1, "Salon"},    {3, 1, "Küche"},
                   {4, 2, "Chambre 北"},     {5, 2, "Garage 🚗"}, {6, 2, "Cave", false}};
    panel.pgms = {{1, "0A1B2C3D", "Sirène"}, {2, "00000000", "Libre"}, {3, "0A1B2C40", "Portail"}};
    return panel;
}

Panel parse_panel(const std::string& text) {
    // The whole text must be valid UTF-8 before any line is read; this error has no line number.
    if (!utf8::is_valid(text.begin(), text.end())) throw std::runtime_error("not valid UTF-8");
    Panel panel;
    std::istringstream in(text);
    int line_number = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++line_number;
        Line line = split_words(raw);
        // Blank lines and lines whose first word starts with '#' are skipped; a '#' later on a
        // line is kept as an ordinary word.
        if (line.words.empty() || line.words[0].front() == '#') continue;
        add_line(panel, line, line_number);
    }
    check_unique(panel.areas, "area");
    check_unique(panel.zones, "zone");
    check_unique(panel.pgms, "pgm");
    return panel;
}

Panel load_panel(const std::string& path) {
    // Read in binary so the bytes reach the UTF-8 check unchanged; a '\r' from CRLF line ends is
    // whitespace to >> and so drops out in split_words.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(path + ": cannot be read");
    std::ostringstream text;
    text << file.rdbuf();
    try {
        return parse_panel(text.str());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

// E.g. armed with an alarm gives "Armed,Alarm", sleep armed gives "Sleep Armed,Ready", and
// disarmed gives just "Ready" or "Alarm".
std::string area_status(const Area& area) {
    std::string state = area.alarm ? "Alarm" : "Ready";
    if (area.arming == Arming::armed) return "Armed," + state;
    if (area.arming == Arming::sleep) return "Sleep Armed," + state;
    return state;
}

// Alarm takes precedence over trouble, which takes precedence over the open and bypass flags; e.g.
// an open bypassed zone gives "Opened,Bypassed".
std::string zone_status(const Zone& zone) {
    if (zone.alarm) return "Alarm";
    if (zone.trouble) return "Trouble";
    std::string state = zone.open ? "Opened" : "Closed";
    return zone.bypassed ? state + ",Bypassed" : state;
}

std::string pgm_status(const Pgm& pgm) {
    return pgm.on ? "On" : "Off";
}

bool pgm_in_use(const Pgm& pgm) {
    // A pgm counts as in use when its serial has any character other than '0'.
    return pgm.serial.find_first_not_of('0') != std::string::npos;
}

// Panels whose description starts with "MG" or "SP" report a zone's area one lower (area 1 gives
// 0); all others report the area number unchanged.
int reported_partition(const Panel& panel, const Zone& zone) {
    bool counts_from_zero =
        panel.description.starts_with("MG") || panel.description.starts_with("SP");
    return counts_from_zero ? zone.area - 1 : zone.area;
}

// Lists areas, then zones, then pgms, each in file order, as pairs like ("Zone3", "Opened");
// disabled areas and zones and pgms not in use are left out.
std::vector<std::pair<std::string, std::string>> object_states(const Panel& panel) {
    std::vector<std::pair<std::string, std::string>> states;
    for (const Area& area : panel.areas) {
        if (area.enabled)
            states.emplace_back("Area" + std::to_string(area.number), area_status(area));
    }
    for (const Zone& zone : panel.zones) {
        if (zone.enabled)
            states.emplace_back("Zone" + std::to_string(zone.number), zone_status(zone));
    }
    for (const Pgm& pgm : panel.pgms) {
        if (pgm_in_use(pgm))
            states.emplace_back("PGM" + std::to_string(pgm.number), pgm_status(pgm));
    }
    return states;
}

// Command kinds and actions are matched exactly and are case-sensitive.
std::string apply_command(Panel& panel, const std::vector<std::string>& words) {
    if (words.empty()) return "error empty command";
    const std::string& kind = words[0];
    if (kind == "zone") {
        return on_object(panel.zones, words, apply_zone, [](const Zone& z) { return z.enabled; });
    }
    if (kind == "area") {
        return on_object(panel.areas, words, apply_area, [](const Area& a) { return a.enabled; });
    }
    if (kind == "pgm") return on_object(panel.pgms, words, apply_pgm, pgm_in_use);
    if (kind == "trouble") return apply_trouble(panel, words);
    return "error unknown command '" + kind + "' (try help)";
}

// E.g. "NAME: Area1=Ready Zone1=Closed; troubles: none", with each trouble in brackets when there
// are any.
std::string describe(const Panel& panel) {
    std::string text = panel.description + ":";
    for (const auto& [name, status] : object_states(panel)) text += " " + name + "=" + status;
    text += "; troubles:";
    if (panel.troubles.empty()) text += " none";
    for (const std::string& trouble : panel.troubles) text += " [" + trouble + "]";
    return text;
}

}  // namespace paradox::emulator
