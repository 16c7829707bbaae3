// The two documents exchanged when a panel is connected: the settings document that tells the
// SDK how to reach and log in to the panel, and the panel-info document that describes it.
#pragma once
#include <string>

#include "paradox/config/settings.hpp"
#include "paradox/model/panel_model.hpp"

namespace paradox {

// "TPanelSettingsXML" / "Settings" with the thirteen connection items of entry.
std::wstring build_settings_document(const ConnectionSettings& entry);

// Stores the counts and the description found; logs and swallows every error, keeping what was
// stored before it.
void parse_panel_info(const std::wstring& text, PanelDescription& description);

// UTF-8 form of SDK text, surrogate pairs joined; throws on text that is not valid UTF-16.
std::string to_utf8(const std::wstring& text);

// UTF-8 form for log lines that quote a whole document: never throws, invalid parts replaced.
std::string to_utf8_for_log(const std::wstring& text);

}  // namespace paradox
