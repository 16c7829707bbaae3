// The check of a settings file as a person reads it and as a JSON document. Texts from the file
// are shown printable (a control character as "?", a broken character as U+FFFD), so that no
// file can forge a line of the report or make its JSON invalid.
#include <string>
#include <vector>

#include "paradox/config/settings_check.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

// Only whether a password was read is shown, never its text, in both the lines and the JSON.
std::string password_state(const CheckedEntry& entry) {
    return entry.password_set ? "(set)" : "(empty)";
}

// An empty host or login gets a word of its own, so that "host , port" is never read as a missing
// field.
std::string shown_or_empty(const std::string& text) {
    return text.empty() ? "(empty)" : util::printable(text);
}

// Each entry gives one line that starts with the block and the line of its "host", so a reader can
// find the entry in the file.
std::string entry_line(const CheckedEntry& entry) {
    return "  block " + std::to_string(entry.block) + ", line " + std::to_string(entry.line) +
           ": host " + shown_or_empty(entry.host) + ", port " + std::to_string(entry.port) +
           ", panel_id " + std::to_string(entry.panel_id) + ", login " +
           shown_or_empty(entry.login) + ", password " + password_state(entry) + "\n";
}

std::string service_wide_lines(const SettingsCheck& check) {
    std::string lines = "Service-wide values:\n";
    lines += "  local_port " + std::to_string(check.local_port) + "\n";
    lines += "  local_address " +
             (check.local_address ? util::printable(*check.local_address)
                                  : std::string("(none: every address)")) +
             "\n";
    // With no status port the service opens no status listener, and the line says so rather than
    // printing nothing.
    lines += "  status_port " +
             (check.status_port ? util::printable(*check.status_port)
                                : std::string("(none: no status listener)")) +
             "\n";
    lines += "  status_address " + util::printable(check.status_address) + "\n";
    lines += "  sdk_process " + util::printable(check.sdk_process) + "\n";
    return lines;
}

// A titled list, or nothing when it is empty.
std::string list_lines(const std::string& title, const std::vector<std::string>& items) {
    // A list is left out whole when it is empty, so a clean file shows no "Warnings (0)" heading.
    if (items.empty()) return "";
    std::string lines = title + " (" + std::to_string(items.size()) + "):\n";
    for (const std::string& item : items) lines += "  " + util::printable(item) + "\n";
    return lines;
}

// Only the texts are listed for a person; the line and kind of each warning go to the JSON alone.
std::vector<std::string> warning_texts(const SettingsCheck& check) {
    std::vector<std::string> texts;
    for (const CheckWarning& warning : check.warnings) texts.push_back(warning.text);
    return texts;
}

// This is called only when a reload refuses the file. A reload's rules are start-up's plus an
// unreadable number, so a reload fault without a start fault means a number that cannot be read,
// which start-up takes as 0.
std::string start_outcome(const SettingsCheck& check) {
    if (!check.start_fault) {
        return check.reload_fault ? "  at start: the service takes 0 in its place and starts\n"
                                  : "";
    }
    const std::string fault = util::printable(*check.start_fault);
    // An empty start fault stands for a file without a panel entry, which start-up refuses without
    // a line of its own.
    if (fault.empty()) {
        return "  at start: no panel entry; the log says \"please fix ini file\", and the service "
               "waits, doing nothing\n";
    }
    return "  at start: the log says \"" + fault +
           "\" and \"please fix ini file\", and the service waits, doing nothing\n";
}

std::string outcome_lines(const SettingsCheck& check) {
    // A missing file is checked first: it is reported as missing and not with a read error.
    if (check.missing) {
        return "Outcome: refused: the file is not there (at its start the service writes the "
               "default file in its place; a reload refuses)\n";
    }
    if (check.unread) {
        return "Outcome: refused: can't read settings file: " + util::printable(*check.unread) +
               "\n";
    }
    if (!check.reload_fault) {
        // Warnings do not refuse a file, but each one is a value that is not what its line seems
        // to say: the outcome says they are there.
        const size_t count = check.warnings.size();
        // A count of 1 gives ", with 1 warning", a count of 3 gives ", with 3 warnings", and a
        // count of 0 gives nothing.
        const std::string with = count == 0 ? ""
                                            : ", with " + std::to_string(count) +
                                                  (count == 1 ? " warning" : " warnings");
        return "Outcome: accepted" + with +
               ": the service starts with this file, and a reload applies it\n";
    }
    // The same refusal text is shown twice: once as the outcome, and once inside the reload's log
    // line.
    const std::string refusal = util::printable(*check.reload_fault);
    return "Outcome: refused: " + refusal + "\n" + start_outcome(check) +
           "  on a reload: \"Settings not reloaded: " + refusal +
           "\", and the settings in force stay\n";
}

// JSON text: quoted, with quotes, backslashes and control characters escaped.
std::string json_text(const std::string& text) {
    std::string out = "\"";
    // Control characters are already "?" after printable, so only quotes and backslashes are left
    // to escape.
    for (char c : util::printable(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json_optional(const std::optional<std::string>& text) {
    return text ? json_text(*text) : "null";
}

std::string json_entry(const CheckedEntry& entry) {
    return "{\"block\": " + std::to_string(entry.block) +
           ", \"line\": " + std::to_string(entry.line) + ", \"host\": " + json_text(entry.host) +
           ", \"port\": " + std::to_string(entry.port) +
           ", \"panel_id\": " + std::to_string(entry.panel_id) +
           ", \"login\": " + json_text(entry.login) +
           ", \"password\": " + json_text(password_state(entry)) + "}";
}

std::string json_warning(const CheckWarning& warning) {
    return "{\"line\": " + (warning.line == 0 ? "null" : std::to_string(warning.line)) +
           ", \"kind\": " + json_text(warning.kind) + ", \"text\": " + json_text(warning.text) +
           "}";
}

// A JSON array of items already written, one a line.
template <typename Item, typename Writer>
std::string json_array(const std::vector<Item>& items, Writer write) {
    // Two items give "[\n    a,\n    b\n  ]": each item is indented four spaces and the closing
    // bracket two, to fit a member of the top-level object.
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out += "    " + write(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
    }
    return out + "  ]";
}

}  // namespace

std::string check_lines(const SettingsCheck& check) {
    std::string lines = "Settings file: " + check.file + "\n";
    // When the file gave no text, its entries and service-wide values would be defaults only, so
    // they are left out; warnings such as "file_access" are still listed.
    if (!check.missing && !check.unread) {
        lines += "Panel entries (" + std::to_string(check.entries.size()) + "):\n";
        for (const CheckedEntry& entry : check.entries) lines += entry_line(entry);
        lines += service_wide_lines(check);
    }
    lines += list_lines("Warnings", warning_texts(check));
    lines += list_lines("Numbers that cannot be read", check.unreadable_numbers);
    return lines + outcome_lines(check);
}

std::string check_json(const SettingsCheck& check) {
    std::string out = "{\n";
    out += "  \"file\": " + json_text(check.file) + ",\n";
    // "read" is false in the same cases in which check_lines leaves out the entries and values.
    // The JSON writes those fields either way, so every key is always there.
    out += "  \"read\": " + std::string(check.missing || check.unread ? "false" : "true") + ",\n";
    out += "  \"missing\": " + std::string(check.missing ? "true" : "false") + ",\n";
    out += "  \"unread_reason\": " + json_optional(check.unread) + ",\n";
    out += "  \"entries\": " + json_array(check.entries, json_entry) + ",\n";
    out += "  \"local_port\": " + std::to_string(check.local_port) + ",\n";
    out += "  \"local_address\": " + json_optional(check.local_address) + ",\n";
    out += "  \"status_port\": " + json_optional(check.status_port) + ",\n";
    out += "  \"status_address\": " + json_text(check.status_address) + ",\n";
    out += "  \"sdk_process\": " + json_text(check.sdk_process) + ",\n";
    out += "  \"warnings\": " + json_array(check.warnings, json_warning) + ",\n";
    out += "  \"unreadable_numbers\": " + json_array(check.unreadable_numbers, json_text) + ",\n";
    out += "  \"start_fault\": " + json_optional(check.start_fault) + ",\n";
    out += "  \"reload_fault\": " + json_optional(check.reload_fault) + ",\n";
    // "accepted" comes from accepted(), which is false when the file is missing, could not be
    // read, or is refused by a reload.
    out += "  \"accepted\": " + std::string(check.accepted() ? "true" : "false") + "\n";
    return out + "}\n";
}

}  // namespace paradox
