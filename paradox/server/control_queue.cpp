// Commands from the servers, waiting for the panel worker, and the log of those dropped.
#include "paradox/server/control_queue.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "paradox/log/log.hpp"

namespace paradox {

std::deque<ControlCommand> control_queue;
std::mutex control_queue_mutex;
std::condition_variable control_queue_signal;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto drop_report_interval = std::chrono::seconds(1);

struct DropReport {
    Clock::time_point last_line{};
    int pending = 0;
};

// Per panel and reason; guarded by drop_mutex, a leaf lock taken by both threads.
std::mutex drop_mutex;
std::map<std::pair<int32_t, std::string>, DropReport> drop_reports;

struct DropLine {
    int32_t panel_id;
    std::string reason;
    int count;
};

// Takes the counts whose second is over, and starts a new second for each.
std::vector<DropLine> take_due_drops(Clock::time_point now) {
    std::vector<DropLine> lines;
    std::lock_guard lock(drop_mutex);
    for (auto& [key, report] : drop_reports) {
        if (report.pending == 0 || now - report.last_line < drop_report_interval) continue;
        lines.push_back({key.first, key.second, report.pending});
        report.pending = 0;
        report.last_line = now;
    }
    return lines;
}

void log_drops(const std::vector<DropLine>& lines) {
    for (const DropLine& line : lines) {
        log_line("Paradox: %d command(s) for panel %d dropped: %s\n", line.count, line.panel_id,
                 line.reason.c_str());
    }
}

size_t queued_for(int32_t panel_id) {
    return static_cast<size_t>(std::count_if(
        control_queue.begin(), control_queue.end(),
        [panel_id](const ControlCommand& queued) { return queued.panel_id == panel_id; }));
}

}  // namespace

std::optional<ControlCommand> parse_control_text(std::string_view text) {
    // A copy, so that the scan stops at the end of the text however the payload ends.
    const std::string terminated(text);
    int values[4] = {0, 0, 0, 0};
    if (std::sscanf(terminated.c_str(), "%d:%d:%d:%d", &values[0], &values[1], &values[2],
                    &values[3]) < 1) {
        return std::nullopt;
    }
    return ControlCommand{values[0], values[3], values[2], values[1] != 0};
}

void queue_command(const ControlCommand& command) {
    {
        std::lock_guard lock(control_queue_mutex);
        if (queued_for(command.panel_id) < commands_per_panel) {
            ControlCommand& queued = control_queue.emplace_back(command);
            queued.queued_at = Clock::now();
            control_queue_signal.notify_one();
            return;
        }
    }
    report_dropped_command(command.panel_id, "too many waiting");
}

std::optional<ControlCommand> take_command() {
    std::lock_guard lock(control_queue_mutex);
    if (control_queue.empty()) return std::nullopt;
    ControlCommand command = control_queue.front();
    control_queue.pop_front();
    return command;
}

void report_dropped_command(int32_t panel_id, const char* reason) {
    {
        std::lock_guard lock(drop_mutex);
        ++drop_reports[{panel_id, reason}].pending;
    }
    flush_dropped_commands();
}

void flush_dropped_commands() {
    log_drops(take_due_drops(Clock::now()));
}

}  // namespace paradox
