// Commands from the servers, waiting for the panel worker, and the log of those dropped.
#include "paradox/server/control_queue.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "paradox/log/log.hpp"
#include "paradox/log/log_summary.hpp"
#include "paradox/run_state/run_state.hpp"

namespace paradox {

// Shared by both threads: queue_command pushes into it and drop_waiting_commands empties it.
ControlQueue control_queue;

namespace {

using Clock = std::chrono::steady_clock;

// take_due_drops compares this with differences of the panel worker's clock, so each key logs at
// most one line per interval.
constexpr auto drop_report_interval = std::chrono::seconds(1);

struct DropReport {
    // Time of the last line logged for this key. The default start lies at the clock's epoch, so
    // the first drop of a new key is normally due at once.
    Clock::time_point last_line{};
    int pending = 0;
    // Holding the lines keeps the object alive, so its address in the key cannot be reused by
    // another server while this entry exists.
    std::shared_ptr<ConnectionLines> lines;  // of the server whose commands these were
};

// Per panel, reason and server; guarded by drop_mutex, a leaf lock taken by both threads.
using DropKey = std::tuple<int32_t, std::string, const ConnectionLines*>;
std::mutex drop_mutex;
std::map<DropKey, DropReport> drop_reports;

// A copy taken under drop_mutex, so that log_bounded runs after the lock is released.
struct DropLine {
    int32_t panel_id;
    std::string reason;
    int count;
    std::shared_ptr<ConnectionLines> lines;
};

// Takes the counts whose second is over, and starts a new second for each. A report quiet for a
// whole second is forgotten, letting its server's lines go with the server.
std::vector<DropLine> take_due_drops(Clock::time_point now) {
    std::vector<DropLine> lines;
    std::lock_guard lock(drop_mutex);
    for (auto report = drop_reports.begin(); report != drop_reports.end();) {
        auto& [key, counts] = *report;
        // Example: last_line at 0 s, now 0.4 s. The entry is still inside its second and keeps
        // counting.
        if (now - counts.last_line < drop_report_interval) {
            ++report;
        } else if (counts.pending == 0) {
            // A full second with no new drop: the entry goes, and with it the last reference this
            // map held to the server's lines.
            report = drop_reports.erase(report);
        } else {
            // Example: last_line 0 s, pending 3, now 1.2 s. One line reports 3, and a new second
            // starts at 1.2 s.
            lines.push_back({std::get<0>(key), std::get<1>(key), counts.pending, counts.lines});
            counts.pending = 0;
            counts.last_line = now;
            ++report;
        }
    }
    return lines;
}

void log_drops(const std::vector<DropLine>& lines) {
    for (const DropLine& line : lines) {
        log_bounded(line.lines.get(), "commands dropped",
                    "Paradox: %d command(s) for panel %d dropped: %s\n", line.count, line.panel_id,
                    line.reason.c_str());
    }
}

// out_of_range is kept apart from none so that the caller can refuse the whole text instead of
// stopping there.
enum class NumberReading { number, none, out_of_range };

// One number as the scanning function's "%d" reads it: white space skipped, an optional sign, then
// decimal digits; `at` ends up past the digits.
NumberReading read_number(std::string_view text, std::size_t& at, int32_t& value) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    // from_chars takes a minus sign but no plus sign.
    if (first < last && *first == '+') {
        ++first;
        // Also keeps "+-5" from reaching from_chars, which would read it as -5.
        if (first == last || !std::isdigit(static_cast<unsigned char>(*first))) {
            return NumberReading::none;
        }
    }
    auto [end, error] = std::from_chars(first, last, value);
    // `at` stays past the skipped white space only, and the caller stops reading.
    if (error == std::errc::invalid_argument) return NumberReading::none;
    // On out of range, from_chars still points past all the digits.
    at = static_cast<std::size_t>(end - text.data());
    return error == std::errc{} ? NumberReading::number : NumberReading::out_of_range;
}

}  // namespace

// Example: "1:1:3:2" gives type 1, on, panel 3, number 2. "4:0" stops after two numbers, so panel
// and number stay 0. "x" reads nothing and gives no command.
ControlText parse_control_text(std::string_view text) {
    int32_t values[4] = {0, 0, 0, 0};
    std::size_t read = 0;
    for (std::size_t at = 0; read < 4; ++read) {
        // The colon must come right after the previous number. at++ steps past it, so the next
        // read starts after the colon.
        if (read > 0 && !(at < text.size() && text[at++] == ':')) break;
        NumberReading number = read_number(text, at, values[read]);
        if (number == NumberReading::out_of_range) return {std::nullopt, true};
        if (number == NumberReading::none) break;
    }
    if (read == 0) return {};
    ControlCommand command;
    command.type = values[0];
    // Any non-zero action counts as on.
    command.on = values[1] != 0;
    command.panel_id = values[2];
    command.number = values[3];
    return {command};
}

void ControlQueue::push(ControlCommand command, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        // The deque this creates is filled at once, because a new deque has room. Every deque in
        // by_panel_ therefore has at least one command, which take relies on.
        std::deque<Waiting>& waiting = by_panel_[command.panel_id];
        if (waiting.size() < commands_per_panel) {
            command.queued_at = now;
            // arrivals_ orders commands across panels, so take and take_all can find the oldest.
            waiting.push_back({arrivals_++, std::move(command)});
            signal_.notify_one();
            return;
        }
    }
    // Reported after the queue's mutex is released, so logging never holds up the worker's take.
    report_dropped_command(command, "too many waiting");
}

std::optional<ControlCommand> ControlQueue::take(const PanelFilter& goes_ahead) {
    std::lock_guard lock(mutex_);
    auto oldest = by_panel_.end();
    auto oldest_ahead = by_panel_.end();
    for (auto panel = by_panel_.begin(); panel != by_panel_.end(); ++panel) {
        // Example: panel 2 has its front at order 5 and does not go ahead, panel 7 at order 9
        // does. Panel 7 is chosen. With no panel going ahead, panel 2 is chosen.
        const uint64_t order = panel->second.front().order;
        if (oldest == by_panel_.end() || order < oldest->second.front().order) oldest = panel;
        const bool ahead = !goes_ahead || goes_ahead(panel->first);
        if (ahead &&
            (oldest_ahead == by_panel_.end() || order < oldest_ahead->second.front().order))
            oldest_ahead = panel;
    }
    auto chosen = oldest_ahead != by_panel_.end() ? oldest_ahead : oldest;
    if (chosen == by_panel_.end()) return std::nullopt;
    ControlCommand command = std::move(chosen->second.front().command);
    chosen->second.pop_front();
    // Removing emptied deques keeps front() valid on the next pick.
    if (chosen->second.empty()) by_panel_.erase(chosen);
    return command;
}

std::vector<ControlCommand> ControlQueue::take_all(const PanelFilter& of) {
    std::lock_guard lock(mutex_);
    std::vector<Waiting> all;
    for (auto panel = by_panel_.begin(); panel != by_panel_.end();) {
        if (of && !of(panel->first)) {
            ++panel;
            continue;
        }
        all.insert(all.end(), std::make_move_iterator(panel->second.begin()),
                   std::make_move_iterator(panel->second.end()));
        panel = by_panel_.erase(panel);
    }
    // Each deque is already in order; sorting by order merges them back into one arrival order.
    std::sort(all.begin(), all.end(),
              [](const Waiting& a, const Waiting& b) { return a.order < b.order; });
    std::vector<ControlCommand> commands;
    commands.reserve(all.size());
    for (Waiting& one : all) commands.push_back(std::move(one.command));
    return commands;
}

void ControlQueue::wait(Clock::duration longest, std::atomic<bool>& asleep) {
    // The deadline uses the real steady clock, not the panel worker's clock.
    const Clock::time_point until = Clock::now() + longest;
    std::unique_lock lock(mutex_);
    // The loop also covers spurious wakeups. When work is already waiting, asleep is never set.
    while (!has_work() && Clock::now() < until) {
        asleep = true;
        signal_.wait_until(lock, until);
    }
    asleep = false;
    // A wake counts once. A wake that came before the wait ends that wait at once and is then used
    // up.
    woken_ = false;
}

void ControlQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    // Notified after the lock is let go, so the woken worker does not block on it at once.
    signal_.notify_all();
}

// Under the mutex.
bool ControlQueue::has_work() const {
    return woken_ || stop_requested.load() || !by_panel_.empty();
}

void queue_command(const ControlCommand& command) {
    control_queue.push(command, panel_clock());
}

void report_dropped_command(const ControlCommand& command, const char* reason) {
    {
        std::lock_guard lock(drop_mutex);
        // The reason is copied into a string, so equal texts share one entry. A command no server
        // sent has a null lines pointer.
        DropReport& report = drop_reports[{command.panel_id, reason, command.lines.get()}];
        ++report.pending;
        report.lines = command.lines;
    }
    // Flushing at once lets the first drop of a key appear without waiting for the worker's next
    // pass.
    flush_dropped_commands();
}

void flush_dropped_commands() {
    log_drops(take_due_drops(panel_clock()));
}

void drop_waiting_commands(const ControlQueue::PanelFilter& of, const char* reason) {
    for (const ControlCommand& command : control_queue.take_all(of))
        report_dropped_command(command, reason);
}

}  // namespace paradox
