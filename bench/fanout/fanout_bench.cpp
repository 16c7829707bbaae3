// Fan-out benchmark of the server link: servers logged in for one panel and holding its tree
// receive state updates broadcast from a non-I/O thread, as the monitoring callback sends them.
// Prints frames per second delivered, latency from the broadcast call to receipt (p50, p99), and
// memory per idle logged-in connection. Readers run in this process on their own thread; the
// idle connections come from a child process, so that each side fits its descriptor limit.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ports.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/server/broadcast.hpp"
#include "paradox/server/listener.hpp"
#include "tools/client/protocol.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t panel_id = 1;
constexpr std::size_t update_frame_size = 7 + 54;
constexpr int idle_connections = 10000;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Connects, logs in for the panel and, when asked, takes the tree; blocking.
void log_in(tcp::socket& socket, uint16_t port, bool take_tree) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
    asio::write(socket, asio::buffer(client::build_login(panel_id, "admin", "1234")));
    std::vector<uint8_t> answer(9);
    asio::read(socket, asio::buffer(answer));
    if (!take_tree) return;
    asio::write(socket, asio::buffer(client::build_frame(client::tree_request, "")));
    std::vector<uint8_t> tree(update_frame_size);
    asio::read(socket, asio::buffer(tree));
}

// One reading server: counts update frames and measures how long each took to arrive.
struct Reader {
    explicit Reader(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
    std::vector<uint8_t> carry;
};

struct Run {
    int servers = 0;
    int updates = 0;
    double rate = 0;  // updates per second; 0 means as fast as the readers keep up
};

class FanOut {
  public:
    FanOut(const Run& run, uint16_t port) : run_(run), sent_at_(run.updates) {
        latencies_ns_.reserve(static_cast<std::size_t>(run.updates) * run.servers);
        for (int i = 0; i < run.servers; ++i) {
            readers_.push_back(std::make_unique<Reader>(io_));
            log_in(readers_.back()->socket, port, true);
        }
    }

    void measure() {
        for (auto& reader : readers_) read(*reader);
        std::thread reading([this] { io_.run(); });
        int64_t start = now_ns();
        broadcast();
        reading.join();
        int64_t end = last_receipt_;
        print(end - start);
    }

  private:
    void broadcast() {
        paradox::PanelObject object;
        object.type = paradox::Area;
        object.label = "bench";
        const int64_t window = 4096LL * run_.servers;
        auto start = Clock::now();
        for (int i = 0; i < run_.updates; ++i) {
            if (run_.rate > 0) {
                std::this_thread::sleep_until(start +
                                              std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(i / run_.rate)));
            }
            // Stays well inside each connection's output bound, as a real panel's pace does.
            while (int64_t{i} * run_.servers - received_.load(std::memory_order_relaxed) > window) {
                std::this_thread::yield();
            }
            object.number = i;
            sent_at_[i] = now_ns();
            paradox::send_update(object, panel_id);
        }
    }

    void read(Reader& reader) {
        reader.socket.async_read_some(
            asio::buffer(reader.buffer),
            [this, &reader](const boost::system::error_code& ec, std::size_t count) {
                if (ec) return;
                if (consume(reader, count)) read(reader);
            });
    }

    // False once this reader has every update.
    bool consume(Reader& reader, std::size_t count) {
        int64_t now = now_ns();
        reader.carry.insert(reader.carry.end(), reader.buffer.begin(),
                            reader.buffer.begin() + static_cast<std::ptrdiff_t>(count));
        std::size_t whole = reader.carry.size() / update_frame_size;
        int32_t number = -1;
        for (std::size_t i = 0; i < whole; ++i) {
            const uint8_t* frame = reader.carry.data() + i * update_frame_size;
            std::memcpy(&number, frame + 7 + 16, 4);
            latencies_ns_.push_back(static_cast<uint32_t>(now - sent_at_[number]));
        }
        reader.carry.erase(
            reader.carry.begin(),
            reader.carry.begin() + static_cast<std::ptrdiff_t>(whole * update_frame_size));
        received_.fetch_add(static_cast<int64_t>(whole), std::memory_order_relaxed);
        last_receipt_ = now;
        return number + 1 < run_.updates;
    }

    void print(int64_t elapsed_ns) {
        std::sort(latencies_ns_.begin(), latencies_ns_.end());
        auto percentile = [&](double p) {
            return latencies_ns_[static_cast<std::size_t>(p * (latencies_ns_.size() - 1))] / 1000.0;
        };
        double frames = static_cast<double>(received_.load());
        std::printf(
            "%3d servers %7d updates%s: %9.0f frames/s delivered, latency p50 %7.1f us, "
            "p99 %7.1f us\n",
            run_.servers, run_.updates,
            run_.rate > 0 ? (" at " + std::to_string(int(run_.rate)) + "/s").c_str() : " flat out",
            frames * 1e9 / static_cast<double>(elapsed_ns), percentile(0.5), percentile(0.99));
    }

    Run run_;
    asio::io_context io_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::vector<int64_t> sent_at_;
    std::vector<uint32_t> latencies_ns_;
    std::atomic<int64_t> received_{0};
    int64_t last_receipt_ = 0;
};

// The child: opens the idle connections when told, reports, and holds them until told to end.
[[noreturn]] void idle_servers(int go_fd, int done_fd, uint16_t port) {
    raise_descriptor_limit();
    char byte = 0;
    if (read(go_fd, &byte, 1) != 1) _exit(1);
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    sockets.reserve(idle_connections);
    for (int i = 0; i < idle_connections; ++i) {
        log_in(sockets.emplace_back(io), port, false);
    }
    if (write(done_fd, &byte, 1) != 1) _exit(1);
    read(go_fd, &byte, 1);  // the parent closes its end when it has measured
    _exit(0);
}

void measure_idle_memory(int go_fd, int done_fd) {
    long before = resident_kib();
    char byte = 1;
    if (write(go_fd, &byte, 1) != 1 || read(done_fd, &byte, 1) != 1) {
        std::printf("idle connections: the child failed\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last accepts settle
    long after = resident_kib();
    std::printf("%d idle logged-in connections: RSS +%ld KiB, %.2f KiB per connection\n",
                idle_connections, after - before,
                static_cast<double>(after - before) / idle_connections);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    raise_descriptor_limit();
    // The listener binds later, and the servers below open many outgoing connections.
    paradox::local_port = bench::port_below_ephemeral_range();
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        close(done[0]);
        idle_servers(go[0], done[1], paradox::local_port);
    }
    close(go[0]);
    close(done[1]);

    paradox::ConnectionSettings entry;
    entry.panel_id = panel_id;
    entry.login = "admin";
    entry.password = "1234";
    paradox::append_panel_entry(std::move(entry));
    paradox::PanelObject hall;
    hall.type = paradox::Area;
    hall.number = 1;
    hall.label = "Hall 1";
    paradox::append_object(panel_id, hall);
    paradox::start_listener();

    measure_idle_memory(go[1], done[0]);
    close(go[1]);
    waitpid(child, nullptr, 0);

    for (Run run :
         {Run{1, 200000, 0}, Run{10, 100000, 0}, Run{100, 20000, 0}, Run{10, 50000, 10000}}) {
        FanOut(run, paradox::local_port).measure();
    }
    paradox::stop_listener();
}
