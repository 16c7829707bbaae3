// Settings document for ConnectPanel and the reader of the panel-info document.
#include "paradox/panel/documents/panel_info.hpp"

#include "paradox/log/log.hpp"
#include "paradox/panel/documents/decimal.hpp"
#include "paradox/panel/documents/request_document.hpp"
#include "paradox/panel/documents/xml_document.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

// Settings values are plain ASCII (the settings reader allows nothing else), so each byte is
// one character.
std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

RequestItem item(const wchar_t* name, const wchar_t* type, std::wstring value) {
    return {name, L"True", type, std::move(value)};
}

// Stores one item of the description; names that are not read are skipped.
void store_item(const std::wstring& name, const std::wstring& value, PanelDescription& out) {
    if (name == L"AreaCount") {
        out.area_count = decimal_int(value);
    } else if (name == L"ZoneCount") {
        out.zone_count = decimal_int(value);
    } else if (name == L"PGMCount") {
        out.pgm_count = decimal_int(value);
    } else if (name == L"DoorCount") {
        out.door_count = decimal_int(value);
    } else if (name == L"Description") {
        out.description = to_utf8(value);
    }
}

}  // namespace

std::wstring build_settings_document(const ConnectionSettings& entry) {
    return build_request_document(
        L"TPanelSettingsXML", L"Settings",
        {item(L"PanelType", L"UnicodeString", L""), item(L"ComType", L"UnicodeString", L"IP"),
         item(L"SiteID", L"UnicodeString", L""),
         item(L"IPAddress", L"UnicodeString", widen(entry.host)),
         item(L"IPPort", L"Integer", std::to_wstring(entry.port)),
         item(L"ComPort", L"Integer", L"0"), item(L"BaudRate", L"Integer", L"0"),
         item(L"SMSCallback", L"Boolean", L"False"),
         item(L"IPPassword", L"UnicodeString", widen(entry.password)),
         item(L"UserCode", L"UnicodeString", widen(entry.login)),
         item(L"SystemAlarmLanguage", L"UnicodeString", L"ENGLISH"),
         item(L"MonitoringPollingEnabled", L"Boolean", L"True"),
         item(L"PMHEmailAddress", L"UnicodeString", L"")});
}

void parse_panel_info(const std::wstring& text, PanelDescription& description) {
    try {
        const auto document = read_document(text);
        const auto& published = document.get_child(L"objects.object.published");
        log_line("Panel info:\n %s\n", to_utf8(text).c_str());
        for (const auto& child : published) {
            store_item(attribute(child.second, L"name"), child.second.data(), description);
        }
    } catch (const std::exception& error) {
        log_line("Parsing panel info error: %s\n%s\n", error.what(), to_utf8_for_log(text).c_str());
    }
}

std::string to_utf8(const std::wstring& text) {
    return util::utf8_from_wide(text);
}

std::string to_utf8_for_log(const std::wstring& text) {
    // A text is quoted only to help a reader of the log; a bad character in it must not turn
    // the report into a second error.
    return util::utf8_from_wide_replacing(text);
}

}  // namespace paradox
