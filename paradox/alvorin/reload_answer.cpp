// The service's answer to a reload, read from the new lines of its log.
//
// Why the log: the service writes each reload's outcome there, in the words the command word is to
// print, on both systems, and every account that may ask for a reload may read it. Neither service
// manager carries the outcome back to whoever asked: the Windows parameter-change control returns
// once delivered, and systemd knows only whether its ExecReload command (this very word) succeeded.
// An outcome file or channel of its own would be one more thing to secure and to keep in step.
//
// Which answer: a reload that begins after the word took the log's end read the file after the
// word checked it, while one already under way may have read an older file. So the answer is the
// first outcome after the first "Reloading the settings" line past that end.
#include "paradox/alvorin/reload_answer.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

namespace paradox {

namespace {

constexpr auto poll_step = std::chrono::milliseconds(50);

constexpr std::array<const char*, 3> outcome_starts{
    "Settings reloaded: ", "Settings not reloaded: ", "Settings reload not confirmed in time"};
constexpr const char* waiting_keys_start = "Settings reloaded without ";

// A log line's message after its stamp "dd-mm-yyyy hh:mm:ss "; empty for a line without one, so
// that only what the service wrote as a line of its own can count as its answer.
std::string message_of(const std::string& line) {
    constexpr size_t stamp_length = 20;
    if (line.size() < stamp_length || line[2] != '-' || line[5] != '-' || line[10] != ' ' ||
        line[13] != ':' || line[16] != ':' || line[19] != ' ') {
        return "";
    }
    return line.substr(stamp_length);
}

bool starts_with(const std::string& text, const char* start) {
    return text.rfind(start, 0) == 0;
}

bool is_outcome(const std::string& message) {
    for (const char* start : outcome_starts) {
        if (starts_with(message, start)) return true;
    }
    return false;
}

uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

}  // namespace

ReloadAnswerWatch::ReloadAnswerWatch(std::filesystem::path log)
    : log_(std::move(log)), read_up_to_(size_of(log_)) {
    const uintmax_t from = read_up_to_ - std::min<uintmax_t>(read_up_to_, mark_length);
    mark_ = read_from(log_, from, static_cast<size_t>(read_up_to_ - from));
}

std::string ReloadAnswerWatch::read_from(const std::filesystem::path& file, uintmax_t from,
                                         size_t length) const {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return "";
    in.seekg(static_cast<std::streamoff>(from));
    if (!in) return "";
    std::string text(std::istreambuf_iterator<char>(in), {});
    return text.substr(0, length);
}

// Whether the log still holds what was read last where it was: a log that no longer does was
// rotated (the service moves it to ".1" on Windows, logrotate copies and empties it on Linux).
bool ReloadAnswerWatch::rotated() const {
    if (size_of(log_) < read_up_to_) return true;
    return read_from(log_, read_up_to_ - mark_.size(), mark_.size()) != mark_;
}

// The whole lines added since the last call. After a rotation, what came after the mark is at
// the end of ".1", and the new log is read from its start.
std::vector<std::string> ReloadAnswerWatch::new_lines() {
    std::string text;
    if (rotated()) {
        std::filesystem::path moved = log_;
        moved += ".1";
        text = read_from(moved, read_up_to_);
        read_up_to_ = 0;
        mark_.clear();
    }
    const std::string added = read_from(log_, read_up_to_);
    read_up_to_ += added.size();
    mark_ += added;
    if (mark_.size() > mark_length) mark_.erase(0, mark_.size() - mark_length);
    text = partial_ + text + added;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        // Windows writes the log's line ends as "\r\n".
        const size_t length = end > start && text[end - 1] == '\r' ? end - start - 1 : end - start;
        lines.push_back(text.substr(start, length));
        start = end + 1;
    }
    partial_ = text.substr(start);
    return lines;
}

std::vector<std::string> ReloadAnswerWatch::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::vector<std::string> lines = new_lines();
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string message = message_of(lines[i]);
            if (!begun_) {
                begun_ = message == reload_begun_line;
                continue;
            }
            if (!is_outcome(message)) continue;
            std::vector<std::string> answer{message};
            const std::string next = i + 1 < lines.size() ? message_of(lines[i + 1]) : "";
            if (starts_with(next, waiting_keys_start)) answer.push_back(next);
            return answer;
        }
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(poll_step);
    }
}

bool reloaded(const std::vector<std::string>& answer) {
    return !answer.empty() && starts_with(answer.front(), outcome_starts[0]);
}

}  // namespace paradox
