// Summed-up log lines: at most one line of a kind per period, whatever a client does.
#include "paradox/log/log_summary.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "paradox/log/log.hpp"

namespace paradox {

namespace {

// The lines here are short (addresses, numbers, fixed words), well inside the log's bound.
void log_formatted(const char* format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    log_line("%s", line);
}

}  // namespace

SummarisedLine::SummarisedLine(const char* summary, std::chrono::milliseconds period)
    : summary_(summary), period_(period) {}

// Only the first line of a quiet period is formatted and written. A line is written only when the
// period is over and nothing is still counted, so a pending count is summed up before any new line
// appears.
void SummarisedLine::write(boost::asio::io_context& io, const char* format, ...) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (now >= quiet_until_ && counted_ == 0) {
        va_list arguments;
        va_start(arguments, format);
        log_formatted(format, arguments);
        va_end(arguments);
        quiet_until_ = now + period_;
        return;
    }
    ++counted_;
    // A timer is made only when none is pending (the weak pointer has expired) and io still runs;
    // it fires at quiet_until_, the end of the period that the written line began.
    if (!timer_.expired() || io.stopped()) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(io, quiet_until_);
    // The handler holds the timer's shared pointer, so the timer lives until the handler runs. It
    // also uses this, so the SummarisedLine must outlive the wait. An error code, such as a
    // cancelled wait, skips the summary.
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
        if (!ec) write_summary();
    });
    timer_ = timer;
}

void SummarisedLine::set_period(std::chrono::milliseconds period) {
    std::lock_guard lock(mutex_);
    period_ = period;
    // With no quiet time and nothing counted, the next line is written at once; a pending timer
    // still fires but writes nothing unless lines were counted since.
    quiet_until_ = {};
    counted_ = 0;
}

void SummarisedLine::write_summary() {
    std::lock_guard lock(mutex_);
    if (counted_ == 0) return;
    // For example, 12 lines counted with a 60000 ms period give the summary 12 and 60. The new
    // quiet period starts here, so the summary itself is the one line of its period.
    log_line(
        summary_, counted_,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(period_).count()));
    counted_ = 0;
    quiet_until_ = Clock::now() + period_;
}

namespace {

// Atomic, so write_v on any thread reads the period without a lock.
std::atomic<std::chrono::milliseconds::rep> connection_line_period_ms{60000};

std::chrono::milliseconds connection_line_period() {
    return std::chrono::milliseconds(connection_line_period_ms.load());
}

}  // namespace

void set_connection_line_period(std::chrono::milliseconds period) {
    connection_line_period_ms = period.count();
}

ConnectionLines::ConnectionLines(std::string peer, Clock::time_point (*now)())
    : peer_(std::move(peer)), now_(now) {}

ConnectionLines::~ConnectionLines() {
    // Every kind's remaining count is written, so nothing counted is lost.
    for (auto& [kind, counts] : kinds_) write_left_out(kind, counts);
}

void ConnectionLines::write(const char* kind, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_v(kind, format, arguments);
    va_end(arguments);
}

void ConnectionLines::write_v(const char* kind, const char* format, va_list arguments) {
    std::lock_guard lock(mutex_);
    auto now = now_();
    // kinds_ keeps only a view of kind, so kind must outlive this object, as fixed texts do.
    Kind& counts = kinds_[kind];
    if (now - counts.period_start >= connection_line_period()) {
        write_left_out(kind, counts);
        counts.period_start = now;
        counts.written = 0;
    }
    if (counts.written == connection_line_burst) {
        ++counts.left_out;
        return;
    }
    ++counts.written;
    log_formatted(format, arguments);
}

void ConnectionLines::write_left_out(std::string_view kind, Kind& counts) {
    if (counts.left_out == 0) return;
    log_line("%zu more \"%.*s\" lines from %s left out in the last %lld s\n", counts.left_out,
             static_cast<int>(kind.size()), kind.data(), peer_.c_str(),
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::seconds>(now_() - counts.period_start)
                     .count()));
    counts.left_out = 0;
}

void log_bounded(ConnectionLines* lines, const char* kind, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (lines != nullptr) {
        lines->write_v(kind, format, arguments);
    } else {
        // With no ConnectionLines, nothing bounds the line.
        log_formatted(format, arguments);
    }
    va_end(arguments);
}

}  // namespace paradox
