// The shared budget of failed logins: a token bucket refilled at a steady rate.
#include "paradox/server/login_budget.hpp"

#include <algorithm>

namespace paradox {

LoginBudget::Clock::time_point (*login_clock)() = &LoginBudget::Clock::now;

LoginBudget::LoginBudget(double per_second) : per_second_(per_second), left_(per_second) {}

bool LoginBudget::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    refill(now);
    if (left_ < 1) return false;
    left_ -= 1;
    return true;
}

void LoginBudget::give_back() {
    std::lock_guard lock(mutex_);
    left_ = std::min(per_second_, left_ + 1);
}

void LoginBudget::renew(double per_second) {
    std::lock_guard lock(mutex_);
    per_second_ = per_second;
    left_ = per_second;
    refilled_.reset();
}

void LoginBudget::refill(Clock::time_point now) {
    if (refilled_ && now <= *refilled_) return;
    if (refilled_) {
        std::chrono::duration<double> passed = now - *refilled_;
        left_ = std::min(per_second_, left_ + passed.count() * per_second_);
    }
    refilled_ = now;
}

LoginBudget& login_budget() {
    static LoginBudget budget;
    return budget;
}

}  // namespace paradox
