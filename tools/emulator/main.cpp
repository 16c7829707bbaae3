// panel-emulator: plays one Paradox panel's network module on this machine, for the service,
// its demo and its tests; "ctl" sends one control command to a running emulator.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <csignal>
#include <iostream>
#include <istream>

#include "tools/emulator/emulator.hpp"

namespace {

namespace asio = boost::asio;
using namespace paradox::emulator;

// Control commands typed at the terminal; answers appear in the emulator's log.
class Terminal {
  public:
    // Reads a duplicate of standard input's descriptor because the stream_descriptor closes the
    // one it holds when destroyed; the process's own standard input stays open.
    Terminal(asio::io_context& io, Emulator& emulator)
        : io_(io), input_(io, ::dup(STDIN_FILENO)), emulator_(emulator) {}

    void read_next() {
        // The buffer is capped at 4096 bytes, so a line longer than that ends the read with an
        // error instead of growing the buffer.
        asio::async_read_until(input_, buffer_, '\n', [this](auto error, std::size_t) {
            if (error) return;  // end of input or an over-long line: the terminal is left alone
            std::istream in(&buffer_);
            std::string line;
            // getline consumes only up to the newline; any bytes read past it stay in buffer_ and
            // are seen by the next async_read_until.
            std::getline(in, line);
            // An answer of exactly "ok bye" stops the io_context, which makes io.run() in run
            // return; any other answer is dropped here and reading goes on.
            if (emulator_.execute(line) == "ok bye") return io_.stop();
            read_next();
        });
    }

  private:
    asio::io_context& io_;
    asio::posix::stream_descriptor input_;
    asio::streambuf buffer_{4096};
    Emulator& emulator_;
};

// Returns 1 when the panel cannot be read or a port cannot be bound, otherwise 0 once the
// io_context has been stopped by a signal or by "ok bye" at the terminal.
int run(const Options& options, const std::string& panel_file) {
    Panel panel;
    try {
        // An empty path means no --panel-file was given, so the built-in panel is used.
        panel = panel_file.empty() ? default_panel() : load_panel(panel_file);
    } catch (const std::exception& error) {
        std::cerr << "panel-emulator: " << error.what() << std::endl;
        return 1;
    }
    asio::io_context io;
    std::unique_ptr<Emulator> emulator;
    try {
        emulator = std::make_unique<Emulator>(io, std::move(panel), options);
    } catch (const std::exception& error) {
        std::cerr << "panel-emulator: cannot listen on " << options.host << ": " << error.what()
                  << std::endl;
        return 1;
    }
    // Ports are read back from the emulator rather than from options, since options may hold 0.
    log("panel-emulator: module on " + options.host + ":" +
        std::to_string(emulator->module_port()) + ", control on " + options.host + ":" +
        std::to_string(emulator->control_port()) + ", panel " + emulator->panel().description);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler stops the loop only on a real signal; an error such as a cancelled wait is
    // ignored.
    signals.async_wait([&](auto error, int) {
        if (!error) io.stop();
    });
    std::unique_ptr<Terminal> terminal;
    // The terminal reader is set up only when standard input is a terminal, so piped or redirected
    // input is never read.
    if (::isatty(STDIN_FILENO)) {
        terminal = std::make_unique<Terminal>(io, *emulator);
        terminal->read_next();
    }
    // Blocks until stopped; terminal is declared after emulator and so is destroyed first, before
    // the Emulator it refers to.
    io.run();
    log("panel-emulator: stopped");
    return 0;
}

// Exit codes: 0 for an answer starting with "ok", 1 for any other answer, 2 when the emulator
// cannot be reached or does not answer in time.
int control(const std::string& host, uint16_t port, const std::vector<std::string>& words) {
    std::string line;
    // Joins the words with single spaces, e.g. {"zone", "3", "open"} gives "zone 3 open".
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
    try {
        std::string answer = send_control_line(host, port, line);
        std::cout << answer << std::endl;
        return answer.starts_with("ok") ? 0 : 1;
    } catch (const boost::system::system_error& error) {
        std::cerr << "panel-emulator: no answer from " << host << ":" << port << ": "
                  << error.code().message() << std::endl;
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays one Paradox panel's network module for the stand-in panel SDK."};
    Options options;
    std::string panel_file;
    app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "Module port (0: any free port)")->capture_default_str();
    app.add_option("--control-port", options.control_port, "Control port (0: any free port)")
        ->capture_default_str();
    app.add_option("--panel-file", panel_file, "Panel file (default: the built-in panel)")
        ->check(CLI::ExistingFile);

    CLI::App* ctl = app.add_subcommand("ctl", "Send one control command to a running emulator");
    std::string ctl_host = "127.0.0.1";
    uint16_t ctl_port = 10001;
    ctl->add_option("--host", ctl_host, "Emulator address")->capture_default_str();
    ctl->add_option("--control-port", ctl_port, "Control port")->capture_default_str();
    // Every word after the options is the command (e.g. zone 3 open), taken as it stands.
    ctl->prefix_command();
    ctl->footer("Example: panel-emulator ctl --control-port 10001 zone 3 open");

    CLI11_PARSE(app, argc, argv);
    if (ctl->parsed()) {
        std::vector<std::string> words = ctl->remaining();
        // With no command words nothing is sent: the subcommand's help goes to standard error and
        // the exit code is 1.
        if (words.empty()) return std::cerr << ctl->help() << std::flush, 1;
        return control(ctl_host, ctl_port, words);
    }
    return run(options, panel_file);
}
