// Failed-login budgets and waiting slots per address: token buckets in a bounded table, a ceiling
// for the whole service, and the addresses of known servers.
#include "paradox/server/login_budget.hpp"

namespace paradox {

LoginBudget::Clock::time_point (*login_clock)() = &LoginBudget::Clock::now;

namespace {

constexpr std::chrono::minutes refusal_line_period{1};

}  // namespace

// A bucket starts full, so a fresh address may fail up to its whole burst at once.
TokenBucket::TokenBucket(double per_second, double burst)
    : per_second_(per_second), burst_(burst), left_(burst) {}

// The bucket refills by the time passed times the rate, capped at the burst. For example, at 5 per
// second with 0 left, 0.4 s later it holds 2. The first call only records the time, and a time
// that is not later changes nothing. The bucket only checks here; callers take with take_one.
bool TokenBucket::has_one(Clock::time_point now) {
    if (refilled_ && now > *refilled_) {
        std::chrono::duration<double> passed = now - *refilled_;
        left_ = std::min(burst_, left_ + passed.count() * per_second_);
    }
    if (!refilled_ || now > *refilled_) refilled_ = now;
    return left_ >= 1;
}

LoginBudget::LoginBudget() = default;

// The per-address cap is checked first, so even a known server is refused at 16 waiting. Known
// servers pass the service cap, so waiting_ can exceed 256.
Admission LoginBudget::admit(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Address& entry = seen(address);
    if (entry.waiting >= max_waiting_per_address) return Admission::address_full;
    if (waiting_ >= max_connections_awaiting_login && !known_locked(address, now)) {
        return Admission::service_full;
    }
    ++entry.waiting;
    ++waiting_;
    return Admission::admitted;
}

void LoginBudget::leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    // An address with waiting connections is never dropped from the table.
    if (Address* entry = addresses_.find(address); entry && entry->waiting > 0) --entry->waiting;
    if (waiting_ > 0) --waiting_;
}

// Every refusal is counted. A line is due on the first refusal or once a minute has passed, and it
// reports the count including this refusal. For example, refusals at 0 s, 10 s, 30 s and 61 s give
// lines at 0 s (1) and 61 s (3).
bool LoginBudget::refusal_line_due(const std::string& address, Clock::time_point now,
                                   std::size_t& refused) {
    std::lock_guard lock(mutex_);
    Address& entry = seen(address);
    ++entry.refused;
    if (entry.refusal_logged && now - *entry.refusal_logged < refusal_line_period) return false;
    entry.refusal_logged = now;
    refused = entry.refused;
    entry.refused = 0;
    return true;
}

// A token is taken only when every bucket involved has one. A refusal by the service bucket
// therefore costs the address nothing.
bool LoginBudget::take(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Address& entry = seen(address);
    if (!entry.failures.has_one(now)) return false;
    // Known servers are compared even while strangers have spent the service's budget, and they
    // spend none of it.
    if (known_locked(address, now)) {
        entry.failures.take_one();
        return true;
    }
    if (!service_.has_one(now)) return false;
    entry.failures.take_one();
    service_.take_one();
    return true;
}

// This refunds what take spent: the service token only for an address that was not yet known. It
// then extends the address's known status by 24 hours, and the always-true bound drops the least
// recent servers beyond 1024.
void LoginBudget::succeeded(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    bool was_known = known_locked(address, now);
    seen(address).failures.give_back_one();
    if (!was_known) service_.give_back_one();
    known_.touch(address) = now + known_server_memory;
    known_.bound(max_known_servers, [](const Clock::time_point&) { return true; });
}

bool LoginBudget::known(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return known_locked(address, now);
}

void LoginBudget::renew() {
    std::lock_guard lock(mutex_);
    addresses_.clear();
    known_.clear();
    service_ = TokenBucket(failed_logins_per_second, failed_logins_per_second);
    waiting_ = 0;
}

std::size_t LoginBudget::addresses() {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

std::size_t LoginBudget::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// The bound never drops an address with waiting connections or the one just touched, so the table
// can grow past 4096 while they wait.
LoginBudget::Address& LoginBudget::seen(const std::string& address) {
    Address& entry = addresses_.touch(address);
    addresses_.bound(max_login_addresses, [&entry](const Address& other) {
        return other.waiting == 0 && &other != &entry;
    });
    return entry;
}

// Expired known servers are erased lazily, when they are looked up.
bool LoginBudget::known_locked(const std::string& address, Clock::time_point now) {
    const Clock::time_point* until = known_.find(address);
    if (until == nullptr) return false;
    if (now < *until) return true;
    known_.erase(address);
    return false;
}

LoginBudget& login_budget() {
    static LoginBudget budget;
    return budget;
}

}  // namespace paradox
