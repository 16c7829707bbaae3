// One budget of failed credential comparisons for the whole service, so that parallel
// connections, patience or closing early buy a password guesser nothing.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>

namespace paradox {

// Failed comparisons per second for the whole service.
constexpr double failed_logins_per_second = 10;

class LoginBudget {
  public:
    using Clock = std::chrono::steady_clock;
    // per_second comparisons may fail per second; as many may fail at once after a quiet spell.
    explicit LoginBudget(double per_second = failed_logins_per_second);
    // Takes one comparison; false while the budget is spent (the credential is then not compared).
    bool take(Clock::time_point now);
    // A comparison that succeeded costs nothing.
    void give_back();
    // Full again, at the given rate (a listener that starts).
    void renew(double per_second = failed_logins_per_second);

  private:
    void refill(Clock::time_point now);

    double per_second_;
    double left_;
    std::optional<Clock::time_point> refilled_;
    std::mutex mutex_;
};

// The budget every login of the service draws on.
LoginBudget& login_budget();
// Where logins read the time; tests move it on instead of waiting.
extern LoginBudget::Clock::time_point (*login_clock)();

}  // namespace paradox
