// Tests of the settings file: reading (with the quirks existing files rely on), the default file,
// validation, paths that cannot be read or written, and the check that explains a reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "paradox/config/file_paths.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/config/settings_check.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/secret_file.hpp"
#include "tests/foundation/sandbox.hpp"

namespace paradox {
namespace {

using testing_support::log_messages;
using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::write_file;

// The exact text written when the settings file is missing; two tests compare files with it byte
// for byte. Its last comment line holds "port should", which a block without a port line picks up
// as its port (see the read case "the comment's word should as port").
const std::string default_file =
    "#Alvorin utility ini file\n"
    "#Connection settings to Paradox server:\n"
    "host\t127.0.0.1\n"
    "port\t10000\n"
    "panel_id\t1\n"
    "login\t9627\n"
    "password\tvintare\n"
    "#Local settings:\n"
    "local_port\t10050\n"
    "#local port should be specified at Kestrum when connects to Paradox\n";

// The line printed on standard output for each number that cannot be converted; tests expect it
// repeated once per such number.
const std::string parse_error =
    "Error parsing: bad lexical cast: source type value could not be interpreted as target\n";

// A plain copy of one panel entry's fields, so whole lists of entries compare with the defaulted
// == in a single expectation.
struct Entry {
    std::string host;
    uint16_t port;
    uint32_t panel_id;
    std::string login;
    std::string password;
    bool operator==(const Entry&) const = default;
};

// Lets gtest print an Entry in a failure message as its five fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{" << e.host << ", " << e.port << ", " << e.panel_id << ", " << e.login << ", "
               << e.password << "}";
}

// Snapshot of the installed panel list as Entry values; each element of panel_entries() is itself
// dereferenced with ->, so the copy is what the expectations compare.
std::vector<Entry> entries() {
    std::vector<Entry> result;
    for (const PanelEntry& s : *panel_entries())
        result.push_back({s->host, s->port, s->panel_id, s->login, s->password});
    return result;
}

// Each test runs in its own sandbox folder; settings_path and the log both point into it, and the
// globals they set are reset between cases.
class SettingsTest : public ::testing::Test {
  protected:
    // reset() is also called at the top of every looped case, because read_settings() leaves its
    // results in globals that would otherwise carry over.
    void SetUp() override { reset(); }
    // Closes the log that reset() opened, so no test ends with it still open.
    void TearDown() override { close_log(); }
    // A fresh start: no entries, the initial local port, an empty log.
    void reset() {
        // The log is closed before its file is removed and reopened only afterwards, so logged()
        // returns just the lines written since this reset.
        close_log();
        std::filesystem::remove(sandbox.path() / "alvorin.log");
        // An empty list, so entries read by an earlier case can never show up in the next one.
        install_panel_entries({});
        // 10050 is the value a failed read must leave untouched;
        // PathThatCanBeNeitherReadNorWritten relies on it.
        local_port = 10050;
        // Tests that need another path overwrite this after reset().
        settings_path = sandbox.wide("connection.ini");
        open_log(sandbox.wide("alvorin.log"));
    }
    // The log's lines in order; expectations compare the whole vector, so an extra line fails as
    // well as a missing one.
    std::vector<std::string> logged() { return log_messages(sandbox.path() / "alvorin.log"); }

    Sandbox sandbox;
};

// One settings text with everything expected from it: the entries and local_port read, whether
// validation passes, what is logged, and how many parse errors are printed.
struct ReadCase {
    const char* name;
    const char* text;
    std::vector<Entry> entries;
    uint16_t local_port;
    bool valid;
    const char* fault;  // logged by validation; empty for none
    int parse_errors;   // "Error parsing" lines on standard output
    // The log's line for the number that could not be read, written at start before the fault;
    // empty for none.
    const char* unreadable = "";
};

// The text is split into blocks at every occurrence of "host", not only at line starts. In "host
// inside a value", "host\tmyhost" gives block one "host\tmy" (host "my", no port, so port 0 and
// validation fails) and block two, whose missing value takes the next word "port". Ports are
// stored in 16 bits: 65536 wraps to 0 (refused), 65537 to 1 (accepted). The empty file fails
// validation yet logs no fault.
const ReadCase read_cases[] = {
    {"two blocks in file order, local_port anywhere",
     "local_port\t10051\nhost\t10.0.0.1\nport\t10000\npanel_id\t1\nlogin\t9627\npassword\tvintare\n"
     "host\tpanel.lan\nport\t10001\npanel_id\t2\nlogin\t1234\npassword\tpw_2\n",
     {{"10.0.0.1", 10000, 1, "9627", "vintare"}, {"panel.lan", 10001, 2, "1234", "pw_2"}},
     10051,
     true,
     "",
     0},
    {"text before the first host belongs to no block",
     "port\t5\nlogin\tx\nhost\th\nport\t1\nlogin\tl\nlocal_port\t7\n",
     {{"h", 1, 0, "l", ""}},
     7,
     true,
     "",
     0},
    {"host inside a value starts a block",
     "host\tmyhost\nport\t10000\npanel_id\t1\nlogin\t9627\npassword\tvintare\nlocal_port\t10050\n",
     {{"my", 0, 0, "", ""}, {"port", 10000, 1, "9627", "vintare"}},
     10050,
     false,
     "wrong port specified\n",
     0},
    {"a missing value takes the next word",
     "host\nport\t10000\nlogin\tadmin\nlocal_port\t10050\n",
     {{"port", 10000, 0, "admin", ""}},
     10050,
     true,
     "",
     0},
    {"port found inside a local_port line before the block's own",
     "host\t10.0.0.1\nlocal_port\t10052\nport\t10000\nlogin\tadmin\n",
     {{"10.0.0.1", 10052, 0, "admin", ""}},
     10052,
     true,
     "",
     0},
    {"last block without port takes the local_port line",
     "host\t10.0.0.1\nlogin\tadmin\nlocal_port\t10053\n",
     {{"10.0.0.1", 10053, 0, "admin", ""}},
     10053,
     true,
     "",
     0},
    {"the comment's word should as port",
     "host\t10.0.0.1\nlogin\tadmin\n"
     "#local port should be specified at Kestrum when connects to Paradox\nlocal_port\t10050\n",
     {{"10.0.0.1", 0, 0, "admin", ""}},
     10050,
     false,
     "wrong port specified\n",
     1,
     "port cannot be read: \"should\"; 0 is taken in its place\n"},
    {"values cut at characters outside letters, digits, _ and .",
     "host\tpanel-1.lan\nport\t10000\nlogin\t9627\npassword\tsecret!word\nlocal_port\t10050\n",
     {{"panel", 10000, 0, "9627", "secret"}},
     10050,
     true,
     "",
     0},
    {"port 65536 wraps to 0",
     "host\th\nport\t65536\nlogin\tl\nlocal_port\t10050\n",
     {{"h", 0, 0, "l", ""}},
     10050,
     false,
     "wrong port specified\n",
     0},
    {"port 65537 wraps to 1",
     "host\th\nport\t65537\nlogin\tl\nlocal_port\t10050\n",
     {{"h", 1, 0, "l", ""}},
     10050,
     true,
     "",
     0},
    {"port with a decimal point",
     "host\th\nport\t100.5\nlogin\tl\nlocal_port\t10050\n",
     {{"h", 0, 0, "l", ""}},
     10050,
     false,
     "wrong port specified\n",
     1,
     "port cannot be read: \"100.5\"; 0 is taken in its place\n"},
    {"port with letters",
     "host\th\nport\t10a\nlogin\tl\nlocal_port\t10050\n",
     {{"h", 0, 0, "l", ""}},
     10050,
     false,
     "wrong port specified\n",
     1,
     "port cannot be read: \"10a\"; 0 is taken in its place\n"},
    {"port with a sign",
     "host\th\nport\t-5\nlogin\tl\nlocal_port\t10050\n",
     {{"h", 0, 0, "l", ""}},
     10050,
     false,
     "wrong port specified\n",
     1,
     "port cannot be read: \"-5\"; 0 is taken in its place\n"},
    {"panel_id beyond 32 bits, not validated",
     "host\th\nport\t1\npanel_id\t4294967296\nlogin\tl\nlocal_port\t1\n",
     {{"h", 1, 0, "l", ""}},
     1,
     true,
     "",
     1,
     "panel_id cannot be read: \"4294967296\"; 0 is taken in its place\n"},
    {"largest panel_id",
     "host\th\nport\t1\npanel_id\t4294967295\nlogin\tl\nlocal_port\t1\n",
     {{"h", 1, 4294967295u, "l", ""}},
     1,
     true,
     "",
     0},
    {"local_port that is not a number",
     "host\th\nport\t1\nlogin\tl\nlocal_port\tabc\n",
     {{"h", 1, 0, "l", ""}},
     0,
     false,
     "wrong local_port specified\n",
     1,
     "local_port cannot be read: \"abc\"; 0 is taken in its place\n"},
    {"empty file", "", {}, 0, false, "", 0},
    {"capitalised key is not found",
     "host\th\nport\t1\nLogin\tl\nlocal_port\t1\n",
     {{"h", 1, 0, "", ""}},
     1,
     false,
     "wrong login specified\n",
     0},
    {"capitalised local_port is not found",
     "host\th\nport\t1\nlogin\tl\nLocal_Port\t1\n",
     {{"h", 1, 0, "l", ""}},
     0,
     false,
     "wrong local_port specified\n",
     0},
    {"empty host",
     "host\t-x\nport\t1\nlogin\tl\nlocal_port\t1\n",
     {{"", 1, 0, "l", ""}},
     1,
     false,
     "wrong host specified\n",
     0},
};

// Runs every read case through the same read-then-validate sequence the service uses at start.
TEST_F(SettingsTest, ReadsAndValidatesEachCase) {
    for (const ReadCase& c : read_cases) {
        SCOPED_TRACE(c.name);
        // Clears entries, local_port and the log left by the previous case.
        reset();
        // The file exists before read_settings(), so no default file is written over it.
        write_file(sandbox.path() / "connection.ini", c.text);
        ::testing::internal::CaptureStdout();
        // read_settings() reports only whether the file could be read; a file with bad values
        // still returns true, and validation alone decides.
        EXPECT_TRUE(read_settings());
        // Validation runs while standard output is still captured, so anything it prints is
        // counted too.
        bool valid = validate_settings();
        std::string printed = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(entries(), c.entries);
        EXPECT_EQ(local_port, c.local_port);
        EXPECT_EQ(valid, c.valid);
        std::vector<std::string> faults;
        // The unreadable-number line is written by the read, the fault by validation, so they are
        // expected in that order.
        if (*c.unreadable) faults.push_back(c.unreadable);
        if (*c.fault) faults.push_back(c.fault);
        EXPECT_EQ(logged(), faults);
        std::string errors;
        // For example, parse_errors 1 expects exactly one parse_error line, and 0 expects nothing
        // printed.
        for (int i = 0; i < c.parse_errors; ++i) errors += parse_error;
        EXPECT_EQ(printed, errors);
    }
}

// No file exists in the fresh sandbox, so the first read must create the default one.
TEST_F(SettingsTest, MissingFileIsWrittenWithDefaultsAndReadsBack) {
    const Entry default_entry{"127.0.0.1", 10000, 1, "9627", "vintare"};
    // Set to 0 first, so reading 10050 proves the value came from the written file and not from
    // reset().
    local_port = 0;
    ASSERT_TRUE(read_settings());
    EXPECT_EQ(read_file(sandbox.path() / "connection.ini"), default_file);
    EXPECT_EQ(entries(), std::vector<Entry>{default_entry});
    EXPECT_EQ(local_port, 10050);
    std::string path = (sandbox.path() / "connection.ini").string();
    // Exactly one line, naming the full path of the file created.
    EXPECT_EQ(logged(), std::vector<std::string>{"default ini file created at " + path + "\n"});

    // A second read of the file just written: entries emptied and the port zeroed again, so both
    // must come back from disk.
    install_panel_entries({});
    local_port = 0;
    ASSERT_TRUE(read_settings());
    EXPECT_EQ(entries(), std::vector<Entry>{default_entry});
    EXPECT_EQ(local_port, 10050);
    EXPECT_TRUE(validate_settings());
    // Still one log line, so the second read did not create the file again.
    EXPECT_EQ(logged().size(), 1u);
    // The default file has no status_port line, so no status listener is set.
    EXPECT_EQ(status_port, std::nullopt);
}

// One set of status-key lines appended after a valid panel block, with the resulting port, address
// and validation fault.
struct StatusKeysCase {
    const char* name;
    const char* lines;  // after a valid panel block
    std::optional<uint16_t> port;
    const char* address;
    const char* fault;  // logged by validation; empty for none
};

// Unlike a panel port, status_port is checked to be 1 to 65535 without wrapping, and a bad value
// is quoted up to the line's end ("91-00", not "91"). "status_port 65535" is found after a space
// and below a comment line, because the keys are searched in the whole text.
const StatusKeysCase status_keys_cases[] = {
    {"absent: no listener", "", std::nullopt, "127.0.0.1", ""},
    {"a port, the loopback address by default", "status_port\t9100\n", 9100, "127.0.0.1", ""},
    {"anywhere in the file, with an address", "status_address\t10.1.2.3\n#x\nstatus_port 65535\n",
     65535, "10.1.2.3", ""},
    {"a port of 0", "status_port\t0\n", std::nullopt, "127.0.0.1",
     "wrong status_port specified: \"0\" is not a port number from 1 to 65535\n"},
    {"a port over 65535 does not wrap", "status_port\t65536\n", std::nullopt, "127.0.0.1",
     "wrong status_port specified: \"65536\" is not a port number from 1 to 65535\n"},
    {"a port is reported whole, to the line's end", "status_port\t91-00\n", std::nullopt,
     "127.0.0.1", "wrong status_port specified: \"91-00\" is not a port number from 1 to 65535\n"},
    {"an empty port", "status_port\n", std::nullopt, "127.0.0.1",
     "wrong status_port specified: \"\" is not a port number from 1 to 65535\n"},
    {"a name for an address", "status_port\t9100\nstatus_address\tmonitor.lan\n", std::nullopt,
     "monitor.lan", "wrong status_address specified: \"monitor.lan\" is not an IPv4 address\n"},
};

// The status keys are searched in the whole text and checked like local_address: a wrong value
// is reported whole, and the service does not start on it.
TEST_F(SettingsTest, StatusKeysAreReadAnywhereAndChecked) {
    // Each case starts from a reset, so the status values of the previous case cannot leak in.
    for (const StatusKeysCase& c : status_keys_cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The leading block and local_port are valid, so only the appended lines decide the
        // outcome.
        write_file(sandbox.path() / "connection.ini",
                   std::string("host\th\nport\t1\nlogin\tl\nlocal_port\t2\n") + c.lines);
        ASSERT_TRUE(read_settings());
        // Validation passes exactly when no fault is expected.
        EXPECT_EQ(validate_settings(), *c.fault == 0);
        // A refused status_port leaves status_port empty, so no listener is started on it.
        EXPECT_EQ(status_port, c.port);
        EXPECT_EQ(status_address, c.address);
        std::vector<std::string> faults;
        if (*c.fault) faults.push_back(c.fault);
        EXPECT_EQ(logged(), faults);
    }
}

// A file with more than one fault, and the single line validation is expected to log for it.
struct FaultOrderCase {
    const char* name;
    const char* text;
    const char* fault;
};

// The local port and the panel entries are checked first; the service's own keys after them.
const FaultOrderCase fault_order_cases[] = {
    {"a bad status_port behind an entry without a login",
     "host\th\nport\t1\nlocal_port\t2\nstatus_port\t0\n", "wrong login specified\n"},
    {"a bad status_address behind an entry without a port",
     "local_port\t2\nhost\th\nlogin\tl\nstatus_address\tx\n", "wrong port specified\n"},
    {"a bad local_address behind the second entry's empty host",
     "host\th\nport\t1\nlogin\tl\nhost\t-\nport\t1\nlogin\tl\nlocal_address\tx\n"
     "local_port\t2\n",
     "wrong host specified\n"},
    {"a bad status_port behind local_port 0",
     "host\th\nport\t1\nlogin\tl\nstatus_port\t0\nlocal_port\t0\n", "wrong local_port specified\n"},
    {"local_address before the status keys",
     "host\th\nport\t1\nlogin\tl\nlocal_port\t2\nstatus_address\tx\nstatus_port\t0\n"
     "local_address\ty\n",
     "wrong local_address specified: \"y\" is not an IPv4 address\n"},
    {"status_address localhost: its \"host\" starts an entry, checked first",
     "host\th\nport\t1\nlogin\tl\nlocal_port\t2\nstatus_address\tlocalhost\n",
     "wrong host specified\n"},
    {"status_port before status_address",
     "host\th\nport\t1\nlogin\tl\nlocal_port\t2\nstatus_address\tx\nstatus_port\t0\n",
     "wrong status_port specified: \"0\" is not a port number from 1 to 65535\n"},
};

// A fault in one of the service's own keys never hides the line of a panel entry's fault.
TEST_F(SettingsTest, EntriesAreCheckedBeforeTheServicesOwnKeys) {
    // In the "localhost" case, its "host" splits off a second entry with an empty host, so that
    // entry's fault is logged instead of the status_address one.
    for (const FaultOrderCase& c : fault_order_cases) {
        SCOPED_TRACE(c.name);
        reset();
        write_file(sandbox.path() / "connection.ini", c.text);
        ASSERT_TRUE(read_settings());
        // Validation stops at its first fault; each text here is built so that some fault is
        // reached.
        EXPECT_FALSE(validate_settings());
        // Only one line: the later faults are never reported once the first is found.
        EXPECT_EQ(logged(), std::vector<std::string>{c.fault});
        // Whichever fault stops validation, status_port is left unset.
        EXPECT_EQ(status_port, std::nullopt);
    }
}

#ifndef _WIN32
// The file holds the panels' passwords: never readable by others, whatever the umask. (On
// Windows the folder's access list decides; there are no such permission bits.)
TEST_F(SettingsTest, DefaultFileIsItsOwnersAlone) {
    // With the umask at 0 nothing masks the mode, so an owner-only result shows that the writer
    // sets the permissions itself.
    mode_t previous = umask(0);
    bool written = write_default_settings();
    // Restored before the assertion, because a failing ASSERT returns from the test and would
    // leave the process umask at 0.
    umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(std::filesystem::status(sandbox.path() / "connection.ini").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
#endif

// The folder name holds characters outside ASCII; settings_path takes the sandbox's wide form of
// the path.
TEST_F(SettingsTest, NonAsciiFolderIsReadAndWritten) {
    std::filesystem::create_directory(sandbox.path() / "Zürich €");
    settings_path = sandbox.wide("Zürich €/connection.ini");
    // The file does not exist yet, so the read writes the default file inside that folder.
    ASSERT_TRUE(read_settings());
    EXPECT_EQ(read_file(sandbox.path() / "Zürich €/connection.ini"), default_file);
}

// Two paths where reading and writing both fail: one whose parent is a regular file, and one that
// is itself a folder.
TEST_F(SettingsTest, PathThatCanBeNeitherReadNorWritten) {
    write_file(sandbox.path() / "plain-file", "x");
    std::filesystem::create_directory(sandbox.path() / "folder.ini");
    struct Case {
        const char* name;
        std::vector<std::string> logged;
    };
    const std::string folder = (sandbox.path() / "folder.ini").string();
    // Only the folder case logs a reason ("not a file"); the path under a plain file logs nothing.
    const Case cases[] = {
        {"plain-file/connection.ini", {}},
        {"folder.ini", {"can't read settings file " + folder + ": not a file\n"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        settings_path = sandbox.wide(c.name);
        // Both calls fail, and none of the globals change: entries stay empty and local_port keeps
        // 10050.
        EXPECT_FALSE(read_settings());
        EXPECT_FALSE(write_default_settings());
        EXPECT_TRUE(panel_entries()->empty());
        EXPECT_EQ(local_port, 10050);
        EXPECT_EQ(logged(), c.logged);
    }
}

#ifndef _WIN32
// Another user may write the file but not read it (root may read anything).
void lose_the_right_to_read() {
    // Only root needs to switch users; anyone else is already stopped by the file's missing read
    // bits.
    if (::geteuid() != 0) return;
    // The group is changed before the user, because once the user id is dropped the process may no
    // longer change its group. If either call fails, exit code 2 makes the death test fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::exit(2);
}

TEST_F(SettingsTest, FileThatIsThereButCannotBeReadIsLeftAsItIs) {
    const std::filesystem::path file = sandbox.path() / "connection.ini";
    const std::string text = "host\th\nport\t1\nlogin\tl\nlocal_port\t1\n";
    write_file(file, text);
    using std::filesystem::perms;
    // Write-only for everyone: the file exists but nobody but root can read it.
    std::filesystem::permissions(file,
                                 perms::owner_write | perms::group_write | perms::others_write);
    // The folder is opened to all, so only the file's own bits stand in the way of the read.
    std::filesystem::permissions(sandbox.path(), perms::all);
    // Runs in a child process, so dropping privileges does not affect the rest of the tests. The
    // child exits 0 only if the read failed and installed no entries.
    EXPECT_EXIT(
        {
            lose_the_right_to_read();
            std::exit(read_settings() || !panel_entries()->empty() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // The default file was not written over the existing one.
    EXPECT_EQ(read_file(file), text);
}
#endif

TEST_F(SettingsTest, FileOverOneMebibyteIsRefusedUnread) {
    const std::filesystem::path file = sandbox.path() / "connection.ini";
    const std::string text = "host\th\nport\t1\nlogin\tl\nlocal_port\t1\n";
    // One MiB of '#' after a valid block pushes the size past the limit, although the block alone
    // would read fine.
    write_file(file, text + std::string(1024 * 1024, '#'));
    EXPECT_FALSE(read_settings());
    EXPECT_TRUE(panel_entries()->empty());
    EXPECT_EQ(logged(), std::vector<std::string>{"can't read settings file " + file.string() +
                                                 ": larger than 1 MiB\n"});
    // The size is unchanged, so the refused file was neither truncated nor rewritten.
    EXPECT_EQ(std::filesystem::file_size(file), text.size() + 1024 * 1024);
}

// A panel_id that cannot be read: at start the default (0) stands in, as it always has, and the
// log says which key and text; on a reload the file is refused, so no panel is moved or removed.
TEST_F(SettingsTest, NumberThatCannotBeReadIsNamedAtStartAndRefusesAReload) {
    // None of these fits a 32-bit unsigned number: the first is above 4294967295, then a sign, an
    // exponent and a twenty-digit value.
    const char* const values[] = {"4294967301", "-5", "1e3", "99999999999999999999"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        reset();
        write_file(sandbox.path() / "connection.ini", std::string("host\th\nport\t1\npanel_id\t") +
                                                          value + "\nlogin\tl\nlocal_port\t1\n");
        const std::string named = std::string("panel_id cannot be read: \"") + value + "\"";
        ::testing::internal::CaptureStdout();
        // At start the unreadable panel_id becomes 0 and the read still succeeds.
        EXPECT_TRUE(read_settings());
        // Parses the file once more, which prints a second parse_error, so two copies are
        // expected.
        SettingsReading reading = read_settings_again();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), parse_error + parse_error);
        // The entries are still those of the start reading: the reload installed nothing.
        EXPECT_EQ(entries(), (std::vector<Entry>{{"h", 1, 0, "l", ""}}));
        // Only the start reading logs; the reload returns its fault instead.
        EXPECT_EQ(logged(), std::vector<std::string>{named + "; 0 is taken in its place\n"});
        // No file is handed back, so the caller has nothing to apply.
        EXPECT_FALSE(reading.file.has_value());
        EXPECT_EQ(reading.fault, named + "\n");
    }
}

// The first entry's numbers are all readable; only the second entry's panel_id "2x" fails.
TEST_F(SettingsTest, UnreadableNumberOfASecondEntryNamesTheEntry) {
    write_file(sandbox.path() / "connection.ini",
               "host\th\nport\t1\npanel_id\t1\nlogin\tl\n"
               "host\tg\nport\t2\npanel_id\t2x\nlogin\tl\nlocal_port\t1\n");
    ::testing::internal::CaptureStdout();
    SettingsReading reading = read_settings_again();
    ::testing::internal::GetCapturedStdout();
    // The fault names the entry by its number in the file, here 2.
    EXPECT_EQ(reading.fault, "panel_id cannot be read: \"2x\" (panel entry 2)\n");
}

#ifndef _WIN32
// Only the bit that lets every user write triggers the warning; group write alone does not.
TEST_F(SettingsTest, FileThatEveryUserMayWriteIsPointedOut) {
    const std::filesystem::path file = sandbox.path() / "connection.ini";
    write_file(file, "host\th\nport\t1\nlogin\tl\nlocal_port\t1\n");
    using std::filesystem::perms;
    struct Case {
        perms mode;
        bool pointed_out;
    };
    const Case cases[] = {{perms::owner_read | perms::owner_write, false},
                          {perms::owner_read | perms::owner_write | perms::group_read |
                               perms::group_write | perms::others_read | perms::others_write,
                           true},
                          {perms::owner_read | perms::owner_write | perms::others_write, true},
                          {perms::owner_read | perms::owner_write | perms::group_write, false}};
    for (const Case& c : cases) {
        // The mode is printed as an int so a failure shows which case it was.
        SCOPED_TRACE(static_cast<int>(c.mode));
        reset();
        // The mode is replaced, not added to, so each case sees exactly the bits listed.
        std::filesystem::permissions(file, c.mode);
        point_out_writable_settings_file();
        // The result is also kept in an atomic flag, read here with load().
        EXPECT_EQ(settings_file_writable_by_all.load(), c.pointed_out);
        const std::vector<std::string> line{
            file.string() +
            " may be written by every user of this machine, and it holds the panels' passwords "
            "and where the service connects: let only the service's account and administrators "
            "write it\n"};
        EXPECT_EQ(logged(), c.pointed_out ? line : std::vector<std::string>{});
    }
}

// Many sites keep their settings behind a link; one whose target is gone is a fault, and nothing
// is written through it (the defaults would land wherever it points).
TEST_F(SettingsTest, LinkToAMissingFileIsAFaultAndNothingIsCreated) {
    // The link points at a file that is never created by the test before the first half.
    const std::filesystem::path link = sandbox.path() / "connection.ini";
    const std::filesystem::path target = sandbox.path() / "elsewhere.ini";
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(read_settings());
    // Nothing was written through the link, so the target still does not exist.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(panel_entries()->empty());
    const std::string line = "can't read settings file " + link.string() +
                             ": it is a symbolic link to " + target.string() +
                             ", which does not exist\n";
    EXPECT_EQ(logged(), std::vector<std::string>{line});
    SettingsReading reading = read_settings_again();
    EXPECT_FALSE(reading.file.has_value());
    // The reload's fault names only the path, without the link's reason given at start.
    EXPECT_EQ(reading.fault, "can't read settings file " + link.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(target));

    // Once the target exists, the same link reads normally: panel_id 3 comes through it and
    // nothing is logged.
    write_file(target, "host\th\nport\t1\npanel_id\t3\nlogin\tl\nlocal_port\t1\n");
    reset();
    EXPECT_TRUE(read_settings());
    EXPECT_EQ(entries(), (std::vector<Entry>{{"h", 1, 3, "l", ""}}));
    EXPECT_TRUE(logged().empty());
}
#endif

// The check of the file (`alvorin check`): each trap of the format gives its warning, a clean file
// none, a password never shows, and the check agrees with the service's own reading on every file
// of the settings fuzz target's corpus.

// Every password of the cases holds it; no output of the check may.
const std::string password = "Qz9w";

const std::string clean_file =
    "#Alvorin utility ini file\nhost\t127.0.0.1\nport\t10000\n"
    "panel_id\t1\nlogin\t9627\npassword\t" +
    password + "\nlocal_port\t10050\n";

// A text that sets off one trap, with the warning it must give, the warning's kind tag, and
// whether the service would still accept the file.
struct TrapCase {
    const char* name;
    std::string text;
    std::string warning;  // the one warning the file gives
    const char* kind;
    bool accepted;
};

const TrapCase trap_cases[] = {
    {"a value holding host",
     "host\t10.0.0.1\nport\t10000\nlogin\t9627\nlocal_port\t10050\nlocal_address\tlocalhost\n",
     "line 5: the value \"localhost\" contains \"host\": a new panel block starts inside it "
     "(panel block 2, whose host is read as \"\")",
     "host_in_word", false},
    {"a password holding host",
     "host\t10.0.0.1\nport\t10000\nlogin\t9627\nlocal_port\t10050\npassword\tg" + password +
         "host" + password + "\n",
     "line 5: the password contains \"host\": a new panel block starts inside it (panel block 2)",
     "host_in_word", false},
    {"a value cut at a hyphen", "host\tpanel-1.lan\nport\t10000\nlogin\t9627\nlocal_port\t10050\n",
     "line 1: \"panel-1.lan\" is read as \"panel\": the value ends at \"-\"", "value_cut", true},
    {"a value cut at a character outside ASCII",
     "host\t10.0.0.1\nport\t10000\nlogin\tM\xC3\xBCller\nlocal_port\t10050\n",
     "line 3: \"M\xC3\xBCller\" is read as \"M\": the value ends at \"\xC3\xBC\"", "value_cut",
     true},
    {"a password cut",
     "host\t10.0.0.1\nport\t10000\nlogin\t9627\npassword\t" + password + "!x\nlocal_port\t10050\n",
     "line 4: the password is read only up to its first character that is not a letter, a "
     "digit, \"_\" or \".\"",
     "value_cut", true},
    {"a block without a port line", "host\t10.0.0.1\nlogin\t9627\nlocal_port\t10050\n",
     "panel block 1 (line 1) has no port line of its own: its port 10050 is read from "
     "\"local_port\" on line 3",
     "key_in_word", true},
    {"a port line after local_port",
     "host\t10.0.0.1\nlocal_port\t10052\nport\t10000\nlogin\t9627\n",
     "panel block 1 (line 1): its port 10052 is read from \"local_port\" on line 2, before its "
     "own port line (line 3)",
     "key_in_word", true},
    {"a port read from the default file's last comment",
     "host\t10.0.0.1\nlogin\t9627\n"
     "#local port should be specified at Kestrum when connects to Paradox\nlocal_port\t10050\n",
     "panel block 1 (line 1) has no port line of its own: its port is read from the comment on "
     "line 3, and cannot be read as a number",
     "key_in_word", false},
    {"a key without a value", "host\nport\t10000\nlogin\t9627\nlocal_port\t10050\n",
     "line 1: \"host\" has no value on its line: it takes \"port\" from line 2", "missing_value",
     true},
    {"a password without a value",
     "host\t10.0.0.1\nport\t10000\nlogin\t9627\npassword\nlocal_port\t10050\n",
     "line 4: \"password\" has no value on its line: it takes the first word of line 5",
     "missing_value", true},
    {"a capitalised key", "host\t10.0.0.1\nport\t10000\nLogin\t9627\nlocal_port\t10050\n",
     "line 3: \"Login\" is not read: keys are lower case (\"login\")", "capitalised_key", false},
};

// The check of the file written with text, closed to other users as the service writes it (a
// file others may read or write gives a warning of its own).
SettingsCheck check_of(const Sandbox& sandbox, const std::string& text) {
    // Uses settings_path, so it relies on reset() having pointed that at the sandbox's
    // connection.ini.
    write_file(sandbox.path() / "connection.ini", text);
    // Closing the file to others keeps the file_access warning out, so each trap gives exactly one
    // warning.
    EXPECT_TRUE(platform::close_to_others(sandbox.path() / "connection.ini"));
    return check_settings_file(settings_path);
}

// Valid JSON whatever the file held (read back with Boost.PropertyTree's reader).
void expect_json(const std::string& json) {
    // read_json throws on invalid input; the JSON text is printed when it does.
    boost::property_tree::ptree tree;
    std::istringstream in(json);
    EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << json;
}

// Each trap case is checked for its one warning, its kind and whether the file is accepted.
// Neither the text output nor the JSON output may contain the password.
TEST_F(SettingsTest, CheckEachTrapGivesItsWarning) {
    for (const TrapCase& c : trap_cases) {
        SCOPED_TRACE(c.name);
        const SettingsCheck check = check_of(sandbox, c.text);
        // Exactly one warning; on failure all the lines are printed, to show which others
        // appeared.
        ASSERT_EQ(check.warnings.size(), 1u) << check_lines(check);
        EXPECT_EQ(check.warnings[0].text, c.warning);
        EXPECT_EQ(check.warnings[0].kind, c.kind);
        EXPECT_EQ(check.accepted(), c.accepted) << check_lines(check);
        const std::string lines = check_lines(check);
        const std::string json = check_json(check);
        EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
        EXPECT_EQ(lines.find(password), std::string::npos) << lines;
        EXPECT_EQ(json.find(password), std::string::npos) << json;
        expect_json(json);
    }
}

// A file with no traps: no warnings, accepted, and the full text report compared line for line.
TEST_F(SettingsTest, CheckCleanFileGivesNoWarningAndIsAccepted) {
    const SettingsCheck check = check_of(sandbox, clean_file);
    EXPECT_TRUE(check.warnings.empty()) << check_lines(check);
    EXPECT_TRUE(check.accepted());
    ASSERT_EQ(check.entries.size(), 1u);
    const CheckedEntry& entry = check.entries[0];
    EXPECT_EQ(entry.line, 2u);
    EXPECT_EQ(entry.host, "127.0.0.1");
    EXPECT_EQ(entry.port, 10000);
    // Only whether a password is set is reported, never the password itself.
    EXPECT_TRUE(entry.password_set);
    EXPECT_EQ(check_lines(check),
              "Settings file: " + (sandbox.path() / "connection.ini").string() +
                  "\n"
                  "Panel entries (1):\n"
                  "  block 1, line 2: host 127.0.0.1, port 10000, panel_id 1, login 9627, "
                  "password (set)\n"
                  "Service-wide values:\n"
                  "  local_port 10050\n"
                  "  local_address (none: every address)\n"
                  "  status_port (none: no status listener)\n"
                  "  status_address 127.0.0.1\n"
                  "  sdk_process separate\n"
                  "Outcome: accepted: the service starts with this file, and a reload applies "
                  "it\n");
    expect_json(check_json(check));
}

// A refused file with its start and reload faults. An empty optional means start accepts the file;
// an empty string means start refuses it but logs no text.
struct RefusedCase {
    const char* name;
    std::string text;
    std::optional<std::string> start_fault;
    std::string reload_fault;
};

// A file the service refuses, in its own words; a number that cannot be read is refused by a
// reload only, as the service does.
const RefusedCase refused_cases[] = {
    {"no port", "local_port\t1\nhost\th\nlogin\tl\n", "wrong port specified",
     "wrong port specified"},
    {"no panel entry", "local_port\t1\n", "", "no panel entry (\"host\")"},
    {"a panel_id that cannot be read", "host\th\nport\t1\npanel_id\t1x\nlogin\tl\nlocal_port\t1\n",
     std::nullopt, "panel_id cannot be read: \"1x\""},
    {"a status_port that is not a port",
     "host\th\nport\t1\nlogin\tl\nlocal_port\t1\nstatus_port\t0\n",
     "wrong status_port specified: \"0\" is not a port number from 1 to 65535",
     "wrong status_port specified: \"0\" is not a port number from 1 to 65535"},
};

TEST_F(SettingsTest, CheckRefusedFileSaysWhyInTheServicesWords) {
    for (const RefusedCase& c : refused_cases) {
        SCOPED_TRACE(c.name);
        const SettingsCheck check = check_of(sandbox, c.text);
        EXPECT_FALSE(check.accepted());
        EXPECT_EQ(check.start_fault, c.start_fault);
        EXPECT_EQ(check.reload_fault, c.reload_fault);
        // The report carries the reload fault after the prefix "Settings not reloaded: ".
        EXPECT_NE(check_lines(check).find("Settings not reloaded: " + c.reload_fault),
                  std::string::npos)
            << check_lines(check);
    }
}

#ifndef _WIN32
TEST_F(SettingsTest, CheckFilesOwnFormIsShown) {
    const std::filesystem::path file = sandbox.path() / "connection.ini";
    write_file(file, clean_file);
    // The bit is added to the current mode, giving a file every user may write.
    std::filesystem::permissions(file, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    // The check gives the one file_access warning but still accepts the file.
    SettingsCheck check = check_settings_file(settings_path);
    ASSERT_EQ(check.warnings.size(), 1u);
    EXPECT_EQ(check.warnings[0].kind, "file_access");
    EXPECT_TRUE(check.accepted());

    std::filesystem::remove(file);
    std::filesystem::create_symlink(sandbox.path() / "gone.ini", file);
    // A link to a missing file cannot be read, so the check does not accept it.
    check = check_settings_file(settings_path);
    EXPECT_FALSE(check.accepted());
    // Here the reason is given without the "can't read settings file" prefix that the log uses.
    EXPECT_EQ(check.unread, "it is a symbolic link to " + (sandbox.path() / "gone.ini").string() +
                                ", which does not exist");
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "gone.ini"));
    // The check writes nothing, not even to the log.
    EXPECT_TRUE(log_messages(sandbox.path() / "alvorin.log").empty());
}
#endif

// The check reads what the service reads: the same entries, and the same outcome at start and on
// a reload, for every file of the settings fuzz target's corpus.
TEST_F(SettingsTest, CheckAgreesWithTheServicesReadingOnTheFuzzCorpus) {
    // Each file of the corpus is compared between the check and the service's own start and reload
    // readings.
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(SETTINGS_CORPUS)) {
        SCOPED_TRACE(item.path().filename().string());
        ++files;
        reset();
        // The copy overwrites the previous corpus file.
        std::filesystem::copy_file(item.path(), sandbox.path() / "connection.ini",
                                   std::filesystem::copy_options::overwrite_existing);
        // The check runs first, on the file as copied.
        const SettingsCheck check = check_settings_file(settings_path);
        ::testing::internal::CaptureStdout();
        // Every corpus file must be readable at start, whatever its content.
        ASSERT_TRUE(read_settings());
        const bool valid = validate_settings();
        const SettingsReading again = read_settings_again();
        ::testing::internal::GetCapturedStdout();

        const PanelList read = panel_entries();
        ASSERT_EQ(check.entries.size(), read->size());
        for (size_t i = 0; i < read->size(); ++i) {
            const ConnectionSettings& entry = *(*read)[i];
            // Shown as read, unless a trap took it from a password's line.
            for (auto [shown, read_text] : {std::pair{check.entries[i].host, entry.host},
                                            std::pair{check.entries[i].login, entry.login}}) {
                // The check shows either the value as read or hidden_value, used when a trap took
                // the text from a password's line.
                EXPECT_TRUE(shown == read_text || shown == hidden_value) << shown;
            }
            EXPECT_EQ(check.entries[i].port, entry.port);
            EXPECT_EQ(check.entries[i].panel_id, entry.panel_id);
            EXPECT_EQ(check.entries[i].password_set, !entry.password.empty());
        }
        EXPECT_EQ(check.local_port, local_port);
        // A start fault is present exactly when validation failed.
        EXPECT_EQ(!check.start_fault, valid);
        EXPECT_EQ(check.reload_fault.has_value(), !again.file.has_value());
        // The reload's fault is the check's text plus a newline, or both are empty.
        EXPECT_EQ(check.reload_fault.value_or("") + (check.reload_fault ? "\n" : ""), again.fault);
        EXPECT_EQ(check.accepted(), again.file.has_value());
        expect_json(check_json(check));
    }
    // At least seven files, so a missing or empty corpus folder cannot make the loop pass by
    // running zero times.
    EXPECT_GE(files, 7u);
}

// Each helper returns the first match's group anywhere in the text, or the given default when the
// pattern does not match.
TEST(FindValueTest, SearchesAnywhereAndFallsBackToTheDefault) {
    // The group [\w.]* stops at "-", so "value-x" gives "value".
    EXPECT_EQ(find_text_value("a key\tvalue-x", R"(key\s*([\w.]*))", "d"), "value");
    EXPECT_EQ(find_text_value("nothing", R"(key\s*([\w.]*))", "d"), "d");
    // The first "port" wins: 12, not 13.
    EXPECT_EQ(find_int_value("x port 12 port 13", R"(port\s*([\w.]*))", 7), 12);
    EXPECT_EQ(find_int_value("x", R"(port\s*([\w.]*))", 7), 7);
    // The pattern allows a minus sign, so the smallest 32-bit int is read whole.
    EXPECT_EQ(find_int_value("n -2147483648", R"(n\s*(-?\d*))", 0), INT32_MIN);
    EXPECT_EQ(find_uint_value("n 4294967295", R"(n\s*([\w.]*))", 0), 4294967295u);
}

// "(" is not a valid pattern. Each helper prints one "Error parsing: " line and returns its
// default.
TEST(FindValueTest, BrokenPatternPrintsAnErrorAndGivesTheDefault) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(find_text_value("text", "(", "d"), "d");
    EXPECT_EQ(find_int_value("text", "(", -1), -1);
    EXPECT_EQ(find_uint_value("text", "(", 2u), 2u);
    std::string printed = ::testing::internal::GetCapturedStdout();
    // The output begins with the error text, with nothing printed before it.
    EXPECT_EQ(printed.find("Error parsing: "), 0u);
    std::size_t lines = 0;
    // Counts every occurrence; three calls must give exactly three lines.
    for (std::size_t at = 0; (at = printed.find("Error parsing: ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 3u);
}

}  // namespace
}  // namespace paradox
