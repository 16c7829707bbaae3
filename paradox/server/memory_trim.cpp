// Returning freed memory to the system after a flood of output (at once, or after a short wait),
// and after a busy spell of frames.
#include "paradox/server/memory_trim.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "paradox/platform/memory.hpp"

namespace paradox {

namespace {

// Closed connections free their last frames when their aborted writes complete, which can be after
// any handler posted now; a short wait lets them all go first.
constexpr std::chrono::milliseconds trim_delay{250};
// Held by its own pending wait only, so it goes with an I/O context that is destroyed.
std::weak_ptr<boost::asio::steady_timer> trim_timer;

}  // namespace

void return_memory_after_flood(OutputBudget& budget) {
    if (!budget.flood_over()) return;
    budget.trimmed();
    platform::return_free_memory();
}

void return_memory_soon(const boost::asio::any_io_executor& executor, OutputBudget& budget) {
    if (!budget.flood_over() || !trim_timer.expired()) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, trim_delay);
    timer->async_wait([timer, &budget](const boost::system::error_code& ec) {
        if (!ec) return_memory_after_flood(budget);
    });
    trim_timer = timer;
}

bool BusySpell::calmed(uint64_t frames_sent) {
    const bool busy = frames_sent - at_last_return_ >= busy_frames;
    const bool calm = frames_sent - at_last_look_ <= calm_frames;
    at_last_look_ = frames_sent;
    if (!busy || !calm) return false;
    at_last_return_ = frames_sent;
    return true;
}

void return_memory_after_busy_spell(BusySpell& spell, uint64_t frames_sent) {
    if (spell.calmed(frames_sent)) platform::return_free_memory();
}

}  // namespace paradox
