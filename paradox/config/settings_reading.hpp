// One reading of the settings file by the service's reader, with where each value was found: the
// service reads the file through it, and the check of the file (`alvorin check`) explains the
// same reading rather than reading the file a second way. Inside paradox/config only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "paradox/config/settings.hpp"

namespace paradox {

// A number of the file that could not be read, and so took its default.
struct UnreadableNumber {
    std::string key;
    std::string text;  // as the file has it, up to the first blank
    size_t entry = 0;  // the panel entry it belongs to, counted from 1; 0: the whole file
};

// Where the reader found one value: the byte offsets in the file's text of the key's match and of
// the value that followed it.
struct Sighting {
    std::string key;
    size_t entry = 0;  // the panel entry searched, counted from 1; 0: the whole file
    size_t key_at = 0;
    size_t value_at = 0;
    std::string value;  // as read
};

// What one reading of the file gives, before any check.
struct FileValues {
    std::vector<ConnectionSettings> entries;
    std::vector<UnreadableNumber> unreadable;
    uint16_t local_port = 0;
    std::optional<std::string> local_address;
    // The status keys and "sdk_process" as the file gives them, checked and converted later.
    std::optional<std::string> status_port_text;
    std::optional<std::string> status_address_text;
    std::optional<std::string> sdk_process_text;
    // The offset of each panel block's "host", and each value found, in the order read.
    std::vector<size_t> block_starts;
    std::vector<Sighting> sightings;
    // The first sealed password that cannot be opened here, as its fault's line.
    std::optional<std::string> unsealing_fault;
};

// The whole file as bytes. Nothing when it is missing (missing is then set), or when it is there
// but cannot be read (reason then says why: such a file must never be replaced by the defaults).
std::optional<std::string> read_settings_text(const std::wstring& path, bool& missing,
                                              std::string& reason);
// Every value of the file's text, unchecked.
FileValues values_in(const std::string& text);
// Start-up's rules in start-up's order: the local port, each entry, then the service's own keys.
// The fault's line (empty when there is no entry), or nothing; checked gets the converted keys.
std::optional<std::string> fault_of(const FileValues& values, SettingsFile& checked);
// A reload's rules: start-up's, then a number that cannot be read. The fault's line, or nothing.
std::optional<std::string> reload_fault_of(const FileValues& values, SettingsFile& checked);
// "panel_id cannot be read: "-5"", naming the entry when the file has several.
std::string unreadable_line(const UnreadableNumber& number, size_t entries);
// A file's text as one line shows it: control bytes as "?", and no longer than a line needs.
std::string shown_text(std::string text);

}  // namespace paradox
