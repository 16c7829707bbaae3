// A child joined by a named pipe that only the two of them hold: the pipe has a random name, one
// instance, refuses remote clients and grants access to this process's own account only; the
// service opens the client end itself and hands it down as the one handle the child inherits.
// The child runs in a job object that ends it when the service's handle to the job closes, so it
// never outlives the service, and a crash in it ends it at once with the exception's code (no
// error dialog waits for a user who is not there).
#include "paradox/platform/child_process.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Ends a handle whatever path leaves the scope.
struct OwnedHandle {
    HANDLE handle = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE owned) : handle(owned == INVALID_HANDLE_VALUE ? nullptr : owned) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle != nullptr) CloseHandle(handle);
    }
    void reset(HANDLE owned) {
        if (handle != nullptr) CloseHandle(handle);
        handle = owned == INVALID_HANDLE_VALUE ? nullptr : owned;
    }
    HANDLE release() { return std::exchange(handle, nullptr); }
};

std::string error_text(DWORD code) {
    return "Windows error code " + std::to_string(code);
}

// The milliseconds left until a deadline, for a wait; INFINITE for none.
DWORD wait_limit(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// Overlapped reads and writes on one end of the pipe: a synchronous pipe handle would make a
// write wait for the read that another thread has under way. Each direction has its own event;
// `ended` makes a blocked call give up.
class PipeEnd {
  public:
    explicit PipeEnd(HANDLE pipe)
        : pipe_(pipe),
          read_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~PipeEnd() { CloseHandle(pipe_); }

    std::size_t read(uint8_t* data, std::size_t size) {
        std::lock_guard lock(read_mutex_);
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
        return transfer(read_event_.handle, [&](OVERLAPPED* pending) {
            return ReadFile(pipe_, data, wanted, nullptr, pending);
        });
    }
    // Without a deadline: the host's own writes, which its service always reads.
    bool write(const uint8_t* data, std::size_t size) {
        return write(data, size, std::chrono::steady_clock::time_point::max());
    }
    bool write(const uint8_t* data, std::size_t size,
               std::chrono::steady_clock::time_point deadline) {
        std::lock_guard lock(write_mutex_);
        return write_locked(data, size, deadline);
    }
    // A fault's last word: another thread may be writing, or the thread that faulted may hold the
    // lock itself, so the lock is only tried, until the bound; the write is bounded too. Bytes
    // written without the lock could split another writer's message.
    bool write_in_fault(const uint8_t* data, std::size_t size) noexcept {
        const auto deadline = std::chrono::steady_clock::now() + fault_write_bound;
        std::unique_lock lock(write_mutex_, std::defer_lock);
        while (!lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Sleep(1);
        }
        return write_locked(data, size, deadline);
    }
    void end() { SetEvent(ended_.handle); }
    // Reads end too once this handle is signalled (the child's process): a process that the child
    // started may hold the child's end of the pipe, and must not hide the child's end.
    void also_end_reads_with(HANDLE process) { process_ = process; }

  private:
    // How long a fault's last word may wait for the lock and the pipe together.
    static constexpr std::chrono::milliseconds fault_write_bound{500};

    // Under write_mutex_.
    bool write_locked(const uint8_t* data, std::size_t size,
                      std::chrono::steady_clock::time_point deadline) {
        while (size > 0) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
            const std::size_t written = transfer(
                write_event_.handle,
                [&](OVERLAPPED* pending) {
                    return WriteFile(pipe_, data, chunk, nullptr, pending);
                },
                deadline);
            if (written == 0) return false;
            data += written;
            size -= written;
        }
        return true;
    }

    // Starts one overlapped call and waits for it or for the end; the bytes moved, 0 when the pipe
    // has ended.
    // A deadline that passes cancels the call as the end does.
    template <typename Start>
    std::size_t transfer(HANDLE event, Start start,
                         std::chrono::steady_clock::time_point deadline =
                             std::chrono::steady_clock::time_point::max()) {
        if (WaitForSingleObject(ended_.handle, 0) == WAIT_OBJECT_0) return 0;
        OVERLAPPED pending{};
        pending.hEvent = event;
        ResetEvent(event);
        if (!start(&pending) && GetLastError() != ERROR_IO_PENDING) return 0;
        const HANDLE waits[] = {event, ended_.handle, process_};
        const DWORD count = process_ != nullptr && event == read_event_.handle ? 3 : 2;
        const DWORD woken = WaitForMultipleObjects(count, waits, FALSE, wait_limit(deadline));
        // The child ended: what it wrote before is read still, without waiting for more.
        if (woken == WAIT_OBJECT_0 + 2 && WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_, &pending);
        } else if (woken != WAIT_OBJECT_0 && woken != WAIT_OBJECT_0 + 2) {
            CancelIoEx(pipe_, &pending);
        }
        DWORD moved = 0;
        if (!GetOverlappedResult(pipe_, &pending, &moved, TRUE)) return 0;
        return moved;
    }

    HANDLE pipe_;
    HANDLE process_ = nullptr;
    OwnedHandle read_event_;
    OwnedHandle write_event_;
    OwnedHandle ended_;
    std::mutex read_mutex_;
    std::mutex write_mutex_;
};

// "exception 0xC0000005" for a status of the error class (what an unhandled exception ends a
// process with), "exit code N" for anything else.
std::string how_it_ended(DWORD code) {
    if (code >= 0xC0000000u) {
        char text[32];
        std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
        return text;
    }
    return "exit code " + std::to_string(code);
}

class WindowsChild final : public ChildProcess {
  public:
    WindowsChild(HANDLE pipe, HANDLE process, HANDLE job)
        : job_(job), channel_(pipe), pipe_(pipe), process_(process) {
        channel_.also_end_reads_with(process);
    }
    ~WindowsChild() override {
        kill();
        wait(std::chrono::seconds(5));
    }
    std::size_t read(uint8_t* data, std::size_t size) override { return channel_.read(data, size); }
    // The pipe's overlapped writes signal an event of their own; an I/O completion port that the
    // pipe were tied to would get their completions too. A thread reads it.
    bool read_on(boost::asio::io_context&, std::function<bool(const uint8_t*, std::size_t)>,
                 std::function<void()>) override {
        return false;
    }
    bool write(const uint8_t* data, std::size_t size,
               std::chrono::steady_clock::time_point deadline) override {
        return channel_.write(data, size, deadline);
    }
    void close_channel() override {
        channel_.end();
        // The child's reads and writes fail from here on.
        DisconnectNamedPipe(pipe_);
    }
    void kill() override {
        std::lock_guard lock(mutex_);
        if (!ended_) TerminateProcess(process_.handle, 1);
    }
    std::optional<std::string> wait(std::chrono::milliseconds limit) override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return ended_;
        }
        // Below INFINITE, which would make a very long limit no limit at all.
        const auto wait_ms =
            std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
        if (WaitForSingleObject(process_.handle, static_cast<DWORD>(wait_ms)) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_.handle, &code);
        std::lock_guard lock(mutex_);
        if (!ended_) ended_ = how_it_ended(code);
        return ended_;
    }

  private:
    // Declared first, so closed last (members end in reverse order): with it, the job ends the
    // child if nothing else has, after the channel and the process handle are gone.
    OwnedHandle job_;
    PipeEnd channel_;
    HANDLE pipe_;
    OwnedHandle process_;
    // Taken by kill and wait, which run on different threads (the stop and the watcher).
    std::mutex mutex_;
    std::optional<std::string> ended_;
};

class WindowsParentChannel final : public ParentChannel {
  public:
    explicit WindowsParentChannel(HANDLE pipe) : channel_(pipe) {}
    std::size_t read(uint8_t* data, std::size_t size) override { return channel_.read(data, size); }
    bool write(const uint8_t* data, std::size_t size) override {
        return channel_.write(data, size);
    }
    bool write_in_fault(const uint8_t* data, std::size_t size) noexcept override {
        return channel_.write_in_fault(data, size);
    }

  private:
    PipeEnd channel_;
};

// 128 random bits, so that nobody can guess the name and open it first; empty, with the status
// in `failure`, when the system gives no random bits (a fixed name could be taken first by anyone).
std::wstring random_pipe_name(NTSTATUS& failure) {
    uint8_t bytes[16] = {};
    failure = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(failure)) return {};
    std::wstring name = L"\\\\.\\pipe\\alvorin-sdk-";
    for (uint8_t byte : bytes) {
        wchar_t pair[3];
        std::swprintf(pair, 3, L"%02x", byte);
        name += pair;
    }
    return name;
}

// An access list that grants everything to this process's own account and nothing to anyone else.
bool own_account_only(PSECURITY_DESCRIPTOR& descriptor) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    OwnedHandle owned_token(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return false;
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
        return false;
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr) != FALSE;
}

// The pipe's two ends: the service's, and the child's, which may be inherited.
bool make_pipe(OwnedHandle& server, OwnedHandle& client, std::string& error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!own_account_only(descriptor)) {
        error = "no access list for the channel: " + error_text(GetLastError());
        return false;
    }
    NTSTATUS random_failure = 0;
    const std::wstring name = random_pipe_name(random_failure);
    if (name.empty()) {
        LocalFree(descriptor);
        char status[16];
        std::snprintf(status, sizeof status, "0x%08lX", static_cast<unsigned long>(random_failure));
        error = std::string("no random name for the channel: BCryptGenRandom failed with status ") +
                status;
        return false;
    }
    SECURITY_ATTRIBUTES own{sizeof own, descriptor, FALSE};
    server.reset(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
        65536, 0, &own));
    const DWORD server_error = GetLastError();
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    if (server.handle != nullptr)
        client.reset(CreateFileW(
            name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    const DWORD client_error = GetLastError();
    LocalFree(descriptor);
    if (server.handle == nullptr || client.handle == nullptr) {
        error = "no channel: " + error_text(server.handle == nullptr ? server_error : client_error);
        return false;
    }
    return true;
}

// A job that ends its processes when its last handle closes, and lets a crash end them at once.
HANDLE make_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Creates the child suspended, with `inherited` as the only handle it inherits.
bool create_suspended(const std::filesystem::path& program, HANDLE inherited,
                      PROCESS_INFORMATION& created, std::string& error) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<uint8_t> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        error = error_text(GetLastError());
        return false;
    }
    HANDLE handles[] = {inherited};
    // Without the list, inheriting handles would hand the child every inheritable one.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   sizeof handles, nullptr, nullptr)) {
        error = "no list of inherited handles: " + error_text(GetLastError());
        DeleteProcThreadAttributeList(attributes);
        return false;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    std::wstring command = L"\"" + program.wstring() + L"\" --channel " +
                           std::to_wstring(reinterpret_cast<uintptr_t>(inherited)) + L" --parent " +
                           std::to_wstring(GetCurrentProcessId());
    const BOOL made =
        CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup.StartupInfo, &created);
    const DWORD made_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!made) error = error_text(made_error);
    return made != FALSE;
}

// The id of the process that started this one, or 0.
DWORD parent_process_id() {
    OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.handle == nullptr) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.handle, &entry); more;
         more = Process32NextW(snapshot.handle, &entry)) {
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    }
    return 0;
}

// A handle number from the command line that is the client end of a pipe.
HANDLE inherited_pipe(const std::string& number) {
    uintptr_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return nullptr;
    HANDLE pipe = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (GetFileType(pipe) != FILE_TYPE_PIPE ||
        !GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr) || (flags & PIPE_SERVER_END))
        return nullptr;
    return pipe;
}

}  // namespace

bool child_processes_supported() {
    return true;
}

std::unique_ptr<ChildProcess> start_child(const std::filesystem::path& program,
                                          std::string& error) {
    OwnedHandle server;
    OwnedHandle client;
    if (!make_pipe(server, client, error)) return nullptr;
    OwnedHandle job(make_job());
    if (job.handle == nullptr) {
        error = "no job object: " + error_text(GetLastError());
        return nullptr;
    }
    PROCESS_INFORMATION created{};
    if (!create_suspended(program, client.handle, created, error)) return nullptr;
    OwnedHandle process(created.hProcess);
    OwnedHandle thread(created.hThread);
    if (!AssignProcessToJobObject(job.handle, process.handle)) {
        error = "no job object: " + error_text(GetLastError());
        TerminateProcess(process.handle, 1);
        return nullptr;
    }
    ResumeThread(thread.handle);
    return std::make_unique<WindowsChild>(server.release(), process.release(), job.release());
}

std::unique_ptr<ParentChannel> open_parent_channel(int argc, char* argv[]) {
    if (argc != 5 || std::string(argv[1]) != "--channel" || std::string(argv[3]) != "--parent")
        return nullptr;
    if (std::to_string(parent_process_id()) != argv[4]) return nullptr;
    HANDLE pipe = inherited_pipe(argv[2]);
    if (pipe == nullptr) return nullptr;
    // Nothing this process starts gets the channel; a fault ends it without an error box.
    SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return std::make_unique<WindowsParentChannel>(pipe);
}

}  // namespace platform
