// Reading, writing and checking the settings file "connection.ini".
//
// The reader searches the whole text for keys instead of parsing lines, and cuts it into one
// block per occurrence of "host". Files in the field rely on the quirks that follow from this
// (a value containing "host" starts a block, a missing value takes the next word, "port" is also
// found inside "local_port"), so they are kept as they are.
#include "paradox/config/settings.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "paradox/config/file_paths.hpp"
#include "paradox/config/settings_reading.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/sealed_secret.hpp"
#include "paradox/platform/secret_file.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

constexpr const char* default_status_address = "127.0.0.1";

// The service's own keys as start-up read them, checked by validate_settings.
FileValues read_at_start;

constexpr const char* default_host = "127.0.0.1";
constexpr uint16_t default_port = 10000;
constexpr uint32_t default_panel_id = 1;
constexpr const char* default_login = "9627";
constexpr const char* default_password = "vintare";
constexpr uint16_t default_local_port = 10050;

void report_parse_error(const std::exception& error) {
    std::cout << "Error parsing: " << error.what() << std::endl;
}

// The first match of a pattern anywhere in a text: where it starts, and its capture group 1.
struct Match {
    size_t at = 0;
    size_t value_at = 0;
    std::string value;
};

// A pattern compiled once for each thread that reads settings: a file of many blocks searches the
// same few patterns in each, and compiling them each time made such a file take seconds. A pattern
// that does not compile throws, as it always has, and is not kept.
const boost::regex& compiled(const std::string& pattern) {
    thread_local std::map<std::string, boost::regex> patterns;
    auto found = patterns.find(pattern);
    if (found == patterns.end()) {
        found = patterns.emplace(pattern, boost::regex(pattern, boost::regex::perl)).first;
    }
    return found->second;
}

std::optional<Match> find_match(const std::string& text, const std::string& pattern) {
    boost::smatch match;
    if (!boost::regex_search(text, match, compiled(pattern))) return std::nullopt;
    const auto offset = [&text](auto at) { return static_cast<size_t>(at - text.begin()); };
    return Match{offset(match[0].first), offset(match[1].first), match[1].str()};
}

// Capture group 1 of the first match anywhere in text; nothing when the pattern does not match.
std::optional<std::string> find_value(const std::string& text, const std::string& pattern) {
    std::optional<Match> match = find_match(text, pattern);
    if (!match) return std::nullopt;
    return std::move(match->value);
}

// failed, when given, is set when the value is there but cannot be converted; found, when given,
// gets the match.
template <typename Number>
Number find_number(const std::string& text, const std::string& pattern, Number default_value,
                   bool* failed = nullptr, std::optional<Match>* found = nullptr) {
    try {
        std::optional<Match> match = find_match(text, pattern);
        if (found != nullptr) *found = match;
        return match ? boost::lexical_cast<Number>(match->value) : default_value;
    } catch (const std::exception& error) {
        report_parse_error(error);
        if (failed != nullptr) *failed = true;
        return default_value;
    }
}

// Notes where a value of a searched part of the text (starting at offset) was found.
void note_sighting(FileValues& values, const std::string& key, size_t entry, const Match& match,
                   size_t offset) {
    values.sightings.push_back(
        {key, entry, offset + match.at, offset + match.value_at, match.value});
}

// The value of a key as a reader of the file sees it: from the key's blanks to the next blank.
// The key's pattern stops at a sign or an exponent's letter, which would hide what was written.
std::string written_value(const std::string& text, const std::string& key) {
    try {
        std::optional<std::string> value = find_value(text, key + R"([ \t]*(\S*))");
        return value.value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

// At start the default stands in, as it always has; the log says which key and text caused it,
// since standard output goes nowhere under a service manager.
void log_unreadable_numbers(const FileValues& values) {
    for (const UnreadableNumber& number : values.unreadable) {
        log_line("%s; 0 is taken in its place\n",
                 unreadable_line(number, values.entries.size()).c_str());
    }
}

// A number of the file by the key's usual pattern, in a part of the text that starts at offset;
// one that cannot be converted is noted.
template <typename Number>
Number read_number(const std::string& text, const std::string& key, FileValues& values,
                   size_t entry, size_t offset) {
    bool failed = false;
    std::optional<Match> found;
    Number number = find_number<Number>(text, key + R"(\s*([\w.]*))", 0, &failed, &found);
    if (found) note_sighting(values, key, entry, *found, offset);
    if (failed) values.unreadable.push_back({key, written_value(text, key), entry});
    return number;
}

// A text of the file by the key's usual pattern, as find_text_value reads it, noted where found.
std::string read_text(const std::string& text, const std::string& key, FileValues& values,
                      size_t entry, size_t offset) {
    try {
        std::optional<Match> found = find_match(text, key + R"(\s*([\w.]*))");
        if (!found) return "";
        note_sighting(values, key, entry, *found, offset);
        return found->value;
    } catch (const std::exception& error) {
        report_parse_error(error);
        return "";
    }
}

// A key of the service's own, whose value runs to the next blank, noted where found.
std::optional<std::string> read_own_key(const std::string& text, const std::string& key,
                                        FileValues& values) {
    std::optional<Match> found = find_match(text, key + R"([ \t]*(\S*))");
    if (!found) return std::nullopt;
    note_sighting(values, key, 0, *found, 0);
    return found->value;
}

std::optional<std::filesystem::path> file_path(const std::wstring& path) {
    try {
        return util::path_from_wide(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// No settings file is anywhere near this; a larger one is refused rather than searched, which
// could take the service's start minutes of CPU.
constexpr std::uintmax_t largest_settings_file = 1024 * 1024;

// Why a file that is there gives no text, or nothing when it can be read whole.
std::optional<std::string> unreadable_reason(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return "not a file";
    std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) return error.message();
    if (size > largest_settings_file) return "larger than 1 MiB";
    return std::nullopt;
}

// A symbolic link in the file's place whose target is not there is a fault, never a missing
// file: the defaults written through it would land wherever the link points. Why, or nothing.
std::optional<std::string> dangling_link(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) {
        return std::nullopt;
    }
    // exists() clears the error for a target that is not there, and only for that.
    if (std::filesystem::exists(file, error) || error) return std::nullopt;
    const std::filesystem::path target = std::filesystem::read_symlink(file, error);
    std::wstring shown;
    try {
        shown = util::wide_from_path(target);
    } catch (const std::exception&) {
        shown = L"?";
    }
    return "it is a symbolic link to " + util::printable(shown) + ", which does not exist";
}

}  // namespace

std::optional<std::string> read_settings_text(const std::wstring& path, bool& missing,
                                              std::string& reason_text) {
    std::optional<std::filesystem::path> file = file_path(path);
    std::error_code error;
    missing = !file ||
              std::filesystem::status(*file, error).type() == std::filesystem::file_type::not_found;
    std::optional<std::string> reason = file ? dangling_link(*file) : std::nullopt;
    if (reason) missing = false;
    if (missing) return std::nullopt;
    if (!reason) reason = unreadable_reason(*file);
    std::ifstream in(*file, std::ios::binary);
    if (!reason && !in.is_open()) reason = std::generic_category().message(errno);
    if (!reason) {
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (!in.bad()) return text;
        reason = "read error";
    }
    reason_text = *reason;
    return std::nullopt;
}

namespace {

// The file's text; one that is there but cannot be read is logged.
std::optional<std::string> read_file(const std::wstring& path, bool& missing) {
    std::string reason;
    std::optional<std::string> text = read_settings_text(path, missing, reason);
    if (!text && !missing) {
        log_line("can't read settings file %s: %s\n", util::printable(path).c_str(),
                 reason.c_str());
    }
    return text;
}

// Where each block starts: every "host", up to the next one that starts at least one byte later.
std::vector<size_t> host_block_starts(const std::string& text) {
    std::vector<size_t> starts;
    for (size_t start = text.find("host"); start != std::string::npos;
         start = text.find("host", start + 1)) {
        starts.push_back(start);
    }
    return starts;
}

// A sealed password is opened where the file is read, at start and at each reload; one that
// cannot be is a fault of the file, which names its entry and never the value.
void unseal_password_of(ConnectionSettings& entry, size_t number, FileValues& values) {
    std::string why;
    std::optional<std::string> clear = platform::unseal_password(entry.password, why);
    entry.password = clear.value_or("");
    if (clear || values.unsealing_fault) return;
    values.unsealing_fault = "the password of panel entry " + std::to_string(number) +
                             " (panel_id " + std::to_string(entry.panel_id) +
                             ") cannot be unsealed: " + why + "\n";
}

void append_entry(FileValues& values, const std::string& block, size_t offset) {
    ConnectionSettings& entry = values.entries.emplace_back();
    const size_t number = values.entries.size();
    entry.host = read_text(block, "host", values, number, offset);
    entry.port = static_cast<uint16_t>(read_number<int32_t>(block, "port", values, number, offset));
    entry.panel_id = read_number<uint32_t>(block, "panel_id", values, number, offset);
    entry.login = read_text(block, "login", values, number, offset);
    entry.password = read_text(block, "password", values, number, offset);
    unseal_password_of(entry, number, values);
}

ConnectionSettings default_entry() {
    ConnectionSettings entry;
    entry.host = default_host;
    entry.port = default_port;
    entry.panel_id = default_panel_id;
    entry.login = default_login;
    entry.password = default_password;
    return entry;
}

void write_default_lines(std::ofstream& out) {
    out << "#Alvorin utility ini file" << std::endl;
    out << "#Connection settings to Paradox server:" << std::endl;
    out << "host\t" << default_host << std::endl;
    out << "port\t" << default_port << std::endl;
    out << "panel_id\t" << default_panel_id << std::endl;
    out << "login\t" << default_login << std::endl;
    out << "password\t" << default_password << std::endl;
    out << "#Local settings:" << std::endl;
    out << "local_port\t" << default_local_port << std::endl;
    out << "#local port should be specified at Kestrum when connects to Paradox" << std::endl;
}

// A dotted IPv4 address as the listener takes it: four numbers up to 255, no leading zeros.
bool is_ipv4_address(const std::string& text) {
    static const boost::regex dotted(
        R"((0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2}))");
    boost::smatch match;
    if (!boost::regex_match(text, match, dotted)) return false;
    for (std::size_t i = 1; i <= 4; ++i) {
        if (std::stoi(match[i].str()) > 255) return false;
    }
    return true;
}

// A TCP port number as the status listener takes it: 1 to 65535, decimal, no sign.
std::optional<uint16_t> port_number(const std::string& text) {
    static const boost::regex decimal(R"([1-9]\d{0,4})");
    if (!boost::regex_match(text, decimal) || std::stoi(text) > 65535) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(text));
}

// Checks the status keys and sets the status port and address; the fault's line, or nothing.
// The port is kept only when both keys are right.
std::optional<std::string> take_status_settings(const FileValues& values, SettingsFile& checked) {
    checked.status_port.reset();
    checked.status_address = values.status_address_text.value_or(default_status_address);
    std::optional<uint16_t> port;
    if (values.status_port_text && !(port = port_number(*values.status_port_text))) {
        return "wrong status_port specified: \"" + *values.status_port_text +
               "\" is not a port number from 1 to 65535\n";
    }
    if (values.status_address_text && !is_ipv4_address(*values.status_address_text)) {
        return "wrong status_address specified: \"" + *values.status_address_text +
               "\" is not an IPv4 address\n";
    }
    checked.status_port = port;
    return std::nullopt;
}

// Checks the key "sdk_process" and sets where the SDK runs; the fault's line, or nothing.
std::optional<std::string> take_sdk_process(const FileValues& values, SettingsFile& checked) {
    checked.sdk_process = SdkProcess::separate;
    const std::optional<std::string>& text = values.sdk_process_text;
    if (!text || *text == "separate") return std::nullopt;
    if (*text == "inside" || *text == "isolated") {
        checked.sdk_process = *text == "inside" ? SdkProcess::inside : SdkProcess::isolated;
        return std::nullopt;
    }
    return "wrong sdk_process specified: \"" + *text +
           "\" is none of \"separate\", \"isolated\" and \"inside\"\n";
}

// The keys this service adds to the file. They are checked after the local port and the panel
// entries, so that a fault in one of them never hides a panel entry's line; a key added later is
// checked here too.
std::optional<std::string> own_keys_fault(const FileValues& values, SettingsFile& checked) {
    if (values.local_address && !is_ipv4_address(*values.local_address)) {
        return "wrong local_address specified: \"" + *values.local_address +
               "\" is not an IPv4 address\n";
    }
    if (std::optional<std::string> fault = take_status_settings(values, checked)) return fault;
    return take_sdk_process(values, checked);
}

// The first fault of one panel entry, or null.
const char* entry_fault(const ConnectionSettings& entry) {
    if (entry.host.empty()) return "wrong host specified\n";
    if (entry.port == 0) return "wrong port specified\n";
    if (entry.login.empty()) return "wrong login specified\n";
    return nullptr;
}

}  // namespace

FileValues values_in(const std::string& text) {
    FileValues values;
    values.block_starts = host_block_starts(text);
    for (size_t i = 0; i < values.block_starts.size(); ++i) {
        const size_t start = values.block_starts[i];
        const size_t end =
            i + 1 < values.block_starts.size() ? values.block_starts[i + 1] : text.size();
        append_entry(values, text.substr(start, end - start), start);
    }
    values.local_port =
        static_cast<uint16_t>(read_number<int32_t>(text, "local_port", values, 0, 0));
    // Unlike the other keys, these values end at the line's end, so that a wrong one is reported
    // whole rather than cut to something that looks right.
    values.local_address = read_own_key(text, "local_address", values);
    values.status_port_text = read_own_key(text, "status_port", values);
    values.status_address_text = read_own_key(text, "status_address", values);
    values.sdk_process_text = read_own_key(text, "sdk_process", values);
    return values;
}

std::optional<std::string> fault_of(const FileValues& values, SettingsFile& checked) {
    if (values.entries.empty()) return std::string();
    if (values.local_port == 0) return "wrong local_port specified\n";
    for (const ConnectionSettings& entry : values.entries) {
        if (const char* fault = entry_fault(entry)) return fault;
    }
    if (values.unsealing_fault) return values.unsealing_fault;
    return own_keys_fault(values, checked);
}

std::optional<std::string> reload_fault_of(const FileValues& values, SettingsFile& checked) {
    if (std::optional<std::string> fault = fault_of(values, checked)) {
        return fault->empty() ? "no panel entry (\"host\")\n" : *fault;
    }
    // A number that cannot be read would stand in as 0 and quietly move or remove a panel: on a
    // reload it is a fault of the file, and the settings in force stay.
    if (!values.unreadable.empty()) {
        return unreadable_line(values.unreadable.front(), values.entries.size()) + "\n";
    }
    return std::nullopt;
}

std::string shown_text(std::string text) {
    constexpr size_t longest = 64;
    if (text.size() > longest) text = text.substr(0, longest) + "...";
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text;
}

std::string unreadable_line(const UnreadableNumber& number, size_t entries) {
    std::string line = number.key + " cannot be read: \"" + shown_text(number.text) + "\"";
    if (number.entry != 0 && entries > 1) {
        line += " (panel entry " + std::to_string(number.entry) + ")";
    }
    return line;
}

bool read_settings() {
    read_at_start = {};
    status_port.reset();
    bool missing = false;
    std::optional<std::string> text = read_file(settings_path, missing);
    if (!text) return missing && write_default_settings();
    read_at_start = values_in(*text);
    log_unreadable_numbers(read_at_start);
    install_panel_entries(entries_from(read_at_start.entries, *panel_entries()));
    local_port = read_at_start.local_port;
    local_address = read_at_start.local_address;
    return true;
}

bool write_default_settings() {
    std::optional<std::filesystem::path> file = file_path(settings_path);
    if (!file) return false;
    std::ofstream out(*file, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return false;
    // The file holds the panels' passwords: closed to other users before anything is written.
    if (!platform::close_to_others(*file)) {
        log_line("can't close %s to other users\n", util::printable(settings_path).c_str());
    }
    install_panel_entries(entries_from({default_entry()}, *panel_entries()));
    local_port = default_local_port;
    write_default_lines(out);
    log_line("default ini file created at %s\n", util::printable(settings_path).c_str());
    return true;
}

std::optional<std::string> settings_fault() {
    FileValues values = read_at_start;
    values.entries.clear();
    for (const PanelEntry& entry : *panel_entries()) values.entries.push_back(*entry);
    values.local_port = local_port;
    values.local_address = local_address;
    SettingsFile checked;
    std::optional<std::string> fault = fault_of(values, checked);
    status_port = checked.status_port;
    status_address = checked.status_address;
    sdk_process = checked.sdk_process;
    return fault;
}

SettingsReading read_settings_again() {
    bool missing = false;
    std::optional<std::string> text = read_file(settings_path, missing);
    if (!text) {
        return {std::nullopt,
                missing ? "settings file " + util::printable(settings_path) + " not found\n"
                        : "can't read settings file " + util::printable(settings_path) + "\n"};
    }
    FileValues values = values_in(*text);
    SettingsFile checked;
    if (std::optional<std::string> fault = reload_fault_of(values, checked)) {
        return {std::nullopt, *fault};
    }
    checked.entries = std::move(values.entries);
    checked.local_port = values.local_port;
    checked.local_address = values.local_address;
    return {std::move(checked), {}};
}

std::vector<std::string> keys_waiting_for_restart(const SettingsFile& file) {
    std::vector<std::string> keys;
    if (file.local_port != local_port) keys.emplace_back("local_port");
    if (file.local_address != local_address) keys.emplace_back("local_address");
    if (file.status_port != status_port) keys.emplace_back("status_port");
    if (file.status_address != status_address) keys.emplace_back("status_address");
    if (file.sdk_process != sdk_process) keys.emplace_back("sdk_process");
    return keys;
}

bool validate_settings() {
    std::optional<std::string> fault = settings_fault();
    if (fault && !fault->empty()) log_line("%s", fault->c_str());
    return !fault;
}

void point_out_readable_settings_file() {
    std::optional<std::filesystem::path> file = file_path(settings_path);
    if (!file || !platform::readable_by_users(*file)) return;
    log_line(
        "%s may be read by every user of this machine, and it holds the panels' passwords: "
        "give only SYSTEM and Administrators access to it\n",
        util::printable(settings_path).c_str());
}

void point_out_writable_settings_file() {
    std::optional<std::filesystem::path> file = file_path(settings_path);
    const bool writable = file && platform::writable_by_all(*file);
    settings_file_writable_by_all = writable;
    if (!writable) return;
    log_line(
        "%s may be written by every user of this machine, and it holds the panels' passwords "
        "and where the service connects: let only the service's account and administrators "
        "write it\n",
        util::printable(settings_path).c_str());
}

void point_out_default_passwords() {
    for (const PanelEntry& entry : *panel_entries()) {
        if (entry->password != default_password) continue;
        log_line(
            "panel %u uses the well-known default password: give the panel's network module "
            "its own password and write it in %s, and in Kestrum\n",
            entry->panel_id, util::printable(settings_path).c_str());
    }
}

std::string find_text_value(const std::string& text, const std::string& pattern,
                            const std::string& default_value) {
    try {
        return find_value(text, pattern).value_or(default_value);
    } catch (const std::exception& error) {
        report_parse_error(error);
        return default_value;
    }
}

int32_t find_int_value(const std::string& text, const std::string& pattern, int32_t default_value) {
    return find_number(text, pattern, default_value);
}

uint32_t find_uint_value(const std::string& text, const std::string& pattern,
                         uint32_t default_value) {
    return find_number(text, pattern, default_value);
}

}  // namespace paradox
