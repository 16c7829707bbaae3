// A child program joined to this process by a private channel that only the two of them hold: the
// service starts its SDK host this way, and the host finds its end of the channel. Starting,
// reading, writing, ending and telling how the child ended, one source file per system.
#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The service's side of a started child.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    // Blocks for at most `size` bytes from the child; 0 once the channel has ended (the child
    // closed it or ended, or close_channel was called).
    virtual std::size_t read(uint8_t* data, std::size_t size) = 0;
    // Where the system lets an event loop wait on the channel: reads it on `io`'s thread, handing
    // each piece to `take` until that returns false or the channel ends, then calls `ended` once,
    // there too. False where it cannot: the channel is then read with read(), on a thread.
    virtual bool read_on(boost::asio::io_context& io,
                         std::function<bool(const uint8_t*, std::size_t)> take,
                         std::function<void()> ended) = 0;
    // Writes all of it by the deadline; false when the channel has ended or the child did not
    // take it all in time (a frozen child whose channel is full holds no caller past it).
    virtual bool write(const uint8_t* data, std::size_t size,
                       std::chrono::steady_clock::time_point deadline) = 0;
    // Ends the channel for both sides: a blocked read returns, the child sees the end.
    virtual void close_channel() = 0;
    // Ends the child at once.
    virtual void kill() = 0;
    // Waits at most `limit` for the child to end; how it ended ("exit code 3", "signal 11
    // (Segmentation fault)", "exception 0xC0000005"), or nothing while it still runs.
    virtual std::optional<std::string> wait(std::chrono::milliseconds limit) = 0;
};

// False where this system's side is not built yet: the SDK then runs inside the service.
bool child_processes_supported();

// Starts `program` with the channel's other end as the only handle it inherits, and ties it to
// this process so that it never outlives it; null, with the reason in `error`, when it cannot.
std::unique_ptr<ChildProcess> start_child(const std::filesystem::path& program, std::string& error);

// The child's side: the channel its parent handed it.
class ParentChannel {
  public:
    virtual ~ParentChannel() = default;
    virtual std::size_t read(uint8_t* data, std::size_t size) = 0;
    virtual bool write(const uint8_t* data, std::size_t size) = 0;
    // The write of a fault's last word (see fault_hook.hpp): it takes no lock that it would wait
    // for and waits for the channel only within a bound, since a crashing process must end, and
    // gives up (false) rather than wait longer. Where write is already so, it is write.
    virtual bool write_in_fault(const uint8_t* data, std::size_t size) noexcept {
        return write(data, size);
    }
};

// The channel, when this program was started by start_child (its arguments name the channel and
// the parent, and the parent is still there); null for a program started any other way.
std::unique_ptr<ParentChannel> open_parent_channel(int argc, char* argv[]);

}  // namespace platform
