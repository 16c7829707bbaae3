// Log lines that a flood of clients would repeat without end: the first of a period is written as
// it is, the rest are counted and summed up in one line when the period ends. ConnectionLines does
// the same for the lines one logged-in server can cause, kind by kind.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// The lines that one server's frames lead to, on the I/O thread and on the panel worker alike.
// Each kind may write a short burst a period; further lines are counted, and the count is written
// with the first line of a later period, or when the last holder lets go, so none is lost.
class ConnectionLines {
  public:
    using Clock = std::chrono::steady_clock;
    // peer: the server's address, named in the counts; now: where the periods read the time
    // (the server side passes its login clock, which tests move on instead of waiting).
    explicit ConnectionLines(std::string peer, Clock::time_point (*now)() = &Clock::now);
    ~ConnectionLines();
    ConnectionLines(const ConnectionLines&) = delete;
    ConnectionLines& operator=(const ConnectionLines&) = delete;

    // kind: a short fixed text naming the line ("unknown cmd"); format: the line itself.
    void write(const char* kind, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));
    void write_v(const char* kind, const char* format, va_list arguments)
        __attribute__((format(gnu_printf, 3, 0)));

  private:
    struct Kind {
        Clock::time_point period_start{};
        std::size_t written = 0;
        std::size_t left_out = 0;
    };
    void write_left_out(std::string_view kind, Kind& counts);

    std::string peer_;
    Clock::time_point (*now_)();
    std::map<std::string_view, Kind> kinds_;
    std::mutex mutex_;
};

// Lines of one kind a server may cause per period before they are only counted.
constexpr std::size_t connection_line_burst = 5;
// How long a period of ConnectionLines lasts (tests shorten it).
void set_connection_line_period(std::chrono::milliseconds period);

// Writes through lines when there are some, else straight to the log.
void log_bounded(ConnectionLines* lines, const char* kind, const char* format, ...)
    __attribute__((format(gnu_printf, 3, 4)));

}  // namespace paradox
