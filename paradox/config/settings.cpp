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
#include <optional>
#include <system_error>
#include <vector>

#include "paradox/config/process_state.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/secret_file.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

constexpr const char* default_status_address = "127.0.0.1";
// The status keys as the file gives them, checked and converted by validate_settings.
std::optional<std::string> status_port_text;
std::optional<std::string> status_address_text;
// Where the panel SDK runs (key "sdk_process"), as the file gives it.
std::optional<std::string> sdk_process_text;

constexpr const char* default_host = "127.0.0.1";
constexpr uint16_t default_port = 10000;
constexpr uint32_t default_panel_id = 1;
constexpr const char* default_login = "9627";
constexpr const char* default_password = "vintare";
constexpr uint16_t default_local_port = 10050;

void report_parse_error(const std::exception& error) {
    std::cout << "Error parsing: " << error.what() << std::endl;
}

// Capture group 1 of the first match anywhere in text; nothing when the pattern does not match.
std::optional<std::string> find_value(const std::string& text, const std::string& pattern) {
    boost::regex expression(pattern, boost::regex::perl);
    boost::smatch match;
    if (!boost::regex_search(text, match, expression)) return std::nullopt;
    return match[1].str();
}

template <typename Number>
Number find_number(const std::string& text, const std::string& pattern, Number default_value) {
    try {
        std::optional<std::string> value = find_value(text, pattern);
        return value ? boost::lexical_cast<Number>(*value) : default_value;
    } catch (const std::exception& error) {
        report_parse_error(error);
        return default_value;
    }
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

// The whole file as bytes. Nothing when it is missing (missing is then set), or when it is there
// but cannot be read, which is logged: such a file must never be replaced by the defaults.
std::optional<std::string> read_file(const std::wstring& path, bool& missing) {
    std::optional<std::filesystem::path> file = file_path(path);
    std::error_code error;
    missing = !file ||
              std::filesystem::status(*file, error).type() == std::filesystem::file_type::not_found;
    if (missing) return std::nullopt;
    std::optional<std::string> reason = unreadable_reason(*file);
    std::ifstream in(*file, std::ios::binary);
    if (!reason && !in.is_open()) reason = std::generic_category().message(errno);
    if (!reason) {
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (!in.bad()) return text;
        reason = "read error";
    }
    log_line("can't read settings file %s: %s\n", util::printable(path).c_str(), reason->c_str());
    return std::nullopt;
}

// Each block runs from one "host" up to the next one that starts at least one byte later.
std::vector<std::string> host_blocks(const std::string& text) {
    std::vector<std::string> blocks;
    size_t start = text.find("host");
    while (start != std::string::npos) {
        size_t next = text.find("host", start + 1);
        blocks.push_back(text.substr(start, next == std::string::npos ? next : next - start));
        start = next;
    }
    return blocks;
}

void append_entry(const std::string& block) {
    ConnectionSettings& entry = connection_list.emplace_back();
    entry.host = find_text_value(block, R"(host\s*([\w.]*))", "");
    entry.port = static_cast<uint16_t>(find_int_value(block, R"(port\s*([\w.]*))", 0));
    entry.panel_id = find_uint_value(block, R"(panel_id\s*([\w.]*))", 0);
    entry.login = find_text_value(block, R"(login\s*([\w.]*))", "");
    entry.password = find_text_value(block, R"(password\s*([\w.]*))", "");
}

void append_default_entry() {
    ConnectionSettings& entry = connection_list.emplace_back();
    entry.host = default_host;
    entry.port = default_port;
    entry.panel_id = default_panel_id;
    entry.login = default_login;
    entry.password = default_password;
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

// Checks the status keys and sets status_port and status_address; the fault's line, or nothing.
// The port is kept only when both keys are right.
std::optional<std::string> take_status_settings() {
    status_port.reset();
    status_address = status_address_text.value_or(default_status_address);
    std::optional<uint16_t> port;
    if (status_port_text && !(port = port_number(*status_port_text))) {
        return "wrong status_port specified: \"" + *status_port_text +
               "\" is not a port number from 1 to 65535\n";
    }
    if (status_address_text && !is_ipv4_address(*status_address_text)) {
        return "wrong status_address specified: \"" + *status_address_text +
               "\" is not an IPv4 address\n";
    }
    status_port = port;
    return std::nullopt;
}

// Checks the key "sdk_process" and sets sdk_process; the fault's line, or nothing.
std::optional<std::string> take_sdk_process() {
    sdk_process = SdkProcess::separate;
    if (!sdk_process_text || *sdk_process_text == "separate") return std::nullopt;
    if (*sdk_process_text == "inside") {
        sdk_process = SdkProcess::inside;
        return std::nullopt;
    }
    return "wrong sdk_process specified: \"" + *sdk_process_text +
           "\" is neither \"separate\" nor \"inside\"\n";
}

// The keys this service adds to the file. They are checked after the local port and the panel
// entries, so that a fault in one of them never hides a panel entry's line; a key added later is
// checked here too.
std::optional<std::string> own_keys_fault() {
    if (local_address && !is_ipv4_address(*local_address)) {
        return "wrong local_address specified: \"" + *local_address + "\" is not an IPv4 address\n";
    }
    if (std::optional<std::string> fault = take_status_settings()) return fault;
    return take_sdk_process();
}

// The first fault of one panel entry, or null.
const char* entry_fault(const ConnectionSettings& entry) {
    if (entry.host.empty()) return "wrong host specified\n";
    if (entry.port == 0) return "wrong port specified\n";
    if (entry.login.empty()) return "wrong login specified\n";
    return nullptr;
}

}  // namespace

bool read_settings() {
    status_port_text.reset();
    status_address_text.reset();
    sdk_process_text.reset();
    status_port.reset();
    bool missing = false;
    std::optional<std::string> text = read_file(settings_path, missing);
    if (!text) return missing && write_default_settings();
    for (const std::string& block : host_blocks(*text)) append_entry(block);
    local_port = static_cast<uint16_t>(find_int_value(*text, R"(local_port\s*([\w.]*))", 0));
    // Unlike the other keys, its value ends at the line's end, so that a wrong one is reported
    // whole rather than cut to something that looks right.
    local_address = find_value(*text, R"(local_address[ \t]*(\S*))");
    status_port_text = find_value(*text, R"(status_port[ \t]*(\S*))");
    status_address_text = find_value(*text, R"(status_address[ \t]*(\S*))");
    sdk_process_text = find_value(*text, R"(sdk_process[ \t]*(\S*))");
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
    append_default_entry();
    local_port = default_local_port;
    write_default_lines(out);
    log_line("default ini file created at %s\n", util::printable(settings_path).c_str());
    return true;
}

std::optional<std::string> settings_fault() {
    if (connection_list.empty()) return std::string();
    if (local_port == 0) return "wrong local_port specified\n";
    for (const ConnectionSettings& entry : connection_list) {
        if (const char* fault = entry_fault(entry)) return fault;
    }
    return own_keys_fault();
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

ConnectionSettings* entry_for_panel(uint32_t panel_id) {
    for (ConnectionSettings& entry : connection_list) {
        if (entry.panel_id == panel_id) return &entry;
    }
    return nullptr;
}

void point_out_default_passwords() {
    for (const ConnectionSettings& entry : connection_list) {
        if (entry.password != default_password) continue;
        log_line(
            "panel %u uses the well-known default password: give the panel's network module "
            "its own password and write it in %s, and in Kestrum\n",
            entry.panel_id, util::printable(settings_path).c_str());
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
