// The status command: one HTTP request with Boost.Beast, its JSON read with PropertyTree.
#include "tools/client/status.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "tools/client/output.hpp"

namespace client {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::property_tree::ptree;
using boost::system::error_code;

// Runs io until the operations end or the deadline passes; then closes the socket, which ends them.
void run_by(asio::io_context& io, tcp::socket& socket, Clock::time_point deadline,
            const std::string& where) {
    // run_until comes back early when the connect, write and read chain has ended and the context
    // has run out of work; stopped() is then true.
    io.run_until(deadline);
    if (io.stopped()) return;
    // Closing the socket aborts the pending operation. run() then lets its handler run while
    // fetch_status's locals, which it writes to, still exist. Only after that is the timeout
    // thrown.
    error_code ignored;
    socket.close(ignored);
    io.run();
    throw SessionError("no answer from the status listener at " + where + " in time");
}

// Local time as YYYY-MM-DD HH:MM:SS.
std::string local_time(double seconds) {
    // The fraction of a second is dropped before formatting.
    std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&whole, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string time_or_dash(const ptree& tree, const char* path) {
    // A value that is missing or not numeric gives a dash. PropertyTree stores a JSON null as the
    // text null, which does not convert to double, so a null also gives a dash.
    auto value = tree.get_optional<double>(path);
    return value ? local_time(*value) : "-";
}

// A value that may be null (or missing, from an older service).
std::string text_or_dash(const ptree& tree, const char* path) {
    // A JSON null arrives as the text "null", hence the comparison.
    auto value = tree.get_optional<std::string>(path);
    return value && *value != "null" ? *value : "-";
}

std::string yes_no(const ptree& tree, const char* path) {
    // Throws when the key is missing or is not a boolean.
    return tree.get<bool>(path) ? "yes" : "no";
}

// Four counts as a/b/c/d.
std::string slashed(const ptree& tree, std::initializer_list<const char*> names) {
    // Each name must be present or get throws. Counts 2, 8, 0 and 1 give "2/8/0/1".
    std::string text;
    for (const char* name : names) {
        if (!text.empty()) text += "/";
        text += tree.get<std::string>(name);
    }
    return text;
}

// The cells must stay in the order of the header in panel_table. Only the two times and sdk_host
// may be absent; every other key throws when missing.
Row panel_row(const ptree& panel) {
    return {panel.get<std::string>("panel_id"),
            panel.get<bool>("linked") ? "up" : "down",
            time_or_dash(panel, "link_changed_time"),
            panel.get<std::string>("link_losses"),
            time_or_dash(panel, "last_event_time"),
            slashed(panel.get_child("objects"), {"area", "zone", "door", "pgm"}),
            slashed(panel.get_child("commands"), {"done", "stale", "offline", "failed"}),
            yes_no(panel, "slow"),
            panel.get<std::string>("servers_logged_in"),
            text_or_dash(panel, "sdk_host")};
}

std::vector<std::string> panel_table(const ptree& status) {
    std::vector<Row> rows{{"PANEL", "LINK", "SINCE", "LOSSES", "LAST EVENT", "OBJECTS A/Z/D/P",
                           "COMMANDS DONE/STALE/OFFLINE/FAILED", "SLOW", "SERVERS", "SDK HOST"}};
    // Every child of "panels" becomes a row, whatever its key; elements of a JSON array have empty
    // keys.
    for (const auto& [key, panel] : status.get_child("panels")) rows.push_back(panel_row(panel));
    return aligned_lines(rows);
}

// One line per panel in an SDK host of its own, with the reason.
std::vector<std::string> set_apart_lines(const ptree& status) {
    std::vector<std::string> lines;
    for (const auto& [key, panel] : status.get_child("panels")) {
        // Going through text_or_dash, a missing or null set_apart both mean the panel is not set
        // apart.
        const std::string why = text_or_dash(panel, "set_apart");
        if (why == "-") continue;
        lines.push_back("panel " + panel.get<std::string>("panel_id") +
                        " is set apart in an SDK host of its own: " + why);
    }
    return lines;
}

void add_reasons(std::vector<Row>& rows, const ptree& reasons, const std::string& what) {
    // Each child is named by its reason and holds its count as data. Under logins_refused, {"bad
    // password": 3} gives the row "logins refused (bad password)" with the cell "3".
    for (const auto& [reason, count] : reasons) {
        rows.push_back({what + " (" + reason + ")", count.data()});
    }
}

std::vector<std::string> server_table(const ptree& status) {
    const ptree& server = status.get_child("server");
    // The heading row has one cell, so join_aligned pads nothing after it. It still counts toward
    // the width of the first column.
    std::vector<Row> rows{
        {"SERVERS"},
        {"waiting for a login", server.get<std::string>("connections_awaiting_login")},
        {"logged in", server.get<std::string>("connections_logged_in")},
        {"frames sent", server.get<std::string>("frames_sent")},
        {"output queued (bytes)", server.get<std::string>("output_queued_bytes")},
        {"failed logins", server.get<std::string>("failed_logins")}};
    add_reasons(rows, server.get_child("logins_refused"), "logins refused");
    add_reasons(rows, server.get_child("connections_refused"), "connections refused");
    add_reasons(rows, server.get_child("connections_closed"), "connections closed");
    return aligned_lines(rows);
}

std::string process_line(const ptree& status) {
    const ptree& process = status.get_child("process");
    std::string line = "alvorin " + process.get<std::string>("version") + ", started " +
                       local_time(process.get<double>("start_time"));
    // The byte count is divided by 1048576; 52428800 bytes show as "50.0 MiB".
    if (auto bytes = process.get_optional<double>("resident_memory_bytes")) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MiB", *bytes / (1024 * 1024));
        line += std::string(", ") + text + " resident";
    }
    // open_fds is read as text so that a JSON null, stored as "null", can be left out.
    if (auto fds = process.get_optional<std::string>("open_fds"); fds && *fds != "null") {
        line += ", " + *fds + " open descriptors";
    }
    if (auto cpu = process.get_optional<double>("cpu_seconds")) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s", *cpu);
        line += std::string(", ") + text + " CPU";
    }
    return line;
}

}  // namespace

// Each call uses its own io_context. Connect, write and read are chained inside the handlers, each
// storing its error in ec and stopping the chain at the first failure. When the chain ends, the
// context runs out of work and run_by returns.
std::string fetch_status(const std::string& host, uint16_t port, Clock::time_point deadline) {
    std::string where = host + ":" + std::to_string(port);
    asio::io_context io;
    tcp::socket socket(io);
    error_code ec;
    auto endpoints = tcp::resolver(io).resolve(host, std::to_string(port), ec);
    if (ec) throw SessionError("cannot resolve " + host + ": " + ec.message());
    // 11 stands for HTTP/1.1, which needs the Host header set below.
    http::request<http::empty_body> request{http::verb::get, "/status", 11};
    request.set(http::field::host, host);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    asio::async_connect(socket, endpoints, [&](const error_code& result, const tcp::endpoint&) {
        // The assignment stores the result and tests it in one step.
        if ((ec = result)) return;
        http::async_write(socket, request, [&](const error_code& written, std::size_t) {
            if ((ec = written)) return;
            http::async_read(socket, buffer, response,
                             [&](const error_code& read, std::size_t) { ec = read; });
        });
    });
    run_by(io, socket, deadline, where);
    // ec holds the error of whichever of the three steps failed.
    if (ec) throw SessionError("cannot read the status at " + where + ": " + ec.message());
    // A reply that was read but is not 200 throws with its number, for example 503.
    if (response.result() != http::status::ok) {
        throw SessionError("the status listener at " + where + " answered " +
                           std::to_string(response.result_int()));
    }
    return response.body();
}

// read_json throws json_parser_error on text that is not JSON, and get or get_child throw
// ptree_bad_path on missing keys. Both derive from std::runtime_error.
std::vector<std::string> status_lines(const std::string& json) {
    ptree status;
    std::istringstream in(json);
    boost::property_tree::read_json(in, status);
    // The empty string becomes a blank line between the process line and the panels table; another
    // is added before the servers table.
    std::vector<std::string> lines{process_line(status), ""};
    for (auto& line : panel_table(status)) lines.push_back(std::move(line));
    for (auto& line : set_apart_lines(status)) lines.push_back(std::move(line));
    lines.emplace_back();
    for (auto& line : server_table(status)) lines.push_back(std::move(line));
    return lines;
}

}  // namespace client
