// The settings file "connection.ini": panel entries and the local port.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace paradox {

// What the panel session records of an entry while the service runs, for the status listener,
// which reads it without a lock. Times are UTC microseconds; 0: not yet.
struct PanelActivity {
    std::atomic<uint64_t> link_changed_us{0};  // when `connected` last changed
    std::atomic<uint64_t> link_losses{0};      // links that were up and went down
    std::atomic<uint64_t> last_event_us{0};    // last state change or trouble text
    std::atomic<uint64_t> commands_done{0};
    std::atomic<uint64_t> commands_stale{0};    // dropped: waited too long
    std::atomic<uint64_t> commands_offline{0};  // dropped: panel not connected
    std::atomic<uint64_t> commands_failed{0};
    std::atomic<uint64_t> commands_slow{0};  // done or failed, but past the slow-answer limit
};

// One panel entry of the settings file, plus the fields the panel session changes at run time.
struct ConnectionSettings {
    std::string host;
    uint16_t port = 0;
    uint32_t panel_id = 0;
    std::string login;
    std::string password;
    std::atomic<bool> connected{false};
    // The link is up but the panel's module has stopped answering in time; its polls are spaced
    // out.
    std::atomic<bool> slow{false};
    uint64_t last_trouble_report = 0;  // microseconds; 0: no trouble text sent yet
    PanelActivity activity;
};

// Panel entries in file order. Filled once before other threads start; records never move
// (a deque keeps references valid as entries are appended).
extern std::deque<ConnectionSettings> connection_list;
// TCP port the listener serves servers on.
extern uint16_t local_port;
// The one IPv4 address the listener binds to (optional key "local_address"); none: every address.
extern std::optional<std::string> local_address;
// The optional status listener (keys "status_port" and "status_address"): no port, no listener.
// Set by validate_settings, which checks both values.
extern std::optional<uint16_t> status_port;
extern std::string status_address;
// Where the panel SDK library runs (optional key "sdk_process"): in a host process of its own
// ("separate", the default), or inside the service ("inside"), for a library that refuses to run
// in a second process. Set by validate_settings.
enum class SdkProcess { separate, inside };
extern SdkProcess sdk_process;

// The first entry for a panel id, as every lookup by panel id takes it; null when there is none.
ConnectionSettings* entry_for_panel(uint32_t panel_id);

// Reads settings_path into connection_list and local_port; writes the default file when there
// is no file. False when a file that is there cannot be read (logged; it is left as it is), or
// when there is none and the default file cannot be written.
bool read_settings();
bool write_default_settings();
// The first fault of the settings as its log line ("wrong port specified\n"); an empty text when
// the file holds no panel entry; nothing when the settings may be used. The local port and the
// panel entries are checked first, then the service's own keys (local_address, status_port,
// status_address).
std::optional<std::string> settings_fault();
// True when the settings may be used; logs the first fault.
bool validate_settings();
// Logs one line when the settings file, which holds the panels' passwords, may be read by every
// user of the machine (a file made by hand, or one that an older version left open).
void point_out_readable_settings_file();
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
