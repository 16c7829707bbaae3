// End-to-end benchmark of the real programs on loopback: panel emulators (four by default, 64 for
// the scale figures), the service linked to them, and logged-in servers holding their trees.
// Prints the time until every server holds its tree, the state-change latency (panel change to
// the server's receipt; back to back, or at a given rate spread over the panels), the command
// round trip (server command to the changed state coming back), and the service's CPU use while
// idle and its resident memory, each with its target. Both places of the panel library (inside the
// service, in its host process) run side by side and their state changes are timed in turns, so
// that the ratio of the two compares them under the same machine conditions.
// Exit status: 0 every target met, 1 a target missed, 2 the figures could not be measured.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ports.hpp"
#include "tools/client/protocol.hpp"
#include "tools/client/records.hpp"
#include "tools/client/session.hpp"
#include "tools/emulator/emulator.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using client::Clock;
using namespace std::chrono_literals;

constexpr const char* host = "127.0.0.1";
constexpr int area_type = 1;
constexpr int zone_type = 2;
constexpr int zone_opened = 1;
constexpr int zone_closed = 2;
constexpr double rss_target_mib = 64;
// Changes timed per mode when both are compared: a ratio of two p99s needs many samples past the
// p99 (200 each here, against 10 of the single mode's 1000), or the tail's noise decides it.
constexpr int compared_changes = 20000;

struct Options {
    fs::path bin_dir;
    int panels = 4;
    int servers = 10;  // spread over the panels in turn
    double rate = 0;   // state changes a second, spread over the panels; 0: back to back
    int changes = 1000;
    int commands = 200;
    int idle_seconds = 10;
    int idle_rounds = 1;  // idle windows measured one after another; the median one is reported
    double state_target_ms = 2;
    double cpu_target = 0.1;
    bool status = false;  // the status listener on, on a port of its own
    // Where the panel library runs: "inside", "separate" (its host process), or "both": the two
    // side by side in one run, their state changes timed in alternating blocks.
    std::string sdk_process = "both";
    int block_changes = 100;        // changes timed on one mode before the other's turn
    std::string mode = "separate";  // the one being measured
};

// The figures cannot be measured; what() says why.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The programs this benchmark started, in a temporary folder of their own. Each is stopped when
// this goes, and each also gets SIGTERM should the benchmark itself die first.
class Programs {
  public:
    Programs() {
        std::string pattern = (fs::temp_directory_path() / "alvorin-e2e.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw Failure("cannot create a temporary folder");
        folder_ = pattern;
    }
    ~Programs() {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
        std::error_code ignored;
        if (keep_folder_) {
            std::fprintf(stderr, "e2e_bench: logs kept in %s\n", folder_.c_str());
        } else {
            fs::remove_all(folder_, ignored);
        }
    }
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;

    const fs::path& folder() const { return folder_; }
    void keep_folder() { keep_folder_ = true; }

    // Starts args[0] in cwd with its output in <folder>/<name>.out; gives its process id.
    pid_t start(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd);
    // Throws Failure when the program has ended.
    void check_running(pid_t pid);

  private:
    struct Child {
        pid_t pid;
        std::string name;
        bool ended = false;
    };
    void stop(Child& child);

    fs::path folder_;
    bool keep_folder_ = false;
    std::vector<Child> children_;
};

pid_t Programs::start(const std::string& name, const std::vector<std::string>& args,
                      const fs::path& cwd) {
    // Everything the child needs is prepared before fork: it may only make system calls.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::string dir = cwd.string();
    std::string output = (folder_ / (name + ".out")).string();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw Failure("cannot start " + name + ": " + std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        close_range(3, ~0U, 0);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    children_.push_back({pid, name});
    return pid;
}

void Programs::check_running(pid_t pid) {
    for (auto& child : children_) {
        int status = 0;
        if (child.pid != pid || child.ended || waitpid(pid, &status, WNOHANG) != pid) continue;
        child.ended = true;
        throw Failure(child.name + " ended (status " + std::to_string(status) + ")");
    }
}

void Programs::stop(Child& child) {
    if (child.ended) return;
    kill(child.pid, SIGTERM);
    int status = 0;
    for (auto limit = Clock::now() + 20s; Clock::now() < limit; std::this_thread::sleep_for(10ms)) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) return;
    }
    std::fprintf(stderr, "e2e_bench: %s did not stop on SIGTERM; killed\n", child.name.c_str());
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
}

// The service's listeners bind later: their ports come from below the ephemeral range.
uint16_t service_port() {
    try {
        return bench::port_below_ephemeral_range(host);
    } catch (const std::runtime_error& error) {
        throw Failure(error.what());
    }
}

void wait_for_port(Programs& programs, pid_t pid, uint16_t port) {
    asio::io_context io;
    for (auto limit = Clock::now() + 10s; Clock::now() < limit; std::this_thread::sleep_for(20ms)) {
        programs.check_running(pid);
        asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({asio::ip::make_address(host), port}, error);
        if (!error) return;
    }
    throw Failure("port " + std::to_string(port) + " did not open within 10 s");
}

struct Panel {
    uint32_t id;
    uint16_t port;
    uint16_t control_port;
};

// The ports an emulator started on port 0 took, from its first line ("panel-emulator: module on
// 127.0.0.1:<port>, control on 127.0.0.1:<port>, ..."), once it has written it.
bool read_emulator_ports(const fs::path& output, Panel& panel) {
    std::ifstream file(output);
    std::string line;
    if (!std::getline(file, line)) return false;
    const std::string module = std::string("module on ") + host + ":";
    const std::string control = std::string("control on ") + host + ":";
    const auto at_module = line.find(module);
    const auto at_control = line.find(control);
    if (at_module == std::string::npos || at_control == std::string::npos) return false;
    panel.port = static_cast<uint16_t>(std::stoi(line.substr(at_module + module.size())));
    panel.control_port = static_cast<uint16_t>(std::stoi(line.substr(at_control + control.size())));
    return true;
}

// Each emulator binds port 0 and says which ports it took, so no port is picked before its bind.
std::vector<Panel> start_emulators(Programs& programs, const Options& options) {
    std::vector<Panel> panels;
    for (int i = 1; i <= options.panels; ++i) {
        const std::string name = "panel-emulator-" + std::to_string(i);
        pid_t pid = programs.start(name,
                                   {(options.bin_dir / "panel-emulator").string(), "--host", host,
                                    "--port", "0", "--control-port", "0"},
                                   programs.folder());
        Panel panel{static_cast<uint32_t>(i), 0, 0};
        const fs::path output = programs.folder() / (name + ".out");
        for (auto limit = Clock::now() + 10s; !read_emulator_ports(output, panel);
             std::this_thread::sleep_for(20ms)) {
            programs.check_running(pid);
            if (Clock::now() >= limit) throw Failure(name + " named no ports within 10 s");
        }
        panels.push_back(panel);
    }
    return panels;
}

// The service in a folder of its own, with the stand-in SDK and its settings beside it.
pid_t start_service(Programs& programs, const Options& options, const std::vector<Panel>& panels,
                    uint16_t local_port) {
    fs::path folder = programs.folder() / "service";
    fs::create_directory(folder);
    for (const char* file : {"alvorin", "alvorin-sdk-host", "libParadoxAPI.so"}) {
        fs::copy_file(options.bin_dir / file, folder / file);
    }
    std::ofstream settings(folder / "connection.ini");
    settings << "#Alvorin utility ini file\n";
    for (const auto& panel : panels) {
        settings << "host\t" << host << "\nport\t" << panel.port << "\npanel_id\t" << panel.id
                 << "\nlogin\t9627\npassword\tvintare\n";
    }
    settings << "#Local settings:\nlocal_port\t" << local_port << "\n";
    if (options.status) settings << "status_port\t" << service_port() << "\n";
    settings << "sdk_process\t" << options.mode << "\n";
    settings.close();
    if (!settings) throw Failure("cannot write the service's settings");
    pid_t pid = programs.start("alvorin", {(folder / "alvorin").string()}, folder);
    wait_for_port(programs, pid, local_port);
    return pid;
}

// A server logged in for the panel and holding its tree (sent once the panel has been read).
std::unique_ptr<client::Session> open_client(uint16_t local_port, uint32_t panel_id) {
    auto session = std::make_unique<client::Session>();
    session->connect(host, local_port, Clock::now() + 5s);
    session->login(panel_id, "9627", "vintare", Clock::now() + 5s);
    session->send(client::build_frame(client::tree_request, ""));
    auto deadline = Clock::now() + 30s;
    while (auto frame = session->receive(deadline)) {
        if (frame->command == client::object_tree) return session;
    }
    throw Failure("no object tree for panel " + std::to_string(panel_id) + " within 30 s");
}

// Reads until a state update whose record matches; gives the time of its receipt.
Clock::time_point await_update(client::Session& session,
                               const std::function<bool(const client::Record&)>& matches,
                               const std::string& what) {
    auto deadline = Clock::now() + 5s;
    while (auto frame = session.receive(deadline)) {
        if (frame->command != client::state_update) continue;
        std::size_t offset = 0;
        if (matches(client::decode_record(frame->payload, offset))) return Clock::now();
    }
    throw Failure("no update with " + what + " within 5 s");
}

using Samples = std::vector<Clock::duration>;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The times of the state changes, and of the emulator's answers to their control lines: those two
// loopback hops between sleeping processes are the floor that the machine sets under any update.
struct StateChangeSamples {
    Samples updates;
    Samples control_answers;
};

// One mode's programs, in a folder and on ports of their own beside the other mode's: the
// emulators, the service, its servers holding trees, and one held control connection per
// emulator (a timed change costs a line, not a connection).
struct Stack {
    explicit Stack(Options with_mode) : options(std::move(with_mode)) {}
    Options options;  // its mode set
    Programs programs;
    std::vector<Panel> panels;
    uint16_t local_port = 0;
    pid_t service = 0;
    double tree_ms = 0;  // from the service's start until every server held its tree
    std::vector<std::unique_ptr<client::Session>> clients;
    std::vector<std::unique_ptr<paradox::emulator::ControlConnection>> controls;
    StateChangeSamples changes;
    Samples commands;
};

void launch(Stack& stack) {
    stack.panels = start_emulators(stack.programs, stack.options);
    stack.local_port = service_port();
    const auto started = Clock::now();
    stack.service = start_service(stack.programs, stack.options, stack.panels, stack.local_port);
    for (int i = 0; i < stack.options.servers; ++i) {
        const uint32_t panel_id = stack.panels[i % stack.panels.size()].id;
        stack.clients.push_back(open_client(stack.local_port, panel_id));
    }
    stack.tree_ms = ms(Clock::now() - started);
    for (const Panel& panel : stack.panels) {
        stack.controls.push_back(
            std::make_unique<paradox::emulator::ControlConnection>(host, panel.control_port));
    }
}

// Change i goes to panel i modulo the panel count and is timed at that panel's first server.
void time_change(Stack& stack, int i) {
    const size_t at = static_cast<size_t>(i) % stack.panels.size();
    // Each panel's zone 1 opens and closes in turn, opening first.
    const bool open = (static_cast<size_t>(i) / stack.panels.size()) % 2 == 0;
    const int expected = open ? zone_opened : zone_closed;
    const auto start = Clock::now();
    std::string answer = stack.controls[at]->run(open ? "zone 1 open" : "zone 1 close");
    if (answer.rfind("ok", 0) != 0) throw Failure("the emulator answered \"" + answer + "\"");
    stack.changes.control_answers.push_back(Clock::now() - start);
    auto received = await_update(
        *stack.clients[at],
        [&](const client::Record& r) {
            return r.type == zone_type && r.number == 1 && r.paradox_state == expected;
        },
        "zone 1 state " + std::to_string(expected));
    stack.changes.updates.push_back(received - start);
}

// The stack's next `count` changes: at a given rate on a fixed schedule from the block's start,
// otherwise each following the last one's receipt.
void time_block(Stack& stack, int count) {
    const auto begin = Clock::now();
    const int first = static_cast<int>(stack.changes.updates.size());
    for (int n = 0; n < count; ++n) {
        if (stack.options.rate > 0) {
            std::this_thread::sleep_until(
                begin + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(n / stack.options.rate)));
        }
        time_change(stack, first + n);
    }
}

// Every stack's changes in alternating blocks, so that a drift of the machine's speed falls on
// each mode alike; the order turns every round, so that neither mode always follows the other.
void time_state_changes(const std::vector<std::unique_ptr<Stack>>& stacks, const Options& options) {
    const int block = stacks.size() == 1 ? options.changes : options.block_changes;
    for (int done = 0, round = 0; done < options.changes; done += block, ++round) {
        const int count = std::min(block, options.changes - done);
        for (size_t k = 0; k < stacks.size(); ++k)
            time_block(*stacks[round % 2 == 0 ? k : stacks.size() - 1 - k], count);
    }
}

Samples measure_commands(client::Session& session, const Panel& panel, int count) {
    Samples samples;
    for (int i = 0; i < count; ++i) {
        bool arm = i % 2 == 0;
        auto start = Clock::now();
        session.send(client::build_frame(client::control_command,
                                         client::control_text(area_type, arm, panel.id, 1)));
        auto received = await_update(
            session,
            [&](const client::Record& r) {
                return r.type == area_type && r.number == 1 && r.arm_state == (arm ? 1 : 0);
            },
            "area 1 arm " + std::to_string(arm ? 1 : 0));
        samples.push_back(received - start);
    }
    return samples;
}

// The modes' commands in turns of a few each, the order turned every round, so that a change of
// the machine's load falls on every mode alike. A turn is an even count: it ends disarmed, as it
// began.
void time_commands(const std::vector<std::unique_ptr<Stack>>& stacks, const Options& options) {
    constexpr int turn = 10;
    for (int done = 0, round = 0; done < options.commands; done += turn, ++round) {
        const int count = std::min(turn, options.commands - done);
        for (size_t k = 0; k < stacks.size(); ++k) {
            Stack& stack = *stacks[round % 2 == 0 ? k : stacks.size() - 1 - k];
            Samples samples = measure_commands(*stack.clients[0], stack.panels[0], count);
            stack.commands.insert(stack.commands.end(), samples.begin(), samples.end());
        }
    }
}

// The process's threads' folders in /proc. Threads come and go, and the process may end while its
// folder is read: what is gone by then is left out rather than thrown (a range-for's increment
// would throw).
std::vector<fs::path> task_folders(pid_t pid) {
    std::vector<fs::path> tasks;
    std::error_code error;
    fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        tasks.push_back(it->path());
    }
    return tasks;
}

// The service's SDK hosts, children of whichever of its threads started them; none when the
// library runs inside. A thread or child that vanished on the way is left out.
std::vector<pid_t> host_pids(pid_t service) {
    std::vector<pid_t> hosts;
    for (const fs::path& task : task_folders(service)) {
        std::ifstream children(task / "children");
        for (pid_t child = 0; children >> child;) {
            std::error_code error;
            fs::path program = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            if (!error && program.filename() == "alvorin-sdk-host") hosts.push_back(child);
        }
    }
    return hosts;
}

// The process's threads' time on a processor and the times they were put on one (the first and
// third fields of each thread's schedstat): every wake-up counts once. Threads that end in between
// take theirs with them, so the difference of two readings is a floor; an idle service keeps its
// threads.
struct ThreadRuns {
    long long on_cpu_ns = 0;
    long long runs = 0;
};

ThreadRuns thread_runs(pid_t pid) {
    ThreadRuns total;
    for (const fs::path& task : task_folders(pid)) {
        std::ifstream file(task / "schedstat");
        long long on_cpu_ns = 0, waiting_ns = 0, runs = 0;
        if (!(file >> on_cpu_ns >> waiting_ns >> runs)) continue;
        total.on_cpu_ns += on_cpu_ns;
        total.runs += runs;
    }
    return total;
}

struct IdleFigures {
    double cpu_percent = 0;
    double wakeups_per_second = 0;
};

// The service's and its SDK host's (zero where it has none), over the same seconds.
struct StackIdle {
    IdleFigures service;
    IdleFigures host;
    IdleFigures both() const {
        return {service.cpu_percent + host.cpu_percent,
                service.wakeups_per_second + host.wakeups_per_second};
    }
};

IdleFigures idle_between(const ThreadRuns& before, const ThreadRuns& after, double wall) {
    return {100.0 * static_cast<double>(after.on_cpu_ns - before.on_cpu_ns) / 1e9 / wall,
            static_cast<double>(after.runs - before.runs) / wall};
}

// CPU from the threads' nanoseconds: the process's clock ticks (10 ms) are too coarse for the
// hundredths of a percent an idle service uses.
ThreadRuns hosts_runs(const std::vector<pid_t>& hosts) {
    ThreadRuns total;
    for (pid_t host : hosts) {
        const ThreadRuns runs = thread_runs(host);
        total.on_cpu_ns += runs.on_cpu_ns;
        total.runs += runs.runs;
    }
    return total;
}

StackIdle idle_figures(pid_t service, int seconds) {
    const std::vector<pid_t> hosts = host_pids(service);
    auto start = Clock::now();
    const ThreadRuns service_before = thread_runs(service);
    const ThreadRuns host_before = hosts_runs(hosts);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ThreadRuns service_after = thread_runs(service);
    const ThreadRuns host_after = hosts_runs(hosts);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {idle_between(service_before, service_after, wall),
            idle_between(host_before, host_after, wall)};
}

// The sorted samples' value at a share of them (0.5: the median), by the nearest rank.
Clock::duration at_share(const Samples& sorted, double share) {
    auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// "p50 ..., p99 ..., max ..." of the samples, which it sorts; gives the p99.
double print_percentiles(const std::string& name, Samples& samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%s: p50 %.3f ms, p99 %.3f ms, max %.3f ms", name.c_str(),
                ms(at_share(samples, 0.50)), ms(at_share(samples, 0.99)), ms(samples.back()));
    return ms(at_share(samples, 0.99));
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

Percentiles percentiles_of(Samples samples) {
    std::sort(samples.begin(), samples.end());
    return {ms(at_share(samples, 0.50)), ms(at_share(samples, 0.99))};
}

// Prints the percentiles and "; target p99 < <target> ms: met|missed"; gives met.
bool report(const std::string& name, Samples samples, double target_ms) {
    bool met = print_percentiles(name, samples) < target_ms;
    std::printf("; target p99 < %g ms: %s\n", target_ms, met ? "met" : "missed");
    return met;
}

// Resident memory of the process, in MiB; none once it has ended (a host may end between its
// listing and this reading).
std::optional<double> rss_mib(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    }
    return std::nullopt;
}

std::string state_change_title(const Options& options) {
    std::string pace = options.rate > 0 ? std::to_string(static_cast<int>(options.rate)) +
                                              " a second spread over the panels"
                                        : "back to back";
    return "state-change latency (" + std::to_string(options.changes) + " zone 1 changes, " + pace +
           ", control line to update at a server)";
}

// The idle figures of the round whose CPU in all is the median of `idle_rounds` windows, each
// printed when there are several: a virtual machine's neighbours can double one window's figure.
StackIdle median_idle(pid_t service, const Options& options) {
    std::vector<StackIdle> rounds;
    for (int round = 0; round < options.idle_rounds; ++round)
        rounds.push_back(idle_figures(service, options.idle_seconds));
    std::sort(rounds.begin(), rounds.end(), [](const StackIdle& a, const StackIdle& b) {
        return a.both().cpu_percent < b.both().cpu_percent;
    });
    if (rounds.size() > 1) {
        std::printf("idle CPU of each of %zu rounds, least to most:", rounds.size());
        for (const StackIdle& round : rounds)
            std::printf(" %.3f %% (%.1f wake-ups a second)", round.both().cpu_percent,
                        round.both().wakeups_per_second);
        std::printf("; the median is reported\n");
    }
    return rounds[rounds.size() / 2];
}

// Prints the idle CPU and the memory of the stack's service (and its host, each on its own too);
// gives met.
// The SDK hosts' resident memory: the one host's, or each host's range, mean and sum.
void print_hosts_memory(const std::vector<pid_t>& hosts) {
    std::vector<double> sizes;
    for (pid_t host : hosts) {
        if (auto size = rss_mib(host)) sizes.push_back(*size);
    }
    if (sizes.empty()) return;
    if (sizes.size() == 1) {
        std::printf("RSS of alvorin-sdk-host: %.1f MiB\n", sizes.front());
        return;
    }
    const auto [least, most] = std::minmax_element(sizes.begin(), sizes.end());
    const double total = std::accumulate(sizes.begin(), sizes.end(), 0.0);
    std::printf(
        "RSS of the %zu alvorin-sdk-host processes: %.1f to %.1f MiB each, mean %.1f MiB, "
        "%.1f MiB in all\n",
        sizes.size(), *least, *most, total / static_cast<double>(sizes.size()), total);
}

bool report_idle_and_memory(Stack& stack) {
    const Options& options = stack.options;
    const StackIdle idle = median_idle(stack.service, options);
    stack.programs.check_running(stack.service);
    const IdleFigures both = idle.both();
    bool cpu_met = both.cpu_percent < options.cpu_target;
    std::printf(
        "idle CPU of alvorin%s (%d s, %zu panels, %d servers): %.3f %% of one core, %.1f "
        "wake-ups a second; target < %g %%: %s\n",
        options.mode != "inside" ? " and its SDK hosts" : "", options.idle_seconds,
        stack.panels.size(), options.servers, both.cpu_percent, both.wakeups_per_second,
        options.cpu_target, cpu_met ? "met" : "missed");
    if (options.mode != "inside") {
        std::printf("  alvorin alone: %.3f %% of one core, %.1f wake-ups a second\n",
                    idle.service.cpu_percent, idle.service.wakeups_per_second);
        std::printf(
            "  alvorin-sdk-host alone (all of them): %.3f %% of one core, %.1f wake-ups a "
            "second\n",
            idle.host.cpu_percent, idle.host.wakeups_per_second);
    }
    const std::optional<double> service_rss = rss_mib(stack.service);
    if (!service_rss) throw Failure("alvorin has ended");
    const double rss = *service_rss;
    bool rss_met = rss < rss_target_mib;
    std::printf("RSS of alvorin: %.1f MiB; target < %g MiB: %s\n", rss, rss_target_mib,
                rss_met ? "met" : "missed");
    print_hosts_memory(host_pids(stack.service));
    return cpu_met && rss_met;
}

// Prints one mode's figures, its state changes and commands timed already; 0 when every target
// was met.
int report_stack(Stack& stack) {
    const Options& options = stack.options;
    std::printf("\n=== the panel library %s\n", options.mode == "inside" ? "inside the service"
                                                : options.mode == "isolated"
                                                    ? "in a host process per panel"
                                                    : "in its host process");
    std::printf(
        "e2e_bench: %zu emulated panels, alvorin%s, %d servers holding trees, on loopback\n",
        stack.panels.size(), options.status ? " with its status listener" : "", options.servers);
    std::printf("every tree delivered: %.0f ms after the service was started\n", stack.tree_ms);
    bool met = report(state_change_title(options), stack.changes.updates, options.state_target_ms);
    print_percentiles("  the machine's floor under it (control line to the emulator's answer)",
                      stack.changes.control_answers);
    std::printf("\n");
    met &= report("command round trip (" + std::to_string(options.commands) +
                      " area 1 arm/disarm frames to the changed area update)",
                  stack.commands, 20);
    std::fflush(stdout);
    // Measured and printed whatever the latencies gave: a missed target hides no other figure.
    const bool idle_and_memory_met = report_idle_and_memory(stack);
    return met && idle_and_memory_met ? 0 : 1;
}

// Starts a stack for each mode, side by side. Each is in `stacks` before it starts, so that a
// failure keeps every folder's logs.
void start_stacks(const Options& options, const std::vector<std::string>& modes,
                  std::vector<std::unique_ptr<Stack>>& stacks) {
    for (const std::string& mode : modes) {
        Options with_mode = options;
        with_mode.mode = mode;
        stacks.push_back(std::make_unique<Stack>(with_mode));
        launch(*stacks.back());
    }
}

// Measures the modes in one run under the same conditions, and prints each mode's figures; gives
// each mode's state-change and command percentiles, in order.
int measure_modes(const Options& options, const std::vector<std::string>& modes,
                  std::vector<Percentiles>& state_changes, std::vector<Percentiles>& commands) {
    std::vector<std::unique_ptr<Stack>> stacks;
    try {
        start_stacks(options, modes, stacks);
        time_state_changes(stacks, options);
        time_commands(stacks, options);
        int code = 0;
        for (const auto& stack : stacks) {
            state_changes.push_back(percentiles_of(stack->changes.updates));
            commands.push_back(percentiles_of(stack->commands));
            code |= report_stack(*stack);
        }
        return code;
    } catch (...) {
        for (const auto& stack : stacks) stack->programs.keep_folder();
        throw;
    }
}

// Prints the host process's percentiles over inside's; gives whether both are within the target.
bool print_ratio(const char* name, const std::vector<Percentiles>& modes, double target) {
    const double p50 = modes[1].p50 / modes[0].p50;
    const double p99 = modes[1].p99 / modes[0].p99;
    const bool met = p50 <= target && p99 <= target;
    std::printf("%s, host process over inside: p50 %.2fx, p99 %.2fx; target within %.2fx: %s\n",
                name, p50, p99, target, met ? "met" : "missed");
    return met;
}

int run(const Options& options) {
    for (const char* file : {"alvorin", "alvorin-sdk-host", "panel-emulator", "libParadoxAPI.so"}) {
        if (!fs::exists(options.bin_dir / file)) {
            throw Failure(file + std::string(" is not built in ") + options.bin_dir.string());
        }
    }
    std::vector<Percentiles> state_changes, commands;
    if (options.sdk_process != "both")
        return measure_modes(options, {options.sdk_process}, state_changes, commands);
    int code = measure_modes(options, {"inside", "separate"}, state_changes, commands);
    std::printf("\n");
    const bool met = print_ratio("state-change latency", state_changes, 1.15) &
                     print_ratio("command round trip", commands, 1.25);
    return code | (met ? 0 : 1);
}
}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.bin_dir = fs::read_symlink("/proc/self/exe").parent_path();
    CLI::App app{
        "Starts panel emulators, the service and servers on loopback and prints the "
        "end-to-end figures"};
    // The last of a repeated option wins, so bench/scale/run.sh's settings can be overridden.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--bin-dir", options.bin_dir,
                   "Folder with alvorin, panel-emulator and libParadoxAPI.so")
        ->capture_default_str()
        ->check(CLI::ExistingDirectory);
    app.add_option("--panels", options.panels, "Emulated panels, one emulator process each")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    app.add_option("--servers", options.servers, "Servers holding trees, spread over the panels")
        ->capture_default_str()
        ->check(CLI::Range(1, 2560));
    app.add_option("--rate", options.rate,
                   "State changes a second over the panels; 0: back to back")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 100000.0));
    app.add_option("--state-target-ms", options.state_target_ms, "Target of the state-change p99")
        ->capture_default_str();
    app.add_option("--cpu-target", options.cpu_target, "Target of the idle CPU, in % of a core")
        ->capture_default_str();
    app.add_option("--changes", options.changes,
                   "Zone changes to time (with both: " + std::to_string(compared_changes) +
                       " unless given)")
        ->capture_default_str()
        ->check(CLI::Range(2, 1000000));
    app.add_option("--commands", options.commands, "Arm/disarm commands to time")
        ->capture_default_str()
        ->check(CLI::Range(2, 1000000));
    app.add_option("--idle-rounds", options.idle_rounds,
                   "Idle windows measured one after another; the median is reported")
        ->capture_default_str()
        ->check(CLI::Range(1, 99));
    app.add_option("--idle-seconds", options.idle_seconds, "Seconds of idle CPU measurement")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    app.add_option("--sdk-process", options.sdk_process,
                   "Where the panel library runs: inside, separate (its host process), isolated "
                   "(a host process per panel), or both (inside and separate) side by side, "
                   "compared")
        ->capture_default_str()
        ->check(CLI::IsMember({"inside", "separate", "isolated", "both"}));
    app.add_option("--block-changes", options.block_changes,
                   "With both: state changes timed on one mode before the other's turn")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    app.add_flag(
        "--status", options.status,
        "Switch the service's status listener on (status_port), as a monitored site has it");
    CLI11_PARSE(app, argc, argv);
    if (options.sdk_process == "both" && app.count("--changes") == 0)
        options.changes = compared_changes;
    if (options.servers < options.panels) {
        std::fprintf(stderr, "e2e_bench: every panel needs a server (--servers >= --panels)\n");
        return 2;
    }
    options.bin_dir = fs::absolute(options.bin_dir);
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "e2e_bench: %s\n", error.what());
        return 2;
    }
}
