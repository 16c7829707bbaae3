// Tests of the built program, run as a copy in a temporary folder: command words, and the service
// in the foreground as systemd runs it, stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/foundation/sandbox.hpp"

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
    "\"delete\" - delete service\n";

// One copy of the program in its own folder, started with arguments, its output in a file.
class ProgramRun {
  public:
    explicit ProgramRun(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(ALVORIN_PROGRAM, program());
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
        std::string program_text = program().string();
        std::vector<char*> argv{program_text.data()};
        std::vector<std::string> copies = arguments;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int error =
            posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(),
                        environment.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(error, 0);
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
    bool logged(const std::string& message) {
        for (const std::string& m : log_messages(file("alvorin.log")))
            if (m == message) return true;
        return false;
    }

  private:
    std::filesystem::path folder_;
    pid_t pid_ = 0;
    int status_ = 0;
    bool reaped_ = false;
};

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
        program.start(c.arguments, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                                        (sandbox.path() / "no-bus").string(),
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
    for (int stop_signal : {SIGTERM, SIGINT, SIGHUP}) {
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
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(
            std::vector<std::string>(messages.begin(), messages.begin() + 4),
            (std::vector<std::string>{"default ini file created at " + settings + "\n",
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
    ProgramRun program(sandbox.path() / "run");
    write_file(program.file("connection.ini"), "host\th\nport\t1\nlocal_port\t10050\n");
    program.start({});
    ASSERT_TRUE(eventually([&] { return program.logged("please fix ini file\n"); }));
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
    ProgramRun program(sandbox.path() / "run");
    write_file(program.file("connection.ini"),
               "host\t127.0.0.1\nport\t1\nlogin\t9627\nlocal_port\t" + port + "\n");
    program.start({});
    bool ended = eventually([&] { return !program.still_running(); });
    if (!ended) program.signal(SIGKILL);
    close(holder);
    ASSERT_TRUE(ended);
    EXPECT_EQ(program.wait_for_exit(), 0);
    bool reason_logged = false;
    for (const std::string& m : log_messages(program.file("alvorin.log")))
        if (m.rfind("Can't listen for servers on port " + port + ": bind", 0) == 0)
            reason_logged = true;
    EXPECT_TRUE(reason_logged) << read_file(program.file("alvorin.log"));
}

}  // namespace
