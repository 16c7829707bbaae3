// SDK documents written and read with Boost.PropertyTree's XML reader and writer on wide trees,
// which escape and unescape the text as XML requires.
#include "sdk/documents.hpp"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <charconv>
#include <map>
#include <sstream>
#include <stdexcept>

#include "sdk/module_protocol.hpp"
#include "src/text.hpp"

namespace paradox::sdk {

namespace pt = boost::property_tree;

namespace {

using module_protocol::split;

// Characters an XML document cannot hold, not even escaped: written out, they would make the
// whole document unreadable.
bool fits_xml(wchar_t c) {
    // Below 0x20, XML 1.0 admits only tab, newline and carriage return, so every other control
    // character, NUL included, returns false here.
    if (c < 0x20) return c == L'\t' || c == L'\n' || c == L'\r';
    // From 0x20 up, everything passes except the two code points 0xFFFE and 0xFFFF, which XML's
    // character range leaves out.
    return c != 0xFFFE && c != 0xFFFF;
}

// A module's text that is not UTF-8, or that XML cannot carry, refuses the document with the
// makers' one error instead of handing out a document nobody can read.
std::wstring wide(const std::string& utf8) {
    std::wstring text;
    // Whatever util::wide_from_utf8 throws is replaced, so callers always see the same
    // runtime_error message for bad UTF-8.
    try {
        text = util::wide_from_utf8(utf8);
    } catch (const std::exception&) {
        throw std::runtime_error("text is not valid UTF-8");
    }
    // The check runs after conversion on whole characters, not bytes, so a multibyte UTF-8
    // sequence is judged as the one character it decodes to.
    if (!std::all_of(text.begin(), text.end(), fits_xml)) {
        throw std::runtime_error("text holds a character XML cannot carry");
    }
    return text;
}

std::optional<int32_t> parse_int(const std::string& text) {
    int32_t value = 0;
    // from_chars accepts a leading minus but no plus sign or spaces: "42" gives 42, while "42x"
    // and "99999999999" (out of range) give nothing. An empty string also gives nothing, because
    // from_chars reports invalid_argument.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring end to reach the end of the text rejects trailing characters that from_chars would
    // otherwise leave unread.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::wstring write_document(const pt::wptree& tree) {
    std::wostringstream out;
    // Each nesting level is indented by two spaces, and the declaration names utf-8 even though
    // the result is still a wide string.
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::wstring>(L' ', 2, L"utf-8"));
    return out.str();
}

// Fields of one answer line; throws when it has fewer than wanted.
std::vector<std::string> fields(const std::string& line, std::size_t wanted) {
    // split keeps empty fields, so "a\t\tb" counts three parts. Lines with more fields than wanted
    // are returned whole.
    std::vector<std::string> parts = split(line, '\t');
    if (parts.size() < wanted) throw std::runtime_error("short line from the module: " + line);
    return parts;
}

// One <method> entry. name and type point at wide string literals that the struct does not own,
// and value becomes the element's text.
struct Item {
    const wchar_t* name;
    const wchar_t* type;
    std::wstring value;
};

// One <object objectname=... name=...><published><method .../>...</published></object>.
pt::wptree object_element(const std::wstring& object_name, const std::wstring& name,
                          const std::vector<Item>& items) {
    pt::wptree object;
    object.put(L"<xmlattr>.objectname", object_name);
    object.put(L"<xmlattr>.name", name);
    // put_child returns a reference to the stored child, so the methods below are added in place
    // under the object.
    pt::wptree& published = object.put_child(L"published", pt::wptree());
    for (const Item& item : items) {
        // Building the tree from the value makes it the element's text, giving <method name=...
        // readonly="True" type=...>value</method>.
        pt::wptree method(item.value);
        method.put(L"<xmlattr>.name", item.name);
        method.put(L"<xmlattr>.readonly", L"True");
        method.put(L"<xmlattr>.type", item.type);
        // Unlike put_child, add_child appends, so several <method> siblings are kept in the items'
        // order.
        published.add_child(L"method", method);
    }
    return object;
}

std::wstring objects_document(const std::vector<pt::wptree>& objects) {
    pt::wptree tree;
    // All objects share a single <objects> root, so an empty vector yields an empty <objects>
    // element.
    pt::wptree& root = tree.put_child(L"objects", pt::wptree());
    for (const pt::wptree& object : objects) root.add_child(L"object", object);
    return write_document(tree);
}

const wchar_t* boolean_word(const std::string& flag) {
    // Only the exact text "1" counts as true; "0", "true" and an empty field all give False.
    return flag == "1" ? L"True" : L"False";
}

// The "name" attribute and text of every item under objects/object/published.
std::map<std::wstring, std::wstring> request_items(const std::wstring& document,
                                                   const std::wstring& object_name) {
    std::wistringstream in(document);
    pt::wptree tree;
    // read_xml throws on text that is not well-formed XML, and the public readers catch that.
    pt::read_xml(in, tree);
    // get_child throws when objects/object is missing. With several <object> elements, only the
    // first is read.
    const pt::wptree& object = tree.get_child(L"objects.object");
    // A document for another object type gives an empty map, which the readers then treat like
    // missing items.
    if (object.get(L"<xmlattr>.objectname", L"") != object_name) return {};
    std::map<std::wstring, std::wstring> items;
    for (const auto& [tag, method] : object.get_child(L"published")) {
        // A method without a name attribute throws. When a name repeats, the last value wins.
        if (tag == L"method") items[method.get<std::wstring>(L"<xmlattr>.name")] = method.data();
    }
    return items;
}

std::string item_text(const std::map<std::wstring, std::wstring>& items, const wchar_t* name) {
    auto found = items.find(name);
    // A missing item gives an empty string, which the readers reject as an empty host or an
    // unparsable number.
    return found == items.end() ? std::string() : util::utf8_from_wide(found->second);
}

// <PanelInfo> with one element per kind ("Areas", "Zones", "PGMs") holding one attribute per
// object, and optionally one <PanelTrouble> with the trouble texts. Empty elements are left
// out: a reader takes an element without attributes as malformed.
std::wstring panel_info_states(const std::vector<std::pair<std::string, std::string>>& states,
                               const std::vector<std::string>& troubles) {
    pt::wptree tree;
    pt::wptree& info = tree.put_child(L"PanelInfo", pt::wptree());
    std::vector<std::pair<std::wstring, pt::wptree>> kinds;
    for (const auto& [name, status] : states) {
        // The kind is the letters before the first digit, plus "s": "Zone12" gives "Zones" and
        // "Area1" gives "Areas".
        std::wstring kind = wide(name.substr(0, name.find_first_of("0123456789"))) + L"s";
        // A linear search over a vector keeps the kinds in first-seen order, so the output
        // elements follow the order of the states.
        auto it = std::find_if(kinds.begin(), kinds.end(),
                               [&](const auto& entry) { return entry.first == kind; });
        if (it == kinds.end()) it = kinds.insert(kinds.end(), {kind, pt::wptree()});
        // Each object becomes one attribute named after it on its kind's element, for example
        // Zone12="open" on <Zones>.
        it->second.add(L"<xmlattr>." + wide(name), wide(status));
    }
    // Only kinds that received at least one state exist here, so no element without attributes is
    // written.
    for (const auto& [kind, element] : kinds) info.add_child(kind, element);
    if (!troubles.empty()) {
        pt::wptree& element = info.add_child(L"PanelTrouble", pt::wptree());
        for (std::size_t i = 0; i < troubles.size(); ++i) {
            // Troubles are numbered from one, so the third trouble text becomes attribute T3.
            element.add(L"<xmlattr>.T" + std::to_wstring(i + 1), wide(troubles[i]));
        }
    }
    return write_document(tree);
}

bool is_object_name(const std::string& name) {
    std::size_t digits = name.find_first_of("0123456789");
    // Accepts one or more ASCII letters followed by one or more digits and nothing else. "Zone12"
    // passes; "12", "Zone", "Zone1a" and "Zo-ne1" fail, and so does the empty string.
    return digits != 0 && digits != std::string::npos &&
           name.find_first_not_of("0123456789", digits) == std::string::npos &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") == digits;
}

std::pair<std::string, std::string> state_of(const std::string& name, const std::string& status) {
    // Because of this check, the kind taken in panel_info_states is never empty and every name is
    // a usable attribute name.
    if (!is_object_name(name)) throw std::runtime_error("bad object name from the module: " + name);
    return {name, status};
}

}  // namespace

std::optional<ModuleAddress> read_settings_document(const std::wstring& document) {
    try {
        // Any exception from parsing, lookup or conversion reaches the catch below and gives
        // nothing.
        auto items = request_items(document, L"TPanelSettingsXML");
        ModuleAddress address{item_text(items, L"IPAddress"), 0, item_text(items, L"UserCode"),
                              item_text(items, L"IPPassword")};
        std::optional<int32_t> port = parse_int(item_text(items, L"IPPort"));
        // The port must lie between 1 and 65535, so "0", "70000" and "" all give nothing. The user
        // code and password may be empty.
        if (address.host.empty() || !port || *port < 1 || *port > 65535) return std::nullopt;
        // After the range check, the cast cannot lose any value.
        address.port = static_cast<uint16_t>(*port);
        return address;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ControlAction> read_control_document(const std::wstring& document) {
    try {
        // The object name must match this spelling exactly, letter case included.
        auto items = request_items(document, L"TPaneLControlXML");
        // A missing or non-numeric Items value gives nothing, whereas an empty Command is
        // accepted.
        std::optional<int32_t> number = parse_int(item_text(items, L"Items"));
        if (!number) return std::nullopt;
        return ControlAction{item_text(items, L"Command"), *number};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::wstring panel_info_document(const std::vector<std::string>& lines) {
    std::vector<Item> items;
    for (const std::string& line : lines) {
        std::vector<std::string> parts = fields(line, 2);
        // Every known name other than Description is typed Integer.
        bool is_count = parts[0] != "Description";
        // The item names are the fixed words the reader looks for; unknown ones are dropped.
        static const wchar_t* const names[] = {L"AreaCount", L"ZoneCount", L"PGMCount",
                                               L"DoorCount", L"Description"};
        for (const wchar_t* name : names) {
            // wide throws on a key that is not valid UTF-8. The value is converted only when the
            // key matches, and a key that matches no name adds nothing.
            if (wide(parts[0]) == name) {
                items.push_back({name, is_count ? L"Integer" : L"UnicodeString", wide(parts[1])});
            }
        }
    }
    // All items go into a single TPanelInfoXML object named PanelInfo.
    return objects_document({object_element(L"TPanelInfoXML", L"PanelInfo", items)});
}

std::wstring area_list_document(const std::vector<std::string>& lines) {
    std::vector<pt::wptree> objects;
    for (const std::string& line : lines) {
        std::vector<std::string> f = fields(line, 3);  // number, enabled, label
        // The object name joins the kind and the number field: the line "3\t1\tHall" gives Area3.
        // The number is not checked to be numeric here.
        objects.push_back(object_element(L"TPanelArea", L"Area" + wide(f[0]),
                                         {{L"AreaNo", L"Integer", wide(f[0])},
                                          {L"AreaLabel", L"UnicodeString", wide(f[2])},
                                          {L"AreaEnabled", L"Boolean", boolean_word(f[1])}}));
    }
    return objects_document(objects);
}

std::wstring zone_list_document(const std::vector<std::string>& lines) {
    std::vector<pt::wptree> objects;
    for (const std::string& line : lines) {
        std::vector<std::string> f = fields(line, 4);  // number, enabled, partition, label
        // The label is taken from the fourth field although it is listed second among the items.
        objects.push_back(object_element(L"TPanelZone", L"Zone" + wide(f[0]),
                                         {{L"ZoneNo", L"Integer", wide(f[0])},
                                          {L"ZoneLabel", L"UnicodeString", wide(f[3])},
                                          {L"ZoneEnabled", L"Boolean", boolean_word(f[1])},
                                          {L"ZonePartition", L"Integer", wide(f[2])}}));
    }
    return objects_document(objects);
}

std::wstring pgm_list_document(const std::vector<std::string>& lines) {
    std::vector<pt::wptree> objects;
    for (const std::string& line : lines) {
        std::vector<std::string> f = fields(line, 3);  // number, serial, label
        // The serial stays text and is typed UnicodeString, not Integer.
        objects.push_back(object_element(L"TPanelPGM", L"PGM" + wide(f[0]),
                                         {{L"PGMNo", L"Integer", wide(f[0])},
                                          {L"PGMLabel", L"UnicodeString", wide(f[2])},
                                          {L"PGMSerialNo", L"UnicodeString", wide(f[1])}}));
    }
    return objects_document(objects);
}

std::wstring monitoring_document(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<std::string> troubles;
    for (const std::string& line : lines) {
        std::vector<std::string> f = fields(line, 2);
        // A state line needs three fields, so "state\tZone1\topen" gives Zone1 with state open,
        // while a two-field state line falls through to the error below.
        if (f[0] == "state" && f.size() >= 3) {
            states.push_back(state_of(f[1], f[2]));
        } else if (f[0] == "trouble") {
            // Only the second field of a trouble line is kept; any further fields are dropped.
            troubles.push_back(f[1]);
        } else {
            throw std::runtime_error("bad state line from the module: " + line);
        }
    }
    return panel_info_states(states, troubles);
}

std::wstring change_document(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> states;
    for (const std::string& line : lines) {
        std::vector<std::string> f = fields(line, 2);
        // Change lines carry no keyword: "Zone3\tclosed" is name then state.
        states.push_back(state_of(f[0], f[1]));
    }
    return panel_info_states(states, {});
}

}  // namespace paradox::sdk
