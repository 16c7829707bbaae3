// The SDK host's outbox: answers held for a lot leave together, ahead of anything sent after them;
// the guard sends them when the next call takes long, and a fault's last word writes them once.
#include "paradox/sdk_host/outbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using paradox::sdk_channel::Entry;
using paradox::sdk_channel::Kind;
using paradox::sdk_channel::Message;
using paradox::sdk_host::Outbox;

// A channel that keeps each write apart.
class RecordingChannel : public platform::ParentChannel {
  public:
    std::size_t read(uint8_t*, std::size_t) override { return 0; }
    bool write(const uint8_t* data, std::size_t size) override {
        {
            std::lock_guard lock(mutex_);
            writes_.emplace_back(data, data + size);
        }
        written_.notify_all();
        return true;
    }
    // The ids of the messages of each write, once there are `count` writes (or after 2 s).
    std::vector<std::vector<uint32_t>> ids(std::size_t count = 0) {
        std::unique_lock lock(mutex_);
        written_.wait_for(lock, 2s, [&] { return writes_.size() >= count; });
        std::vector<std::vector<uint32_t>> result;
        for (const auto& bytes : writes_) {
            paradox::sdk_channel::Decoder decoder;
            decoder.feed(bytes.data(), bytes.size());
            result.emplace_back();
            while (auto message = decoder.next()) result.back().push_back(message->id);
            EXPECT_FALSE(decoder.malformed());
        }
        return result;
    }

  private:
    std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::vector<uint8_t>> writes_;
};

std::vector<uint8_t> answer(uint32_t id, std::size_t text_bytes = 8) {
    Message message = paradox::sdk_channel::make_message(Kind::result, Entry::read_monitoring, id);
    message.text = std::string(text_bytes, 'x');
    return paradox::sdk_channel::encode(message);
}

using Writes = std::vector<std::vector<uint32_t>>;

// For the tests that mean no guard: one that cannot ring while they run, however slowly (a
// thread sanitizer easily takes longer than the service's own guard time between two steps).
constexpr std::chrono::milliseconds no_guard = std::chrono::hours(1);

TEST(Outbox, HeldAnswersLeaveInOneWriteAheadOfTheNextMessage) {
    RecordingChannel channel;
    Outbox outbox(channel, no_guard);
    for (uint32_t id = 1; id <= 3; ++id) outbox.hold(answer(id));
    EXPECT_EQ(channel.ids(), Writes{});
    outbox.send(paradox::sdk_channel::make_message(Kind::event, Entry::register_monitoring_status));
    outbox.send(answer(4));
    EXPECT_EQ(channel.ids(), (Writes{{1, 2, 3}, {0}, {4}}));
}

TEST(Outbox, AnAnswerTooLargeToHoldLeavesAtOnceAfterThoseHeld) {
    RecordingChannel channel;
    Outbox outbox(channel, no_guard);
    outbox.hold(answer(1));
    outbox.hold(answer(2, Outbox::hold_capacity));
    EXPECT_EQ(channel.ids(), (Writes{{1}, {2}}));
}

TEST(Outbox, TheGuardSendsHeldAnswersWhenTheNextCallTakesLong) {
    RecordingChannel channel;
    Outbox outbox(channel);
    outbox.hold(answer(1));
    outbox.hold(answer(2));
    EXPECT_EQ(channel.ids(1), (Writes{{1, 2}}));
    outbox.send(answer(3));
    EXPECT_EQ(channel.ids(), (Writes{{1, 2}, {3}}));
}

TEST(Outbox, TheLastWordWritesWhatIsHeldOnceAndLeavesItSo) {
    RecordingChannel channel;
    Outbox outbox(channel);
    outbox.hold(answer(1));
    outbox.hold(answer(2));
    outbox.last_word();
    outbox.last_word();
    // A thread still running while the process ends holds nothing more, nor sends it again.
    outbox.hold(answer(3));
    outbox.send_held();
    std::this_thread::sleep_for(2 * Outbox::longest_hold);
    EXPECT_EQ(channel.ids(), (Writes{{1, 2}}));
}

}  // namespace
