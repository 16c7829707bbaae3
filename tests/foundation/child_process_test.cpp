// Tests of the child processes that the service starts (its SDK host): the signals a child starts
// with, and ending and waiting for it within the limit given, with or without a pidfd.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "paradox/platform/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<platform::ChildProcess> start_channel_child() {
    std::string error;
    std::unique_ptr<platform::ChildProcess> child = platform::start_child(CHANNEL_CHILD, error);
    EXPECT_NE(child, nullptr) << error;
    return child;
}

// What the child sent: its status lines "SigBlk:\t…" and "SigIgn:\t…", or less if it ended first.
std::string signal_lines(platform::ChildProcess& child) {
    std::string text;
    uint8_t buffer[256];
    while (std::count(text.begin(), text.end(), '\n') < 2) {
        const std::size_t count = child.read(buffer, sizeof buffer);
        if (count == 0) break;
        text.append(reinterpret_cast<const char*>(buffer), count);
    }
    return text;
}

// The signal mask and the ignored signals of this thread, put back when the test ends.
class SignalState {
  public:
    SignalState() {
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
        sigaction(SIGUSR1, nullptr, &usr1_);
    }
    ~SignalState() {
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        sigaction(SIGUSR1, &usr1_, nullptr);
    }

  private:
    sigset_t mask_;
    struct sigaction usr1_ {};
};

// A process that the child leaves behind holding the child's end of the channel does not hide
// the child's end: the read ends with the child, what it wrote still read first.
TEST(ChildProcessTest, TheChannelEndsWithTheChildWhoeverElseHoldsItsEnd) {
    ::setenv("CHANNEL_CHILD_LEAVES_HOLDER", "1", 1);
    std::unique_ptr<platform::ChildProcess> child = start_channel_child();
    ::unsetenv("CHANNEL_CHILD_LEAVES_HOLDER");
    ASSERT_NE(child, nullptr);
    EXPECT_NE(signal_lines(*child).find("SigIgn:"), std::string::npos);
    const auto started = Clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(child->read(&byte, 1), 0u);
    EXPECT_LT(Clock::now() - started, 4s);  // the holder keeps its copy for 5 s
    EXPECT_EQ(child->wait(5s), "exit code 0");
}

TEST(ChildProcessTest, ChildStartsWithNoSignalBlockedOrIgnored) {
    // As the service runs: the stop signals blocked for sigwait, and a signal ignored.
    SignalState restored;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&stop_signals, number);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr), 0);
    ASSERT_NE(signal(SIGUSR1, SIG_IGN), SIG_ERR);

    std::unique_ptr<platform::ChildProcess> child = start_channel_child();
    ASSERT_NE(child, nullptr);
    std::istringstream lines(signal_lines(*child));
    std::string blocked_tag, blocked, ignored_tag, ignored;
    lines >> blocked_tag >> blocked >> ignored_tag >> ignored;
    EXPECT_EQ(blocked_tag + blocked, "SigBlk:0000000000000000");
    ASSERT_EQ(ignored_tag, "SigIgn:");
    // The C library's spawn leaves its own two internal signals (32 and 33) ignored, which its
    // threads' code sets again when it needs them; the signals 1 to 31 are what a program sees.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7FFFFFFFull, 0u) << "SigIgn " << ignored;
    child->close_channel();
    EXPECT_EQ(child->wait(10s), "exit code 0");
}

// A child that runs until its channel ends: the wait keeps its limit, then gives how it ended.
// Reports a failed expectation by the process's exit code, for the case run in a process of its
// own: 0 all held.
int wait_keeps_its_limit() {
    std::unique_ptr<platform::ChildProcess> child = start_channel_child();
    if (child == nullptr || signal_lines(*child).empty()) return 10;
    const auto started = Clock::now();
    if (child->wait(300ms).has_value()) return 11;
    const auto waited = Clock::now() - started;
    if (waited < 250ms || waited > 5s) return 12;
    child->close_channel();
    if (child->wait(10s) != std::optional<std::string>("exit code 0")) return 13;
    return 0;
}

TEST(ChildProcessTest, WaitKeepsItsLimit) {
    EXPECT_EQ(wait_keeps_its_limit(), 0);
}

// Makes pidfd_open fail in this process and its children, as a kernel before 5.3 or a system-call
// filter without it does; false where this cannot be done.
bool refuse_pidfd_open() {
#if defined(__x86_64__)
    constexpr uint32_t native = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t native = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
           ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0;
}

// The same wait where there is no pidfd, in a process of its own (the filter cannot be taken
// back); that process is ended should the wait block past the test's bound.
TEST(ChildProcessTest, WaitKeepsItsLimitWithoutAPidfd) {
    constexpr int no_filter = 77;
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) ::_exit(refuse_pidfd_open() ? wait_keeps_its_limit() : no_filter);
    int status = 0;
    pid_t done = 0;
    for (auto until = Clock::now() + 20s; done == 0 && Clock::now() < until;
         std::this_thread::sleep_for(10ms))
        done = ::waitpid(tester, &status, WNOHANG);
    if (done == 0) {
        ::kill(tester, SIGKILL);
        ::waitpid(tester, &status, 0);
        FAIL() << "the wait without a pidfd did not end within 20 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == no_filter) GTEST_SKIP() << "no system-call filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see wait_keeps_its_limit for the code";
}

// The stop ends the child on one thread while the watcher waits for it on another.
TEST(ChildProcessTest, KillFromAnotherThreadEndsTheWait) {
    std::unique_ptr<platform::ChildProcess> child = start_channel_child();
    ASSERT_NE(child, nullptr);
    ASSERT_FALSE(signal_lines(*child).empty());
    std::optional<std::string> ended;
    std::thread watcher([&] { ended = child->wait(20s); });
    std::this_thread::sleep_for(50ms);
    child->kill();
    watcher.join();
    EXPECT_EQ(ended, "signal 9 (Killed)");
    // Once ended, a kill signals nothing and the wait gives the same answer at once.
    child->kill();
    EXPECT_EQ(child->wait(0ms), "signal 9 (Killed)");
}

}  // namespace
