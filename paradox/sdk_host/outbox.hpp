// What the SDK host writes to the service. An answer to a call that has more calls queued behind
// it (the reads that the service sends ahead in one lot) is held and leaves with the answer of the
// last one, so that a lot of reads wakes the service once, not once a read. Anything else sent
// meanwhile (an event, a callback's answer) takes the held answers with it, in order. A guard sends
// them when the next call takes long, and a fault's last word writes them, so that the service
// still sees which call was under way when the host hung or ended.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "paradox/platform/alarm.hpp"
#include "paradox/platform/child_process.hpp"
#include "paradox/sdk_channel/channel.hpp"

namespace paradox::sdk_host {

class Outbox {
  public:
    // How long held answers may wait for the call after them.
    static constexpr std::chrono::milliseconds longest_hold{20};
    // Held answers never take more than this; a larger answer leaves at once with those before it.
    static constexpr std::size_t hold_capacity = 256 * 1024;

    // longest: the guard's time (tests that mean no guard give one that cannot ring).
    explicit Outbox(platform::ParentChannel& channel,
                    std::chrono::milliseconds longest = longest_hold);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Sends the message (or its bytes, encoded, and a tail of them kept elsewhere) now, after the
    // answers held.
    void send(const sdk_channel::Message& message);
    void send(const std::vector<uint8_t>& bytes, const uint8_t* tail = nullptr,
              std::size_t tail_size = 0);
    // Holds an answer, encoded, for the next send.
    void hold(const std::vector<uint8_t>& answer);
    // Sends the answers held, if any: the guard's ring.
    void send_held();
    // Writes the answers held with no lock and no allocation: for a fault's handler. Nothing
    // held is touched after it.
    void last_word() noexcept;

  private:
    // The length of the answers held, and a mark set by the last word after which they stay as
    // they are.
    static constexpr std::size_t spoken = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

    void write_held(std::unique_lock<std::mutex>& lock);

    platform::ParentChannel& channel_;
    const std::chrono::milliseconds longest_;
    std::mutex mutex_;  // one writer at a time, and the held bytes
    // Allocated once, and its pages touched only as answers fill them: the last word reads it
    // while another thread may be holding more.
    const std::unique_ptr<uint8_t[]> held_ =
        std::make_unique_for_overwrite<uint8_t[]>(hold_capacity);
    std::atomic<std::size_t> held_size_{0};
    std::unique_ptr<platform::Alarm> guard_;
};

}  // namespace paradox::sdk_host
