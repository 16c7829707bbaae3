// Commands from the servers, waiting for the panel worker, and the log of those dropped.
#include "paradox/server/control_queue.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "paradox/config/process_state.hpp"
#include "paradox/log/log.hpp"

namespace paradox {

ControlQueue control_queue;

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
        if (first == last || !std::isdigit(static_cast<unsigned char>(*first))) {
            return NumberReading::none;
        }
    }
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::invalid_argument) return NumberReading::none;
    at = static_cast<std::size_t>(end - text.data());
    return error == std::errc{} ? NumberReading::number : NumberReading::out_of_range;
}

}  // namespace

ControlText parse_control_text(std::string_view text) {
    int32_t values[4] = {0, 0, 0, 0};
    std::size_t read = 0;
    for (std::size_t at = 0; read < 4; ++read) {
        if (read > 0 && !(at < text.size() && text[at++] == ':')) break;
        NumberReading number = read_number(text, at, values[read]);
        if (number == NumberReading::out_of_range) return {std::nullopt, true};
        if (number == NumberReading::none) break;
    }
    if (read == 0) return {};
    ControlCommand command;
    command.type = values[0];
    command.on = values[1] != 0;
    command.panel_id = values[2];
    command.number = values[3];
    return {command};
}

void ControlQueue::push(ControlCommand command, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        if (queued_for(command.panel_id) < commands_per_panel) {
            command.queued_at = now;
            commands_.push_back(std::move(command));
            signal_.notify_one();
            return;
        }
    }
    report_dropped_command(command.panel_id, "too many waiting");
}

std::optional<ControlCommand> ControlQueue::take() {
    std::lock_guard lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    ControlCommand command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}

std::vector<ControlCommand> ControlQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<ControlCommand> all(std::make_move_iterator(commands_.begin()),
                                    std::make_move_iterator(commands_.end()));
    commands_.clear();
    return all;
}

void ControlQueue::wait(Clock::duration longest, std::atomic<bool>& asleep) {
    const Clock::time_point until = Clock::now() + longest;
    std::unique_lock lock(mutex_);
    while (!has_work() && Clock::now() < until) {
        asleep = true;
        signal_.wait_until(lock, until);
    }
    asleep = false;
    woken_ = false;
}

void ControlQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    signal_.notify_all();
}

// Under the mutex.
bool ControlQueue::has_work() const {
    return woken_ || stop_requested.load() || !commands_.empty();
}

// Under the mutex.
size_t ControlQueue::queued_for(int32_t panel_id) const {
    return static_cast<size_t>(std::count_if(
        commands_.begin(), commands_.end(),
        [panel_id](const ControlCommand& queued) { return queued.panel_id == panel_id; }));
}

void queue_command(const ControlCommand& command) {
    control_queue.push(command, panel_clock());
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
