// Log lines that a flood of clients would repeat without end: the first of a period is written as
// it is, the rest are counted and summed up in one line when the period ends.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace paradox {

class SummarisedLine {
  public:
    // summary: a printf format taking the count (%zu) and the period in seconds (%lld).
    SummarisedLine(const char* summary, std::chrono::milliseconds period);
    // Writes the line or counts it. The count is written by a timer on io when the period ends;
    // an io that has stopped gets no timer, and its count waits for the next line.
    void write(boost::asio::io_context& io, const char* format, ...)
        __attribute__((format(gnu_printf, 3, 4)));
    // Starts afresh with another period (tests shorten it).
    void set_period(std::chrono::milliseconds period);

  private:
    using Clock = std::chrono::steady_clock;
    void write_summary();

    const char* summary_;
    std::chrono::milliseconds period_;
    Clock::time_point quiet_until_{};
    std::size_t counted_ = 0;
    // Held by its own pending wait only, so it goes with an I/O context that is destroyed.
    std::weak_ptr<boost::asio::steady_timer> timer_;
    std::mutex mutex_;
};

}  // namespace paradox
