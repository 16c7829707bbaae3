// A child joined by a socketpair: the child's end becomes its descriptor 3 and every other
// descriptor is closed in it; the child asks the kernel to end it with its parent.
#include "paradox/platform/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

namespace {

constexpr int child_channel_fd = 3;

// Waits for input alone, or for the end of the process that `pidfd` names (-1: none). A thread
// blocked in recv on a socketpair is also woken each time the peer takes bytes that this end wrote
// (the socket's one wait queue carries the room to write too), so a reader would wake on every
// message its own side sends; poll is woken only for what it asks. The process's end shuts the
// channel for reading: another process that the child started may hold the child's end of it, and
// must not hide the child's end. What the child wrote before it ended is still read.
void await_input(int fd, int pidfd) {
    pollfd ready[] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    while (::poll(ready, pidfd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0 && (ready[1].revents & POLLIN) != 0) ::shutdown(fd, SHUT_RD);
}

std::size_t read_some(int fd, uint8_t* data, std::size_t size, int pidfd = -1) {
    for (;;) {
        await_input(fd, pidfd);
        ssize_t count = ::recv(fd, data, size, 0);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return 0;
    }
}

bool write_all(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t count = ::send(fd, data, size, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// The same by a deadline: the socket stays blocking for the reader, so each send is asked not to
// wait, and the wait for room is a poll bounded by what is left of the time.
bool write_all_by(int fd, const uint8_t* data, std::size_t size,
                  std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        ssize_t count = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, static_cast<int>(left.count() + 1)) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (count <= 0) return false;
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        return "signal " + std::to_string(number) + " (" + ::strsignal(number) + ")";
    }
    return "status " + std::to_string(status);
}

// The channel read by an event loop, on a descriptor of its own, and the child's end watched there
// through a copy of its pidfd (not open when there is none).
struct LoopRead {
    boost::asio::posix::stream_descriptor stream;
    boost::asio::posix::stream_descriptor process_end;
    std::array<uint8_t, 65536> buffer;
    std::function<bool(const uint8_t*, std::size_t)> take;
    std::function<void()> ended;
};

void read_next(const std::shared_ptr<LoopRead>& reader) {
    reader->stream.async_read_some(
        boost::asio::buffer(reader->buffer),
        [reader](const boost::system::error_code& error, std::size_t count) {
            if (!error && count > 0 && reader->take(reader->buffer.data(), count))
                return read_next(reader);
            boost::system::error_code ignored;
            reader->process_end.close(ignored);
            reader->ended();
        });
}

// Once the child has ended, the channel is shut for reading, as await_input does on a thread.
void watch_end(const std::shared_ptr<LoopRead>& reader) {
    if (!reader->process_end.is_open()) return;
    reader->process_end.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                   [reader](const boost::system::error_code& error) {
                                       if (error) return;
                                       ::shutdown(reader->stream.native_handle(), SHUT_RD);
                                   });
}

// How long a wait without a pidfd sleeps between looks at the child: short at first, since a
// child that was just killed ends within milliseconds, then longer, so a long wait costs little.
constexpr auto first_look = std::chrono::milliseconds(1);
constexpr auto longest_look = std::chrono::milliseconds(50);

// Sleeps on the pidfd until the child ends or the limit passes; a signal does not cut it short.
void await_end(int pidfd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{pidfd, POLLIN, 0};
        const int timeout = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 3600 * 1000));
        if (::poll(&ready, 1, timeout) >= 0 || errno != EINTR) return;
    }
}

class PosixChild final : public ChildProcess {
  public:
    PosixChild(pid_t pid, int channel) : pid_(pid), channel_(channel) {
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    ~PosixChild() override {
        kill();
        wait(std::chrono::seconds(5));
        if (pidfd_ >= 0) ::close(pidfd_);
        ::close(channel_);
    }
    std::size_t read(uint8_t* data, std::size_t size) override {
        return read_some(channel_, data, size, pidfd_);
    }
    bool read_on(boost::asio::io_context& io, std::function<bool(const uint8_t*, std::size_t)> take,
                 std::function<void()> ended) override {
        const int copy = ::fcntl(channel_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        auto reader =
            std::make_shared<LoopRead>(LoopRead{boost::asio::posix::stream_descriptor(io, copy),
                                                boost::asio::posix::stream_descriptor(io),
                                                {},
                                                std::move(take),
                                                std::move(ended)});
        const int end_copy = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
        if (end_copy >= 0) reader->process_end.assign(end_copy);
        boost::asio::post(io, [reader] {
            watch_end(reader);
            read_next(reader);
        });
        return true;
    }
    bool write(const uint8_t* data, std::size_t size,
               std::chrono::steady_clock::time_point deadline) override {
        return write_all_by(channel_, data, size, deadline);
    }
    void close_channel() override { ::shutdown(channel_, SHUT_RDWR); }
    // Under the lock that reaping takes, so the signal never reaches a reaped child's pid, which
    // the system may have given to another process. The pidfd names this child whatever happens
    // to its pid (also when something else reaped it).
    void kill() override {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        if (pidfd_ >= 0 &&
            (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH))
            return;
        // Not reaped yet (the lock keeps it so), so the pid is still this child's.
        ::kill(pid_, SIGKILL);
    }
    std::optional<std::string> wait(std::chrono::milliseconds limit) override {
        if (std::optional<std::string> ended = reap()) return ended;
        if (pidfd_ >= 0) {
            await_end(pidfd_, limit);
            return reap();
        }
        return look_until(std::chrono::steady_clock::now() + limit);
    }

  private:
    // Without a pidfd (a kernel before 5.3, or a filter that refuses the call): looks at the
    // child with growing sleeps until it has ended or the time has come.
    std::optional<std::string> look_until(std::chrono::steady_clock::time_point until) {
        for (auto sleep = first_look;; sleep = std::min(sleep * 2, longest_look)) {
            if (std::optional<std::string> ended = reap()) return ended;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return std::nullopt;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(sleep, until - now));
        }
    }
    // How the child ended, once it has; never blocks.
    std::optional<std::string> reap() {
        std::lock_guard lock(mutex_);
        if (ended_) return ended_;
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended_ = how_it_ended(status);
        } else if (done < 0 && errno == ECHILD) {
            // Reaped elsewhere (SIGCHLD ignored by the process, say): it has ended all the same.
            ended_ = "unknown status (reaped elsewhere)";
        }
        return ended_;
    }

    const pid_t pid_;
    const int channel_;
    int pidfd_ = -1;
    // Taken by kill and by reaping, which run on different threads (the stop and the watcher).
    std::mutex mutex_;
    std::optional<std::string> ended_;
};

class PosixParentChannel final : public ParentChannel {
  public:
    std::size_t read(uint8_t* data, std::size_t size) override {
        return read_some(child_channel_fd, data, size);
    }
    bool write(const uint8_t* data, std::size_t size) override {
        return write_all(child_channel_fd, data, size);
    }
};

// The child starts with no signal blocked and every signal's action at its default. Without
// this it would inherit the service's mask, which blocks the stop signals for sigwait, and any
// signal the service ignores: a host that SIGTERM cannot end.
void set_signals_to_defaults(posix_spawnattr_t& attributes) {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t every;
    sigfillset(&every);
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &every);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The child's process id, or 0 with the reason in `error`.
pid_t spawn(const std::filesystem::path& program, int child_end, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end, child_channel_fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, child_channel_fd + 1);
    const std::string path = program.string();
    const std::string parent = std::to_string(::getpid());
    std::vector<char*> arguments = {
        const_cast<char*>(path.c_str()), const_cast<char*>("--channel"),    const_cast<char*>("3"),
        const_cast<char*>("--parent"),   const_cast<char*>(parent.c_str()), nullptr};
    posix_spawnattr_t attributes;
    set_signals_to_defaults(attributes);
    pid_t pid = 0;
    const int failed =
        ::posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        error = std::strerror(failed);
        return 0;
    }
    return pid;
}

}  // namespace

bool child_processes_supported() {
    return true;
}

std::unique_ptr<ChildProcess> start_child(const std::filesystem::path& program,
                                          std::string& error) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // dup2 onto its own number would keep the close-on-exec flag: move it elsewhere first.
    if (ends[1] == child_channel_fd) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, child_channel_fd + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    const pid_t pid = spawn(program, ends[1], error);
    ::close(ends[1]);
    if (pid == 0) {
        ::close(ends[0]);
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, ends[0]);
}

std::unique_ptr<ParentChannel> open_parent_channel(int argc, char* argv[]) {
    if (argc != 5 || std::string(argv[1]) != "--channel" || std::string(argv[2]) != "3" ||
        std::string(argv[3]) != "--parent")
        return nullptr;
    // Ended with the parent; a parent gone before this call is caught by the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // No program that this one starts (the library may start helpers) holds the channel: its end
    // must be this process's end.
    ::fcntl(child_channel_fd, F_SETFD, FD_CLOEXEC);
    if (std::to_string(::getppid()) != argv[4]) return nullptr;
    struct stat channel {};
    if (::fstat(child_channel_fd, &channel) != 0 || !S_ISSOCK(channel.st_mode)) return nullptr;
    return std::make_unique<PosixParentChannel>();
}

}  // namespace platform
