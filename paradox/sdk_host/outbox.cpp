// The SDK host's outbox: answers held for a lot, sent together, and written by a fault's handler.
#include "paradox/sdk_host/outbox.hpp"

#include <cstring>

namespace paradox::sdk_host {

Outbox::Outbox(platform::ParentChannel& channel, std::chrono::milliseconds longest)
    : channel_(channel), longest_(longest), guard_(platform::make_alarm([this] { send_held(); })) {}

void Outbox::send(const sdk_channel::Message& message) {
    send(sdk_channel::encode(message));
}

void Outbox::send(const std::vector<uint8_t>& bytes, const uint8_t* tail, std::size_t tail_size) {
    std::unique_lock lock(mutex_);
    write_held(lock);
    // A channel that has ended is seen by the host's reader, which ends the host.
    if (channel_.write(bytes.data(), bytes.size()) && tail_size != 0)
        channel_.write(tail, tail_size);
}

void Outbox::hold(const std::vector<uint8_t>& bytes) {
    std::unique_lock lock(mutex_);
    std::size_t size = held_size_.load();
    if ((size & spoken) != 0) return;
    // Without a guard an answer held could wait for a call that hangs.
    if (!guard_ || size + bytes.size() > hold_capacity) {
        write_held(lock);
        channel_.write(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(held_.get() + size, bytes.data(), bytes.size());
    // Published only once copied; a last word spoken meanwhile keeps what it wrote.
    if (!held_size_.compare_exchange_strong(size, size + bytes.size())) return;
    if (size == 0) guard_->arm(longest_);
}

void Outbox::send_held() {
    std::unique_lock lock(mutex_);
    write_held(lock);
}

// Under the lock: writes what is held and empties it.
void Outbox::write_held(std::unique_lock<std::mutex>&) {
    std::size_t size = held_size_.load();
    if (size == 0 || (size & spoken) != 0) return;
    if (!held_size_.compare_exchange_strong(size, 0)) return;
    guard_->call_off();
    channel_.write(held_.get(), size);
}

void Outbox::last_word() noexcept {
    const std::size_t size = held_size_.fetch_or(spoken);
    if (size == 0 || (size & spoken) != 0) return;
    channel_.write_in_fault(held_.get(), size);
}

}  // namespace paradox::sdk_host
