// The status line the service manager shows while the service runs: "2 of 3 panels connected, 4
// servers logged in", reported when it changes, looked at no more than once a second.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace paradox {

// The line's text.
std::string activity_text(size_t connected_panels, size_t panels, size_t logged_in_servers);
// The line as it is now.
std::string current_activity();

class StatusLine {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds period{1};
    // Reports the line if it has changed and the period has passed since the last look.
    void update(Clock::time_point now);

  private:
    Clock::time_point last_look_{};
    std::string text_;
};

}  // namespace paradox
