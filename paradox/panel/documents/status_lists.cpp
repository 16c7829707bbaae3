// The three status lists share one reader; a family table holds what differs between them.
#include "paradox/panel/documents/status_lists.hpp"

#include <stdexcept>

#include "paradox/log/log.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/documents/decimal.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/panel/documents/xml_document.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/platform/memory.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

using boost::property_tree::wptree;

struct ListFamily {
    SdkText text;
    const char* missing_line;
    const char* object_line;
    ObjectType type;
    const wchar_t* number_item;
    const wchar_t* label_item;
    const wchar_t* usability_item;
    bool (*disables)(const std::wstring& value);
    const wchar_t* partition_item;  // zones only
    const char* plural;             // as the log names the list's objects
};

// Objects of one list whose lines are written; the rest are counted in one line. No Paradox panel
// has as many, and the log of a library that says otherwise stays bounded.
constexpr size_t objects_written = 1024;

bool is_false(const std::wstring& value) {
    return value == L"False";
}

// An output without a serial number (empty or all zeros) is not fitted.
bool is_blank_serial(const std::wstring& value) {
    return value.find_first_not_of(L'0') == std::wstring::npos;
}

const ListFamily areas{SdkText::areas,   "Area get status error\n",
                       "AREA STATUS:\n", Area,
                       L"AreaNo",        L"AreaLabel",
                       L"AreaEnabled",   is_false,
                       nullptr,          "areas"};
const ListFamily zones{SdkText::zones,   "Zone get status error\n",
                       "ZONE STATUS:\n", Zone,
                       L"ZoneNo",        L"ZoneLabel",
                       L"ZoneEnabled",   is_false,
                       L"ZonePartition", "zones"};
const ListFamily pgms{
    SdkText::pgms, "PGM get status error\n", "PGM STATUS:\n", Pgm,     L"PGMNo",
    L"PGMLabel",   L"PGMSerialNo",           is_blank_serial, nullptr, "PGM outputs"};

// On "SP" and "MG" panels the list counts partitions from zero; the servers count from one.
int32_t stored_partition(int32_t partition, const std::string& description) {
    if (!description.starts_with("SP") && !description.starts_with("MG")) return partition;
    if (partition == INT32_MAX) throw std::out_of_range("stoi argument out of range");
    return partition + 1;
}

struct ObjectValues {
    PanelObject object;
    bool usable = true;
    int32_t partition = 0;
    bool label_replaced = false;
};

void apply_item(const ListFamily& family, const std::wstring& name, const std::wstring& value,
                const std::string& description, ObjectValues& values) {
    if (name == family.number_item) values.object.number = decimal_int(value);
    // A label the panel holds garbled still names its object: the bad part is shown as U+FFFD
    // rather than losing the object, or the whole list with it.
    if (name == family.label_item)
        values.object.label = util::utf8_from_wide_replacing(value, &values.label_replaced);
    if (name == family.usability_item && family.disables(value)) values.usable = false;
    if (family.partition_item != nullptr && name == family.partition_item)
        values.partition = stored_partition(decimal_int(value), description);
}

// write_lines: whether the object's lines are written, or only counted by the caller.
void read_object(const ListFamily& family, const wptree& element, uint32_t panel_id,
                 const std::string& description, bool write_lines) {
    if (write_lines) log_line("%s", family.object_line);
    ObjectValues values;
    values.object.type = family.type;
    for (const auto& item : element.get_child(L"published")) {
        const std::wstring& name = attribute(item.second, L"name");
        const std::wstring& value = item.second.data();
        if (write_lines) {
            log_line("%s %s\n", to_utf8_for_log(name).c_str(), to_utf8_for_log(value).c_str());
        }
        apply_item(family, name, value, description, values);
    }
    if (values.label_replaced && write_lines)
        log_line("Paradox: label of object %d is not valid text; its bad part is shown as U+FFFD\n",
                 values.object.number);
    if (!values.usable) return;
    if (family.type == Zone) values.object.partitions = {values.partition};
    append_object(panel_id, values.object);
}

// A list this long has left the allocator with much more free memory than the service keeps.
constexpr size_t large_list_units = 1024 * 1024;

// The text is parsed in place and its objects are read one at a time: the whole list as a tree
// cost the service about eight times the document again.
void read_list(const ListFamily& family, uint32_t panel_id, const std::string& description) {
    std::optional<std::wstring> text = sdk_read(family.text, panel_id);
    if (!text) {
        log_line("%s", family.missing_line);
        return;
    }
    const bool large = text->size() > large_list_units;
    size_t read = 0;
    for_each_list_child(std::move(*text), L"objects", [&](const wptree& element) {
        read_object(family, element, panel_id, description, read < objects_written);
        ++read;
    });
    if (read > objects_written) {
        log_line("Paradox: %zu more %s of panel_id %u read, not written one by one\n",
                 read - objects_written, family.plural, panel_id);
    }
    if (large) platform::return_free_memory();
}

}  // namespace

void read_areas(const ConnectionSettings& entry) {
    read_list(areas, entry.panel_id, {});
}

void read_zones(const ConnectionSettings& entry, const std::string& description) {
    read_list(zones, entry.panel_id, description);
}

void read_pgms(const ConnectionSettings& entry) {
    read_list(pgms, entry.panel_id, {});
}

}  // namespace paradox
