// The log lines of the panels' state changes, bounded per panel: a chattering sensor or a faulty
// library reports changes without end, and each one would write its lines. A burst a period is
// written line by line; past it, the changes are counted and the period is summed up in one entry
// per panel: how many changes were left out, and the last state of each object that changed.
// The other lines of a panel's documents (faulty ones, names of no object) share the burst and
// are counted past it. The servers still get every change; only the log is summed up.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace paradox {

class ChangeLines {
  public:
    using Clock = std::chrono::steady_clock;
    // Changes a panel may write line by line per period: a panel that reports a few changes a
    // second keeps every line.
    static constexpr std::size_t burst = 200;
    static constexpr std::chrono::seconds period{10};
    // Objects whose last state a summary names; no Paradox panel has as many, and the summary of
    // a library that says otherwise stays bounded.
    static constexpr std::size_t objects_named = 1024;

    // now: where the periods read the time (tests pass a clock they move on).
    explicit ChangeLines(Clock::time_point (*now)() = &Clock::now);
    ~ChangeLines();
    ChangeLines(const ChangeLines&) = delete;
    ChangeLines& operator=(const ChangeLines&) = delete;

    // Panels counted at once; a library that names more panel ids has their lines counted
    // together, so that no id it makes up buys a burst of its own.
    static constexpr std::size_t panels_counted = 1024;

    // A change of one object (its name and state as the log shows them): true when its lines may
    // be written now, false when it was counted for the panel's summary instead.
    bool admit(uint32_t panel_id, std::string_view object, std::string_view state);
    // Another line that a panel's documents cause (one that cannot be read, a name of no
    // object), from the same burst: true when it may be written now, false when it was counted.
    bool admit_line(uint32_t panel_id);
    // Writes the summaries of the periods that are over, so that a flood that stops is summed up
    // within a period and not only at the next change.
    void write_due();
    // Starts every panel afresh, its counts dropped unwritten (tests that read the log).
    void clear();

  private:
    struct Panel {
        Clock::time_point period_start{};
        std::size_t written = 0;
        std::size_t left_out = 0;
        std::map<std::string, std::string, std::less<>> last_states;  // at most objects_named
        std::size_t objects_not_named = 0;
        std::size_t lines_left_out = 0;
    };
    // The panel's counts in their current period; null when panels_counted are counted already.
    Panel* panel_now(uint32_t panel_id, Clock::time_point now);
    static bool within_burst(Panel& panel);
    void write_further_panels(Clock::time_point now);
    // Sums up the period that is over and lets the panel write a new burst.
    void start_period(uint32_t panel_id, Panel& panel, Clock::time_point now);
    void write_summary(uint32_t panel_id, Panel& panel, Clock::time_point now);

    Clock::time_point (*now_)();
    std::map<uint32_t, Panel> panels_;
    std::size_t further_panels_left_out_ = 0;  // lines of panels beyond panels_counted
    Clock::time_point further_panels_since_{};
    std::mutex mutex_;
};

}  // namespace paradox
