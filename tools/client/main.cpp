// alvorin-client: plays a video-management server against the Alvorin service, to see whether
// the bridge works: logs in for a panel, prints its object tree, streams what the service sends,
// and sends arm, disarm and PGM commands.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "tools/client/output.hpp"
#include "tools/client/records.hpp"
#include "tools/client/session.hpp"
#include "tools/client/status.hpp"

namespace {

using client::Clock;

// A duration of 0 means watch without limit. status_port has no usable default because the status
// command makes it required.
struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 10050;
    uint32_t panel = 0;
    std::string login;
    std::string password;
    std::string password_file;
    double timeout = 10;
    double duration = 0;
    int number = 0;
    std::string pgm_state;
    std::string status_address = "127.0.0.1";
    uint16_t status_port = 0;
};

// Flushes after every line so a piped watch shows each frame as it arrives.
void print(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Turns fractional seconds into a deadline, for example 0.5 into 500 ms from now. Each call
// measures from the moment it is made.
Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The order is --password-file, then --password, then ALVORIN_PASSWORD, and an empty --password
// counts as absent. Only the first line of the file is used, and a trailing CR is dropped so
// "secret\r\n" gives "secret".
std::string password_of(const Options& options) {
    if (!options.password_file.empty()) {
        std::ifstream file(options.password_file);
        std::string line;
        if (!file || !std::getline(file, line)) {
            throw client::SessionError("cannot read the password file " + options.password_file);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (!options.password.empty()) return options.password;
    if (const char* value = std::getenv("ALVORIN_PASSWORD")) return value;
    throw client::SessionError("no password: give --password, --password-file or ALVORIN_PASSWORD");
}

// The password is resolved before any connection, so a missing one fails without touching the
// network. Connect and login each get a fresh deadline of --timeout seconds.
void open_session(client::Session& session, const Options& options) {
    std::string password = password_of(options);
    session.connect(options.host, options.port, after(options.timeout));
    session.login(options.panel, options.login, password, after(options.timeout));
}

// A status text that ends the session is an error; the link texts are shown.
void check_status(const client::Frame& frame) {
    // refusal_of gives an empty string for texts that do not end the session.
    if (std::string refusal = client::refusal_of(frame); !refusal.empty()) {
        throw client::SessionError(refusal);
    }
}

// One deadline covers the whole wait, so frames skipped while waiting for the tree do not extend
// it. The function returns after the first object_tree frame.
int print_tree(const Options& options) {
    client::Session session;
    open_session(session, options);
    session.send(client::build_frame(client::tree_request, ""));
    auto deadline = after(options.timeout);
    while (auto frame = session.receive(deadline)) {
        check_status(*frame);
        if (frame->command != client::object_tree) continue;
        for (const auto& line : client::table_lines(client::decode_records(frame->payload))) {
            print(line);
        }
        return 0;
    }
    // Reached when receive yields nothing before a tree arrives.
    throw client::SessionError("no object tree within " + std::to_string(options.timeout) + " s");
}

// Commands outside the four cases are ignored silently.
void print_watched(const client::Frame& frame) {
    std::string stamp = client::time_stamp() + " ";
    switch (frame.command) {
        case client::object_tree: {
            auto records = client::decode_records(frame.payload);
            print(stamp + "tree " + std::to_string(records.size()));
            for (const auto& line : client::table_lines(records)) print("  " + line);
            break;
        }
        case client::state_update: {
            std::size_t offset = 0;
            // A state update carries one record, decoded from the start of the payload.
            print(stamp + client::update_line(client::decode_record(frame.payload, offset)));
            break;
        }
        case client::trouble_text:
            print(stamp + "trouble " + client::quoted(frame.text()));
            break;
        case client::status_text:
            // A status text that ends the session throws before it is printed.
            check_status(frame);
            print(stamp + "status " + client::quoted(frame.text()));
            break;
    }
}

int watch(const Options& options) {
    client::Session session;
    open_session(session, options);
    session.send(client::build_frame(client::tree_request, ""));
    // Without --duration the deadline is the clock's maximum, so the watch ends only when receive
    // yields nothing.
    auto deadline = options.duration > 0 ? after(options.duration) : Clock::time_point::max();
    while (auto frame = session.receive(deadline)) print_watched(*frame);
    return 0;
}

// Reads the status listener directly, with no session or login.
int print_status(const Options& options) {
    std::string json =
        client::fetch_status(options.status_address, options.status_port, after(options.timeout));
    for (const auto& line : client::status_lines(json)) print(line);
    return 0;
}

// Sends the single command and closes without waiting for an answer. type is 1 for arm and disarm
// and 4 for PGM, and on selects arm or disarm, or PGM on or off.
int control(const Options& options, int type, bool on) {
    client::Session session;
    open_session(session, options);
    session.send(client::build_frame(
        client::control_command, client::control_text(type, on, options.panel, options.number)));
    session.close();
    return 0;
}

// These options belong to the top-level app. --panel and --login are not marked required here
// because main checks them itself.
void add_connection_options(CLI::App& app, Options& options) {
    app.add_option("--host", options.host, "Address of the Alvorin service")->capture_default_str();
    app.add_option("--port", options.port, "Its TCP port (local_port of its settings)")
        ->capture_default_str();
    // Required by every command but status, which does not log in.
    app.add_option("--panel", options.panel, "Panel id to log in for (panel_id of the settings)");
    app.add_option("--login", options.login, "The panel's login, as in the service's settings");
    auto* password = app.add_option("--password", options.password,
                                    "The panel's password (visible to other local users; prefer "
                                    "--password-file or ALVORIN_PASSWORD)");
    // excludes makes giving both --password-file and --password a usage error, so the precedence
    // in password_of applies only to the file against the environment.
    app.add_option("--password-file", options.password_file,
                   "File whose first line is the password")
        ->excludes(password)
        ->check(CLI::ExistingFile);
    app.add_option("--timeout", options.timeout,
                   "Seconds to wait for the connection, the login and the tree")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Plays a video-management server against the Alvorin service: logs in for one panel with "
        "the panel's login and password, then prints its object tree, watches its updates, or "
        "sends one command.\nEvery watch line starts with the local time HH:MM:SS.mmm.\nErrors "
        "(connection refused, \"Unauthorized\", \"Wrong data format\", connection closed, "
        "timeout) print one line on stderr and exit 1; wrong usage exits 2.",
        "alvorin-client"};
    app.footer(
        "The password comes from --password, --password-file or the environment variable "
        "ALVORIN_PASSWORD, in that order of preference; it is never printed.\n"
        "tree prints the table TYPE NUMBER LABEL STATE ARM PARTITIONS (types area, zone, door, "
        "pgm).\n"
        "watch prints, each after its time stamp:\n"
        "  tree N                    then the N table lines, indented by two blanks\n"
        "  update <type> <number> state=<s> arm=<a> label=\"<label>\"\n"
        "  trouble \"<text>\"          a trouble text of the panel\n"
        "  status \"<text>\"           \"Connection established\" or \"Connection lost\"\n"
        "It runs until interrupted, or for --duration seconds.\n"
        "arm, disarm and pgm send one command for the panel logged in for and exit; the new "
        "state comes back as an update to watchers.\n"
        "status needs no login: it reads the service's status listener (status_port in its "
        "settings) and prints a line on the process, a table of the panels (link up or down and "
        "since when, links lost, last state change or trouble, objects by kind, commands by "
        "outcome, set aside as slow, servers logged in) and a table of the servers' figures.");
    Options options;
    add_connection_options(app, options);
    // Exactly one subcommand must be given, so the dispatch below always finds one.
    app.require_subcommand(1);
    auto* tree = app.add_subcommand("tree", "Print the object tree as a table and exit");
    auto* watch_command = app.add_subcommand(
        "watch", "Print the tree, then every update, trouble text and link status as it arrives");
    watch_command->add_option("--duration", options.duration, "Stop after this many seconds")
        ->check(CLI::PositiveNumber);
    auto* arm = app.add_subcommand("arm", "Arm area N");
    arm->add_option("N", options.number, "Area number")->required();
    auto* disarm = app.add_subcommand("disarm", "Disarm area N");
    disarm->add_option("N", options.number, "Area number")->required();
    auto* pgm = app.add_subcommand("pgm", "Switch PGM output N on or off");
    pgm->add_option("N", options.number, "PGM output number")->required();
    pgm->add_option("STATE", options.pgm_state, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    auto* status = app.add_subcommand(
        "status", "Print the service's status listener's picture: a panels and a servers table");
    status
        ->add_option("--status-port", options.status_port, "status_port of the service's settings")
        ->required();
    status
        ->add_option("--status-address", options.status_address,
                     "status_address of the service's settings")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
        // The status command is exempt. Throwing a CLI error sends a missing --panel or --login
        // through the same usage path as other parse errors.
        if (!*status && (app.count("--panel") == 0 || app.count("--login") == 0)) {
            throw CLI::RequiredError("--panel and --login");
        }
    } catch (const CLI::ParseError& error) {
        // app.exit prints help or the error. It returns 0 for --help, which keeps exit 0, and
        // every other parse error becomes exit 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    try {
        if (*status) return print_status(options);
        if (*tree) return print_tree(options);
        if (*watch_command) return watch(options);
        if (*arm) return control(options, 1, true);
        if (*disarm) return control(options, 1, false);
        // No earlier branch matched, so this is pgm. IsMember has already limited its state to
        // "on" or "off".
        return control(options, 4, options.pgm_state == "on");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "alvorin-client: %s\n", error.what());
        return 1;
    }
}
