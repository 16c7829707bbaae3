// Tests of the built program, run as a copy in a temporary folder: command words, and the service
// in the foreground as systemd runs it, stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/foundation/sandbox.hpp"
#include "tools/client/protocol.hpp"
#include "tools/client/session.hpp"

extern char** environ;

namespace {

using testing_support::eventually;
using testing_support::log_messages;
using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::write_file;

const std::string help_text =
    "Alvorin communication service\n"
    "Options:\n"
    "\"install\" - install service\n"
    "\"start\" - start service\n"
    "\"stop\" - stop service\n"
    "\"reload\" - reload service settings\n"
    "\"delete\" - delete service\n"
    "\"seal\" - seal the panels' passwords in connection.ini\n"
    "\"check\" [file] [--json] - show what the service reads from connection.ini\n";

// One copy of the program in its own folder, started with arguments, its output in a file.
class ProgramRun {
  public:
    explicit ProgramRun(const std::filesystem::path& folder, const char* built = ALVORIN_PROGRAM)
        : folder_(folder) {
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(built, program());
        std::filesystem::copy_file(SDK_HOST_PROGRAM, folder_ / "alvorin-sdk-host");
    }
    ~ProgramRun() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::filesystem::path program() const { return folder_ / "alvorin"; }
    std::filesystem::path file(const char* name) const { return folder_ / name; }

    // Starts the program; extra_environment ("NAME=value") is added to this process's.
    void start(const std::vector<std::string>& arguments,
               std::vector<std::string> extra_environment = {}) {
        // Status reports must never reach a service manager the tests happen to run under.
        unsetenv("NOTIFY_SOCKET");
        std::vector<char*> environment;
        for (char** variable = environ; *variable != nullptr; ++variable)
            environment.push_back(*variable);
        for (std::string& variable : extra_environment) environment.push_back(variable.data());
        environment.push_back(nullptr);
        ASSERT_EQ(spawn(arguments, environment.data(), file("stdout"), pid_), 0);
    }
    // Exit code, or -1 when the program did not end normally.
    int wait_for_exit() {
        if (!reaped_) reaped_ = waitpid(pid_, &status_, 0) == pid_;
        return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    bool still_running() {
        if (reaped_) return false;
        pid_t ended = waitpid(pid_, &status_, WNOHANG);
        reaped_ = ended == pid_;
        return ended == 0;
    }
    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    bool logged(const std::string& message) {
        for (const std::string& m : log_messages(file("alvorin.log")))
            if (m == message) return true;
        return false;
    }
    // Runs the copy once more with a command word, beside the one started: its exit code (-1 when
    // it did not end normally) and its standard output.
    std::pair<int, std::string> word(const std::vector<std::string>& arguments) const {
        pid_t pid = 0;
        int status = 0;
        if (spawn(arguments, environ, file("word-stdout"), pid) != 0 ||
            waitpid(pid, &status, 0) != pid) {
            return {-1, ""};
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(file("word-stdout"))};
    }

  private:
    // Starts the copy with its output in a file; posix_spawn's error code.
    int spawn(const std::vector<std::string>& arguments, char* const* environment,
              const std::filesystem::path& output, pid_t& pid) const {
        std::string program_text = program().string();
        std::vector<std::string> copies = arguments;
        std::vector<char*> argv{program_text.data()};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int error =
            posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environment);
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }

    std::filesystem::path folder_;
    pid_t pid_ = 0;
    int status_ = 0;
    bool reaped_ = false;
};

// Stands in for systemd's notify socket: collects the program's sd_notify messages, one entry per
// line, each with the time it arrived.
class NotifySocket {
  public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        Clock::time_point at;
        std::string text;
    };

    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { close(socket_); }
    std::string environment() const { return "NOTIFY_SOCKET=" + path_.string(); }

    // Waits up to limit for a message line equal to text (or starting with it, when prefix).
    bool wait_for(const std::string& text, std::chrono::milliseconds limit, bool prefix = false) {
        Clock::time_point end = Clock::now() + limit;
        do {
            for (const Message& m : messages_)
                if (m.text == text || (prefix && m.text.rfind(text, 0) == 0)) return true;
        } while (receive_until(end));
        return false;
    }
    // Collects everything that arrives during the given time.
    const std::vector<Message>& collect_for(std::chrono::milliseconds time) {
        Clock::time_point end = Clock::now() + time;
        while (receive_until(end)) {
        }
        return messages_;
    }
    // The times at which a message line equal to text arrived.
    std::vector<Clock::time_point> times_of(const std::string& text) const {
        std::vector<Clock::time_point> times;
        for (const Message& m : messages_)
            if (m.text == text) times.push_back(m.at);
        return times;
    }

  private:
    // Receives one datagram; false once end has passed without one.
    bool receive_until(Clock::time_point end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd ready{socket_, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t size = recv(socket_, buffer, sizeof buffer, 0);
        if (size <= 0) return true;
        std::string datagram(buffer, static_cast<size_t>(size));
        for (size_t start = 0; start < datagram.size();) {
            size_t end_of_line = datagram.find('\n', start);
            if (end_of_line == std::string::npos) end_of_line = datagram.size();
            messages_.push_back({Clock::now(), datagram.substr(start, end_of_line - start)});
            start = end_of_line + 1;
        }
        return true;
    }

    std::filesystem::path path_;
    int socket_ = -1;
    std::vector<Message> messages_;
};

// A TCP port that nothing listens on at the moment.
// A port below the kernel's range of ephemeral ports: one that bind(0) handed out and that was
// closed again can be taken at once by another test's outgoing connection, and the service then
// cannot listen on it.
std::string free_port() {
    static std::mt19937 ports(static_cast<unsigned>(getpid()) ^ std::random_device{}());
    std::uniform_int_distribution<int> range(20000, 32767);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = range(ports);
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (free) return std::to_string(port);
    }
    ADD_FAILURE() << "no free port from 20000 to 32767";
    return "0";
}

TEST(ProgramTest, CommandWordsAndArguments) {
    struct Case {
        std::vector<std::string> arguments;
        std::string printed;
    };
    const Case cases[] = {
        {{"help"}, help_text},
        {{"Help"}, ""},
        {{"HELP"}, ""},
        {{"remove"}, ""},
        {{"help", "install"}, "Invalid arguments\n"},
        {{"a", "b", "c"}, "Invalid arguments\n"},
        // No bus where the service manager is looked for: ENOENT.
        {{"install"}, "Open Service Control Manager error: 2\n"},
        {{"start"}, "Open Service Control Manager error: 2\n"},
        {{"stop"}, "Open Service Control Manager error: 2\n"},
        {{"delete"}, "Open Service Control Manager error: 2\n"},
    };
    Sandbox sandbox;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        ProgramRun program(sandbox.path() / std::to_string(run++));
        // Never the machine's own service manager or unit folder (tests/systemd covers them).
        program.start(c.arguments,
                      {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (sandbox.path() / "no-bus").string(),
                       "ALVORIN_SYSTEMD_UNIT_DIR=" + sandbox.path().string()});
        EXPECT_EQ(program.wait_for_exit(), 0);
        EXPECT_EQ(read_file(program.file("stdout")), c.printed);
        // The log is opened before the arguments are looked at, but gains no line.
        EXPECT_TRUE(std::filesystem::exists(program.file("alvorin.log")));
        EXPECT_EQ(read_file(program.file("alvorin.log")), "");
        EXPECT_FALSE(std::filesystem::exists(program.file("connection.ini")));
    }
}

TEST(ProgramTest, ServiceRunsUntilASignalStopsIt) {
    Sandbox sandbox;
    for (int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_signal);
        // A non-ASCII folder name must not keep the program from finding its files.
        ProgramRun program(sandbox.path() / ("Zürich " + std::to_string(stop_signal)));
        program.start({});
        ASSERT_TRUE(eventually(
            [&] { return program.logged("Could not create connection to 127.0.0.1:10000\n"); }));
        EXPECT_TRUE(program.still_running());
        program.signal(stop_signal);
        EXPECT_EQ(program.wait_for_exit(), 0);

        std::string settings = program.file("connection.ini").string();
        // Then the panel worker tries the default panel, without an SDK, until the stop.
        std::vector<std::string> messages = log_messages(program.file("alvorin.log"));
        ASSERT_GE(messages.size(), 5u);
        EXPECT_EQ(
            std::vector<std::string>(messages.begin(), messages.begin() + 5),
            (std::vector<std::string>{"default ini file created at " + settings + "\n",
                                      "panel 1 uses the well-known default password: give the "
                                      "panel's network module its own password and write it in " +
                                          settings + ", and in Kestrum\n",
                                      "Paradox: Paradox API can not be loaded\n",
                                      "Paradox: panel_id 1 connect status = not connected 0x0\n",
                                      "Could not create connection to 127.0.0.1:10000\n"}));
        EXPECT_NE(read_file(program.file("connection.ini")).find("host\t127.0.0.1\n"),
                  std::string::npos);
        EXPECT_EQ(read_file(program.file("stdout")), "");
    }
}

// An SDK library installed elsewhere than beside the program is found through the system's
// library search (here LD_LIBRARY_PATH), not looked for in the working directory only.
TEST(ProgramTest, SdkLibraryIsFoundThroughTheSystemSearch) {
    Sandbox sandbox;
    std::filesystem::path library_folder = sandbox.path() / "lib";
    std::filesystem::create_directories(library_folder);
    std::filesystem::copy_file(PARADOX_SDK_LIBRARY, library_folder / "libParadoxAPI.so");
    ProgramRun program(sandbox.path() / "run");
    program.start({}, {"LD_LIBRARY_PATH=" + library_folder.string()});
    ASSERT_TRUE(eventually(
        [&] { return program.logged("Could not create connection to 127.0.0.1:10000\n"); }));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(), 0);
    EXPECT_FALSE(program.logged("Paradox: Paradox API can not be loaded\n"));
    EXPECT_FALSE(program.logged("Paradox: panel_id 1 connect status = not connected 0x0\n"));
}

TEST(ProgramTest, InvalidSettingsKeepTheServiceWaitingForTheStop) {
    Sandbox sandbox;
    NotifySocket manager(sandbox.path() / "notify");
    ProgramRun program(sandbox.path() / "run");
    write_file(program.file("connection.ini"), "host\th\nport\t1\nlocal_port\t10050\n");
    program.start({}, {manager.environment(), "WATCHDOG_USEC=1000000"});
    ASSERT_TRUE(eventually([&] { return program.logged("please fix ini file\n"); }));
    // Nothing runs that could hang: the watchdog is kept content while the service waits.
    EXPECT_TRUE(manager.wait_for("STATUS=please fix ini file", std::chrono::seconds(10)));
    // Start-up has ended: systemd shows the unit started, with the status line saying why idle.
    EXPECT_TRUE(manager.wait_for("READY=1", std::chrono::seconds(10)));
    EXPECT_TRUE(manager.wait_for("WATCHDOG=1", std::chrono::seconds(10)));
    EXPECT_TRUE(program.still_running());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(), 0);
    EXPECT_EQ(log_messages(program.file("alvorin.log")),
              (std::vector<std::string>{"wrong login specified\n", "please fix ini file\n"}));
}

// A service that no server can reach says why and stops, instead of running on unseen.
TEST(ProgramTest, PortHeldByAnotherProgramStopsTheService) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    Sandbox sandbox;
    NotifySocket manager(sandbox.path() / "notify");
    ProgramRun program(sandbox.path() / "run");
    write_file(program.file("connection.ini"),
               "host\t127.0.0.1\nport\t1\nlogin\t9627\nlocal_port\t" + port + "\n");
    program.start({}, {manager.environment()});
    bool ended = eventually([&] { return !program.still_running(); });
    if (!ended) program.signal(SIGKILL);
    close(holder);
    ASSERT_TRUE(ended);
    // Non-zero, so that systemd marks the unit failed and restarts it.
    EXPECT_EQ(program.wait_for_exit(), 1);
    // The reason alone, as the system words it, without the library's source location.
    const std::string reason =
        "Can't listen for servers on port " + port + ": " + std::strerror(EADDRINUSE);
    EXPECT_TRUE(program.logged(reason + "\n")) << read_file(program.file("alvorin.log"));
    // systemd is told why, with the system's error code.
    auto limit = std::chrono::seconds(5);
    EXPECT_TRUE(manager.wait_for("STATUS=" + reason, limit));
    EXPECT_TRUE(manager.wait_for("ERRNO=" + std::to_string(EADDRINUSE), limit));
    EXPECT_TRUE(manager.wait_for("STOPPING=1", limit));
    // Never ready: systemd shows a failed start, not a started service that then fails.
    EXPECT_TRUE(manager.times_of("READY=1").empty());
}

// Ready means servers can connect: the listener listens before systemd hears READY=1.
TEST(ProgramTest, ReadyOnlyOnceServersCanConnect) {
    Sandbox sandbox;
    NotifySocket manager(sandbox.path() / "notify");
    ProgramRun program(sandbox.path() / "run");
    const std::string port = free_port();
    write_file(program.file("connection.ini"),
               "host\t127.0.0.1\nport\t1\nlogin\t9627\nlocal_port\t" + port + "\n");
    program.start({}, {manager.environment()});
    ASSERT_TRUE(manager.wait_for("READY=1", std::chrono::seconds(10)));
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    EXPECT_EQ(connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    close(server);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(), 0);
}

// SIGHUP reloads the settings and the service goes on: systemd hears the reload begin and end,
// with the new status line; a file with a fault changes nothing and says so, there too.
TEST(ProgramTest, SighupReloadsTheSettingsAndTheServiceGoesOn) {
    Sandbox sandbox;
    NotifySocket manager(sandbox.path() / "notify");
    ProgramRun program(sandbox.path() / "run");
    const std::string port = free_port();
    const std::string panel_1 = "host\t127.0.0.1\nport\t1\npanel_id\t1\nlogin\t9627\n";
    const std::string local = "local_port\t" + port + "\n";
    write_file(program.file("connection.ini"), panel_1 + local);
    program.start({}, {manager.environment()});
    ASSERT_TRUE(manager.wait_for("READY=1", std::chrono::seconds(10)));

    write_file(program.file("connection.ini"),
               panel_1 + "host\t127.0.0.1\nport\t2\npanel_id\t2\nlogin\t9627\n" + local);
    program.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return program.logged(
            "Paradox: panel_id 2 connect status = "
            "not connected 0x0\n");
    }));
    // The worker may take the new list up before the service thread's line is written.
    EXPECT_TRUE(eventually([&] {
        return program.logged(
            "Settings reloaded: 1 panels added, 0 changed, 0 removed, 1 unchanged\n");
    }));
    ASSERT_TRUE(manager.wait_for("STATUS=0 of 2 panels connected, 0 servers logged in",
                                 std::chrono::seconds(10)));
    EXPECT_EQ(manager.times_of("RELOADING=1").size(), 1u);
    EXPECT_LT(manager.times_of("RELOADING=1").front(), manager.times_of("READY=1").back());

    write_file(program.file("connection.ini"), local + "host\t127.0.0.1\nlogin\t9627\n");
    program.signal(SIGHUP);
    ASSERT_TRUE(manager.wait_for("STATUS=Settings not reloaded: wrong port specified",
                                 std::chrono::seconds(10)));
    EXPECT_TRUE(program.logged("wrong port specified\n"));
    EXPECT_TRUE(program.logged("Settings not reloaded: wrong port specified\n"));
    EXPECT_EQ(manager.times_of("RELOADING=1").size(), 2u);
    EXPECT_EQ(manager.times_of("READY=1").size(), 3u);
    EXPECT_TRUE(program.still_running());

    // A stop right behind a reload ends the service cleanly, after the reload or before it.
    write_file(program.file("connection.ini"), panel_1 + local);
    program.signal(SIGHUP);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(), 0);
    EXPECT_EQ(log_messages(program.file("alvorin.log")).back(), "Service stopped\n");
}

// The check reads the file beside the program, or one named, and writes nothing, not even a log;
// its exit code says whether the service would use the file.
TEST(ProgramTest, CheckSaysWhetherTheServiceWouldUseTheFile) {
    const std::string accepted = "host\th\nport\t1\nlogin\tl\nlocal_port\t10050\n";
    const std::string refused = "local_port\t10050\nhost\th\nlogin\tl\n";
    struct Case {
        const char* name;
        std::optional<std::string> beside;  // connection.ini beside the program, if any
        std::vector<std::string> arguments;
        int code;
        std::string printed;  // a part of what it prints
    };
    const Case cases[] = {
        {"accepted", accepted, {"check"}, 0, "Settings file: "},
        {"refused", refused, {"check"}, 1, "Outcome: refused: wrong port specified\n"},
        {"as JSON", accepted, {"check", "--json"}, 0, "{\n  \"file\": "},
        {"a file named", accepted, {"check", "--json", "named.ini"}, 1, "\"accepted\": false"},
        {"no file", std::nullopt, {"check"}, 1, "Outcome: refused: the file is not there"},
        {"two files", accepted, {"check", "a.ini", "b.ini"}, 2, "Invalid arguments\n"},
    };
    Sandbox sandbox;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun program(sandbox.path() / std::to_string(run++));
        if (c.beside) write_file(program.file("connection.ini"), *c.beside);
        write_file(program.file("named.ini"), refused);
        // A named file is looked for from the working folder, here the test's.
        std::vector<std::string> arguments = c.arguments;
        for (std::string& a : arguments) {
            if (a == "named.ini") a = program.file("named.ini").string();
        }
        auto [code, printed] = program.word(arguments);
        EXPECT_EQ(code, c.code);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_FALSE(std::filesystem::exists(program.file("alvorin.log")));
        EXPECT_EQ(std::filesystem::exists(program.file("connection.ini")), c.beside.has_value());
    }
}

// The reload word checks the file first and does not ask the service to reload one it would
// refuse; otherwise it asks (here as the systemd unit's ExecReload does, by the process number)
// and prints the service's answer from its log, with an exit code to match.
TEST(ProgramTest, ReloadChecksTheFileFirstAndPrintsTheServicesAnswer) {
    Sandbox sandbox;
    NotifySocket manager(sandbox.path() / "notify");
    ProgramRun program(sandbox.path() / "run");
    const std::string local = "local_port\t" + free_port() + "\n";
    const std::string panel_1 = "host\t127.0.0.1\nport\t1\npanel_id\t1\nlogin\t9627\n";
    write_file(program.file("connection.ini"), panel_1 + local);
    program.start({}, {manager.environment()});
    ASSERT_TRUE(manager.wait_for("READY=1", std::chrono::seconds(10)));
    const std::string pid = std::to_string(program.pid());

    write_file(program.file("connection.ini"), local + "host\t127.0.0.1\nlogin\t9627\n");
    EXPECT_EQ(program.word({"reload", pid}),
              std::make_pair(1, std::string("Settings not reloaded: wrong port specified\n"
                                            "The service was not asked; \"check\" shows what "
                                            "it reads\n")));
    EXPECT_FALSE(program.logged("Reloading the settings\n"));

    write_file(program.file("connection.ini"),
               panel_1 + "host\t127.0.0.1\nport\t2\npanel_id\t2\nlogin\t9627\n" + local);
    EXPECT_EQ(program.word({"reload", pid}),
              std::make_pair(0, std::string("Settings reloaded: 1 panels added, 0 changed, 0 "
                                            "removed, 1 unchanged\n")));
    // Arguments it does not take, and a process that does not run this program, which is never
    // sent the signal (this test's own: it would end it).
    const std::string own = std::to_string(getpid());
    const std::pair<int, std::string> refused[] = {
        program.word({"reload", "0"}), program.word({"reload", "x1"}),
        program.word({"reload", pid, pid}), program.word({"reload", own})};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(refused[i], std::make_pair(2, std::string("Invalid arguments\n")));
    }
    EXPECT_EQ(refused[3], std::make_pair(1, "Open service error: " + std::to_string(ESRCH) + "\n"));
    EXPECT_TRUE(program.still_running());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(), 0);
}

// A service that gave up at start refuses a reload; the word prints that answer and fails.
TEST(ProgramTest, ReloadPrintsTheServicesRefusal) {
    Sandbox sandbox;
    ProgramRun program(sandbox.path() / "run");
    const std::string panel = "host\th\nport\t1\nlogin\tl\n";
    write_file(program.file("connection.ini"), panel);
    program.start({});
    ASSERT_TRUE(eventually([&] { return program.logged("please fix ini file\n"); }));
    write_file(program.file("connection.ini"), panel + "local_port\t" + free_port() + "\n");
    EXPECT_EQ(program.word({"reload", std::to_string(program.pid())}),
              std::make_pair(1, std::string("Settings not reloaded: the service did not start "
                                            "with its settings; restart it instead\n")));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(), 0);
}

// A server that sends its panel commands for as long as it runs, faster than the panel takes them.
class CommandStream {
  public:
    explicit CommandStream(const std::string& port) {
        const auto deadline = client::Clock::now() + std::chrono::seconds(10);
        server_.connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), deadline);
        server_.login(1, "9627", "vintare", deadline);
        sender_ = std::thread([this] {
            while (!done_) {
                server_.send(client::build_frame(client::control_command, "1:1:1:1"));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~CommandStream() {
        done_ = true;
        sender_.join();
    }

  private:
    client::Session server_;
    std::atomic<bool> done_{false};
    std::thread sender_;
};

// The watchdog pings only while the panel worker and the I/O thread make progress: a slow
// connection attempt keeps them coming, and so does a worker asleep until its next attempt (seconds
// away once the delays have grown) or one kept busy by a stream of commands; a worker stuck for
// good inside the SDK stops them.
TEST(ProgramTest, WatchdogPingsOnlyWhileTheWorkerMakesProgress) {
    using std::chrono::milliseconds;
    const milliseconds interval(3000);
    struct Case {
        const char* name;
        const char* connect_delay_ms;
        const char* control_delay_ms;  // set: the panel connects, and its commands take this long
        bool pings;
    };
    const Case cases[] = {{"slow connection attempts", "700", nullptr, true},
                          {"worker asleep between attempts", "0", nullptr, true},
                          {"a stream of commands", "0", "500", true},
                          {"worker stuck in the SDK", "-1", nullptr, false}};
    Sandbox sandbox;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotifySocket manager(sandbox.path() / (std::string(c.name) + ".notify"));
        ProgramRun program(sandbox.path() / c.name);
        std::filesystem::copy_file(STALLING_PANEL_SDK, program.file("libParadoxAPI.so"));
        const std::string port = free_port();
        write_file(program.file("connection.ini"),
                   "host\t127.0.0.1\nport\t1\npanel_id\t1\nlogin\t9627\npassword\tvintare\n"
                   "local_port\t" +
                       port + "\n");
        std::vector<std::string> environment = {
            manager.environment(), "WATCHDOG_USEC=" + std::to_string(interval.count() * 1000),
            std::string("ALVORIN_TEST_CONNECT_DELAY_MS=") + c.connect_delay_ms};
        if (c.control_delay_ms)
            environment.push_back(std::string("ALVORIN_TEST_CONTROL_DELAY_MS=") +
                                  c.control_delay_ms);
        program.start({}, environment);
        ASSERT_TRUE(manager.wait_for("READY=1", milliseconds(10000)));
        std::optional<CommandStream> stream;
        if (c.control_delay_ms) stream.emplace(port);
        manager.collect_for(3 * interval);
        const auto collected = NotifySocket::Clock::now();
        const std::string connected = c.control_delay_ms ? "1" : "0";
        const std::string servers = c.control_delay_ms ? "1 server" : "0 servers";
        // The status line says what the service does, in each case.
        EXPECT_FALSE(manager
                         .times_of("STATUS=" + connected + " of 1 panel connected, " + servers +
                                   " logged in")
                         .empty());
        std::vector<NotifySocket::Clock::time_point> pings = manager.times_of("WATCHDOG=1");
        if (!c.pings) {
            // At most the one ping made before the worker entered the SDK for good.
            EXPECT_LE(pings.size(), 1u);
            program.signal(SIGKILL);
            continue;
        }
        ASSERT_GE(pings.size(), 2u);
        for (size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], interval);
        EXPECT_LT(collected - pings.back(), interval);
        stream.reset();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_for_exit(), 0);
    }
}

// A stop that was asked for ends even when a step of it never does, within the program's stop
// limit (4 s here; the library runs inside the service, where nothing else bounds its calls), and
// ends normally, with the step that is stuck in the log: a worker inside a connection attempt that
// never returns, or a stop during start-up, while the SDK library is still loading.
TEST(ProgramTest, StuckStopThatWasAskedForEndsNormally) {
    struct Case {
        const char* name;
        const char* library;
        const char* begun;  // what the library prints once the step that never ends has begun
        const char* logged;
    };
    const Case cases[] = {
        {"a worker stuck in the SDK", STALLING_PANEL_SDK, "connecting\n",
         "Service stopped as asked, though the stop sequence is stuck joining the panel worker\n"},
        {"a library that never ends loading", SLOW_LOADING_PANEL_SDK, "loading\n",
         "Service stopped as asked, though the stop sequence is stuck waiting for the start-up, "
         "loading the panel SDK\n"},
    };
    Sandbox sandbox;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun program(sandbox.path() / c.name, ALVORIN_SHORT_LIMITS);
        std::filesystem::copy_file(c.library, program.file("libParadoxAPI.so"));
        write_file(program.file("connection.ini"),
                   "host\t127.0.0.1\nport\t1\nlogin\t9627\nlocal_port\t" + free_port() +
                       "\nsdk_process\tinside\n");
        program.start({}, {"ALVORIN_TEST_CONNECT_DELAY_MS=-1", "ALVORIN_TEST_LOAD_DELAY_MS=-1"});
        ASSERT_TRUE(eventually([&] { return read_file(program.file("stdout")) == c.begun; }));
        program.signal(SIGTERM);
        ASSERT_TRUE(eventually([&] { return !program.still_running(); }));
        EXPECT_EQ(program.wait_for_exit(), 0);
        EXPECT_TRUE(program.logged(c.logged)) << read_file(program.file("alvorin.log"));
        EXPECT_FALSE(program.logged("Service stopped\n"));
    }
}

}  // namespace
