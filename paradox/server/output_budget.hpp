// The bound on output waiting over all connections. Each connection charges what it queues and
// releases what leaves or what it drops; while the total is over the bound, the connection holding
// the most is the one to close, so that many slow servers together cannot exhaust the service's
// memory, while no other connection is slowed. The budget also notices the end of a flood of
// output, after which freed memory goes back to the system. No sockets, no time: tested on its own.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace paradox {

// Most bytes that may wait to be written over all connections.
constexpr std::size_t max_total_output = 64 * 1024 * 1024;
// Once the output waiting in all has passed the peak mark and fallen under the low one, the flood
// is over and the memory it took can go back to the system.
constexpr std::size_t trim_after_peak = 16 * 1024 * 1024;
constexpr std::size_t trim_below = 1024 * 1024;

class OutputBudget {
  public:
    // A holder is known by its address only; the budget never reaches it.
    using Holder = void*;

    // total: where the sum over all holders is kept, a figure others may read from any thread.
    explicit OutputBudget(std::atomic<uint64_t>& total, std::size_t bound = max_total_output);
    OutputBudget(const OutputBudget&) = delete;
    OutputBudget& operator=(const OutputBudget&) = delete;

    void charge(Holder holder, std::size_t bytes);
    // Gives back at most what the holder holds (a closed holder has given all of it back already).
    void release(Holder holder, std::size_t bytes);
    void release_all(Holder holder) { release(holder, held(holder)); }
    std::size_t held(Holder holder) const;

    // The total is over the bound; largest() then names the holder to close first.
    bool over() const { return total_ > bound_; }
    Holder largest() const;
    std::size_t bound() const { return bound_; }
    // Another bound from now on (tests make it small).
    void set_bound(std::size_t bytes) { bound_ = bytes; }

    // The total has passed the peak mark since the last trim and is now under the low one.
    bool flood_over() const;
    // The memory of the flood has gone back: a new flood must pass the peak mark again.
    void trimmed() { peak_ = 0; }

  private:
    std::atomic<uint64_t>& total_;
    std::size_t bound_;
    uint64_t peak_ = 0;
    std::unordered_map<Holder, std::size_t> held_;
};

// The budget of every connection of the service; its total is the server side's figure. I/O thread
// only.
OutputBudget& output_budget();

}  // namespace paradox
