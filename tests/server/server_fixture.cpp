// Shared set-up of the server link tests.
#include "tests/server/server_fixture.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/log/log_summary.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/control_queue.hpp"
#include "paradox/server/listener.hpp"
#include "paradox/server/login_budget.hpp"
#include "paradox/server/server_lines.hpp"
#include "tools/client/records.hpp"

namespace server_test {

namespace {

// Adds one panel with its login and password to the shared panel list, after any entries already
// installed.
void add_panel(uint32_t panel_id, const std::string& login, const std::string& password) {
    paradox::ConnectionSettings entry;
    entry.panel_id = panel_id;
    entry.login = login;
    entry.password = password;
    paradox::append_panel_entry(std::move(entry));
}

}  // namespace

void ServerTest::SetUp() {
    // Installing an empty list first drops panels left by earlier tests, so each test starts from
    // the same two panels.
    paradox::install_panel_entries({});
    add_panel(1, "admin", "1234");
    add_panel(2, "user", "pass");
    paradox::clear_model();
    paradox::control_queue.take_all();
    // The delay is what matters, not its length; a short one keeps the tests quick.
    paradox::login_failure_delay = std::chrono::milliseconds(20);
    paradox::login_deadline = std::chrono::seconds(10);
    paradox::output_budget().set_bound(paradox::max_total_output);
    paradox::login_budget().renew();
    // The login clock is a shared pointer that outlives each test, so it is set back to the real
    // steady clock here.
    paradox::login_clock = &std::chrono::steady_clock::now;
    paradox::local_address.reset();
    // The 20 ms summary period is what lets protocol tests see summed-up lines after a short
    // sleep.
    paradox::set_log_summary_period(std::chrono::milliseconds(20));
    paradox::set_connection_line_period(std::chrono::minutes(1));
    // The process id keeps test processes running side by side off each other's log file, and
    // removing it first gives each test an empty log.
    log_path_ = (std::filesystem::temp_directory_path() /
                 ("alvorin-server-test-" + std::to_string(getpid()) + ".log"))
                    .string();
    std::filesystem::remove(log_path_);
    paradox::open_log(std::filesystem::path(log_path_).wstring());
}

void ServerTest::TearDown() {
    // Stopping the listener serves ListenerTest, which started one; the log is closed before its
    // file is removed.
    paradox::stop_listener();
    paradox::close_log();
    std::filesystem::remove(log_path_);
}

std::string ServerTest::log_text() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool ServerTest::wait_for_log(const std::string& text, std::size_t times) const {
    auto count = [&text](const std::string& log) {
        std::size_t found = 0;
        // Searching again from one past each hit counts overlapping occurrences too.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++found;
        return found;
    };
    auto deadline = std::chrono::steady_clock::now() + patience();
    // Polls every 5 ms until the text appears the given number of times or patience runs out,
    // returning false rather than failing so the caller decides.
    while (count(log_text()) < times) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ListenerTest::SetUp() {
    ServerTest::SetUp();
    start_on_free_port();
}

// Another program may take the free port between the probe and the bind; try again then.
void ListenerTest::start_on_free_port() {
    // Six attempts in all, 0 through 5; the last failure is rethrown to the test.
    for (int attempt = 0;; ++attempt) {
        paradox::local_port = free_port();
        try {
            return paradox::start_listener();
        } catch (const boost::system::system_error&) {
            if (attempt == 5) throw;
        }
    }
}

void ListenerTest::connect(client::Session& session) {
    session.connect("127.0.0.1", paradox::local_port, soon());
}

void ListenerTest::log_in(client::Session& session, uint32_t panel_id) {
    connect(session);
    // Only panels 1 and 2 have credentials here; any other id leaves the session connected but not
    // logged in.
    if (panel_id == 1) session.login(1, "admin", "1234", soon());
    if (panel_id == 2) session.login(2, "user", "pass", soon());
}

client::Frame ListenerTest::next(client::Session& session) {
    auto frame = session.receive(soon());
    // A receive that yields nothing before the deadline becomes an exception, so callers can use
    // the frame directly.
    if (!frame) throw std::runtime_error("no frame in time");
    return *frame;
}

client::Frame ListenerTest::request_tree(client::Session& session) {
    session.send(client::build_frame(client::tree_request, ""));
    return next(session);
}

int32_t ListenerTest::number_in(const client::Frame& frame) {
    std::size_t offset = 0;
    // Decodes the first record of the payload, starting at offset 0.
    return client::decode_record(frame.payload, offset).number;
}

std::chrono::milliseconds patience() {
    // Computed once per process; a missing, unparsable or below-1 scale counts as 1, so "3" gives
    // 30000 ms and "0.5" gives 10000 ms.
    static const double scale = [] {
        const char* text = std::getenv("ALVORIN_TEST_TIME_SCALE");
        const double value = text != nullptr ? std::atof(text) : 1.0;
        return value >= 1.0 ? value : 1.0;
    }();
    return std::chrono::milliseconds(static_cast<long long>(10000 * scale));
}

client::Clock::time_point soon() {
    return client::Clock::now() + patience();
}

uint16_t free_port() {
    boost::asio::io_context io;
    // Port 0 lets the system choose; the probe closes when it leaves scope, so the port is free
    // again but not reserved, which is why start_on_free_port retries.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

PanelObject area(int32_t number, const std::string& label) {
    PanelObject object;
    object.type = paradox::Area;
    object.number = number;
    object.label = label;
    return object;
}

PanelObject zone(int32_t number, const std::string& label, int32_t partition) {
    PanelObject object;
    object.type = paradox::Zone;
    object.number = number;
    object.label = label;
    object.partitions = {partition};
    return object;
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> frame_of(uint8_t command, const std::vector<uint8_t>& payload) {
    auto length = static_cast<uint32_t>(payload.size());
    // The signature 0x0D 0x25, the length in little-endian order, then the command; a 2-byte
    // payload gives 0D 25 02 00 00 00 followed by the command.
    const uint8_t header[] = {0x0D,
                              0x25,
                              static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 24),
                              command};
    std::vector<uint8_t> frame(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + sizeof header);
    return frame;
}

std::vector<uint8_t> login_frame(uint32_t panel_id, const std::string& credential) {
    // The panel id goes first as 4 little-endian bytes, then the credential, under command 1;
    // panel 1 with a 16-byte credential makes a 20-byte payload.
    std::vector<uint8_t> payload{
        static_cast<uint8_t>(panel_id), static_cast<uint8_t>(panel_id >> 8),
        static_cast<uint8_t>(panel_id >> 16), static_cast<uint8_t>(panel_id >> 24)};
    payload.insert(payload.end(), credential.begin(), credential.end());
    return frame_of(1, payload);
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace server_test
