// The settings file "connection.ini": panel entries and the local port.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "paradox/config/panel_entries.hpp"

namespace paradox {

// TCP port the listener serves servers on.
extern uint16_t local_port;
// The one IPv4 address the listener binds to (optional key "local_address"); none: every address.
extern std::optional<std::string> local_address;
// The optional status listener (keys "status_port" and "status_address"): no port, no listener.
// Set by validate_settings, which checks both values.
extern std::optional<uint16_t> status_port;
extern std::string status_address;
// Where the panel SDK library runs (optional key "sdk_process"): in host processes of its own
// ("separate", the default: panels share one host until the library faults on one of them, which
// then gets a host of its own), in a host per panel from the start ("isolated"), or inside the
// service ("inside"), for a library that refuses to run in a second process. Set by
// validate_settings.
enum class SdkProcess { separate, isolated, inside };
extern SdkProcess sdk_process;

// Reads settings_path into the panel entries in force and local_port; writes the default file when
// there is no file. False when a file that is there cannot be read (logged; it is left as it is),
// or when there is none and the default file cannot be written.
bool read_settings();
bool write_default_settings();
// The first fault of the settings as its log line ("wrong port specified\n"); an empty text when
// the file holds no panel entry; nothing when the settings may be used. The local port and the
// panel entries are checked first, then the service's own keys (local_address, status_port,
// status_address).
std::optional<std::string> settings_fault();
// True when the settings may be used; logs the first fault.
bool validate_settings();
// One reading of the file for a reload, checked by start-up's own rules, not yet in force.
struct SettingsFile {
    std::vector<ConnectionSettings> entries;
    uint16_t local_port = 0;
    std::optional<std::string> local_address;
    std::optional<uint16_t> status_port;
    std::string status_address;
    SdkProcess sdk_process = SdkProcess::separate;
};
struct SettingsReading {
    std::optional<SettingsFile> file;  // none when the file cannot be read or has a fault
    std::string fault;                 // the fault's line, as start-up logs it
};
// Reads settings_path again; a missing file is a fault here, never replaced by the defaults.
SettingsReading read_settings_again();
// The keys of the file that differ from those in force and take effect only at the next start:
// the listeners' (local_port, local_address, status_port, status_address) and sdk_process.
std::vector<std::string> keys_waiting_for_restart(const SettingsFile& file);

// The reloads of the settings, for the status listener.
struct ReloadFigures {
    std::atomic<uint64_t> applied{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<bool> last_successful{true};  // the settings read at start count as a success
    std::atomic<uint64_t> last_us{0};         // UTC microseconds of the last reload; 0: none yet
};
extern ReloadFigures reload_figures;

// Logs one line when the settings file, which holds the panels' passwords, may be read by every
// user of the machine (a file made by hand, or one that an older version left open).
void point_out_readable_settings_file();
// Looks at whether every user of the machine may write the settings file, which holds the
// panels' passwords and decides where the service connects; logs one line when so. Called at
// start and at each reload; the answer stays in settings_file_writable_by_all for the status
// line and the status listener. The service runs on with such a file, as it reads it.
void point_out_writable_settings_file();
extern std::atomic<bool> settings_file_writable_by_all;
// Logs one line for each panel entry that still has the well-known default password.
void point_out_default_passwords();

// First match of a Perl-syntax pattern anywhere in text; capture group 1, or the default.
// Conversion failures print "Error parsing: ..." on standard output and give the default.
std::string find_text_value(const std::string& text, const std::string& pattern,
                            const std::string& default_value);
int32_t find_int_value(const std::string& text, const std::string& pattern, int32_t default_value);
uint32_t find_uint_value(const std::string& text, const std::string& pattern,
                         uint32_t default_value);

}  // namespace paradox
