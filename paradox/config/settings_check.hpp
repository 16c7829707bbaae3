// The check of a settings file (`alvorin check`): what the service's own reader reads from it,
// each trap of the file's format that changed a value, and whether the service would use it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace paradox {

// What the check shows for a value that a trap took from a password's line.
inline constexpr const char* hidden_value = "(from a password's line)";

// One panel entry as the service reads it. The password is only said to be there or not, and a
// host or login taken from a password's line is hidden_value.
struct CheckedEntry {
    size_t block = 0;  // counted from 1
    size_t line = 0;   // the line of the block's "host"
    std::string host;
    uint16_t port = 0;
    uint32_t panel_id = 0;
    std::string login;
    bool password_set = false;
};

// A trap of the format that changed what was read, or a fault of the file's own form.
struct CheckWarning {
    size_t line = 0;   // 0: the file as a whole
    std::string kind;  // a word for tools: "host_in_word", "value_cut", "missing_value",
                       // "key_in_word", "capitalised_key", "file_access"
    std::string text;
};

struct SettingsCheck {
    std::string file;                   // the path, printable
    std::optional<std::string> unread;  // why the file gave no text; none: it was read
    bool missing = false;               // no file there (at its start the service writes one)
    std::vector<CheckedEntry> entries;
    uint16_t local_port = 0;
    std::optional<std::string> local_address;
    std::optional<std::string> status_port;
    std::string status_address = "127.0.0.1";
    std::string sdk_process = "separate";
    std::vector<CheckWarning> warnings;  // in the order of the file's lines
    std::vector<std::string> unreadable_numbers;
    // Start-up's first fault as it logs it, without the line end ("" for a file without a panel
    // entry, which is refused without a line of its own); none: the service starts with the file.
    std::optional<std::string> start_fault;
    // Why a reload refuses the file, as "Settings not reloaded: " goes on; none: it applies it.
    std::optional<std::string> reload_fault;
    // The service starts with the file, and a reload applies it.
    bool accepted() const { return !unread && !missing && !reload_fault; }
};

// Reads the file at path as the service does, without changing, logging or printing anything.
SettingsCheck check_settings_file(const std::wstring& path);

// The check as lines a person reads, and as one JSON document for tools.
std::string check_lines(const SettingsCheck& check);
std::string check_json(const SettingsCheck& check);

}  // namespace paradox
