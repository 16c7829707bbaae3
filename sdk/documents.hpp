// The XML documents the stand-in SDK reads (settings, control) and hands out (panel info,
// object lists, monitoring), made from and into the module's message lines.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace paradox::sdk {

// Where a panel's module is and how to log in to it, from the settings document.
struct ModuleAddress {
    std::string host;
    uint16_t port = 0;
    std::string user_code;
    std::string password;
};

// What a control document asks for: a command word and the object's number.
struct ControlAction {
    std::string command;
    int32_t number = 0;
};

// Nothing when the document is not XML or lacks an address, a valid port or credentials.
std::optional<ModuleAddress> read_settings_document(const std::wstring& document);
// Nothing when the document is not a well-formed "TPaneLControlXML" action.
std::optional<ControlAction> read_control_document(const std::wstring& document);

// The documents handed out, from the lines of the module's answers. They throw
// std::runtime_error on lines that do not have the expected fields or are not valid UTF-8.
std::wstring panel_info_document(const std::vector<std::string>& lines);
std::wstring area_list_document(const std::vector<std::string>& lines);
std::wstring zone_list_document(const std::vector<std::string>& lines);
std::wstring pgm_list_document(const std::vector<std::string>& lines);
// From "state" and "trouble" lines: every object's states and the panel's trouble texts.
std::wstring monitoring_document(const std::vector<std::string>& lines);
// From an event's lines: the states of the objects that changed, and no trouble texts.
std::wstring change_document(const std::vector<std::string>& lines);

}  // namespace paradox::sdk
