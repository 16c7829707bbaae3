// The service's own watchdog, where no service manager watches it (Windows): which watched thread,
// the panel worker or the I/O thread, has made no progress for longer than the limit. A thread
// stuck for good is not coming back; ending the service lets its recovery actions restart it.
// Also the panel links' entries in the system's event log, at most one per panel a minute.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace paradox {

class ProgressWatch {
  public:
    using Clock = std::chrono::steady_clock;
    ProgressWatch(std::chrono::milliseconds limit, Clock::time_point now);
    // The name of a thread whose counter has not moved for the limit, or null. A panel worker
    // asleep until its next due time (worker_waiting) is waiting, not stuck.
    const char* stalled(uint64_t panel_worker, bool worker_waiting, uint64_t io_thread,
                        Clock::time_point now);

  private:
    struct Watched {
        uint64_t seen = 0;
        Clock::time_point moved;
    };
    bool stuck(Watched& thread, uint64_t counter, Clock::time_point now) const;

    std::chrono::milliseconds limit_;
    Watched panel_worker_;
    Watched io_thread_;
};

// Which link changes of the panels earn an event log entry: each change, but at most one entry per
// panel a minute; a change within the minute is written when the minute has passed, if the link
// still differs from the last entry. A panel's first connection is no change.
class LinkEvents {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes spacing{1};
    // The entry due for the panel: true (back), false (lost), or none.
    std::optional<bool> update(uint32_t panel_id, bool connected, Clock::time_point now);

  private:
    enum class Written { nothing, up, down };
    struct Panel {
        Written written = Written::nothing;
        std::optional<Clock::time_point> at;
    };
    std::unordered_map<uint32_t, Panel> panels_;
};

}  // namespace paradox
