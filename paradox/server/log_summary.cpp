// Summed-up log lines: at most one line of a kind per period, whatever a client does.
#include "paradox/server/log_summary.hpp"

#include <cstdarg>
#include <cstdio>

#include "paradox/log/log.hpp"

namespace paradox {

SummarisedLine::SummarisedLine(const char* summary, std::chrono::milliseconds period)
    : summary_(summary), period_(period) {}

// The first line of a quiet period is formatted and logged at once. Later lines are only counted,
// and one timer is armed for when the quiet period ends. For example, with a 60 s period, a line
// at 0 s is written, lines at 5 s and 10 s are counted, and at 60 s a single summary reports 2.
void SummarisedLine::write(boost::asio::io_context& io, const char* format, ...) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    // The count check keeps a line that arrives after the period has ended, but before the pending
    // summary runs, counted, so the summary is written first.
    if (now >= quiet_until_ && counted_ == 0) {
        char line[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        log_line("%s", line);
        quiet_until_ = now + period_;
        return;
    }
    ++counted_;
    // A live weak pointer means a wait is still pending, so only one timer exists at a time.
    if (!timer_.expired() || io.stopped()) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(io, quiet_until_);
    // Capturing the timer keeps it alive until its handler runs; since this is captured too, the
    // object must outlive that wait.
    timer->async_wait([this, timer](const boost::system::error_code& ec) {
        if (!ec) write_summary();
    });
    timer_ = timer;
}

void SummarisedLine::set_period(std::chrono::milliseconds period) {
    std::lock_guard lock(mutex_);
    period_ = period;
    quiet_until_ = {};
    counted_ = 0;
}

void SummarisedLine::write_summary() {
    std::lock_guard lock(mutex_);
    if (counted_ == 0) return;
    // The seconds are truncated by duration_cast, so a 500 ms period is reported as 0.
    log_line(
        summary_, counted_,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(period_).count()));
    counted_ = 0;
    // The summary opens a new quiet period, so lines right after it are counted again.
    quiet_until_ = Clock::now() + period_;
}

}  // namespace paradox
