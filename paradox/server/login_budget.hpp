// Budgets of failed credential comparisons and of connections waiting for their login, kept per
// source address under a ceiling for the whole service: parallel connections, patience or closing
// early buy a password guesser nothing, and a stranger who spends his own budget or fills his own
// slots cannot keep a real server out.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace paradox {

// Failed comparisons per second from one address, and how many may fail at once after a quiet
// spell.
constexpr double failed_logins_per_address = 5;
constexpr double failed_logins_burst = 10;
// Failed comparisons per second over all addresses, so that guessing spread over many stays slow.
constexpr double failed_logins_per_second = 50;
// Addresses whose budgets are kept; the least recently seen is dropped for a new one.
constexpr std::size_t max_login_addresses = 4096;
// Connections that may wait for their login from one address, and from all together.
constexpr std::size_t max_waiting_per_address = 16;
constexpr std::size_t max_connections_awaiting_login = 256;
// How long an address where a login succeeded is remembered as a known server, and how many are.
constexpr std::chrono::hours known_server_memory{24};
constexpr std::size_t max_known_servers = 1024;

// A token bucket: refilled at a steady rate up to its burst; time is passed in.
class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;
    TokenBucket(double per_second, double burst);
    bool has_one(Clock::time_point now);
    void take_one() { left_ -= 1; }
    void give_back_one() { left_ = std::min(burst_, left_ + 1); }

  private:
    double per_second_;
    double burst_;
    double left_;
    std::optional<Clock::time_point> refilled_;
};

// Entries by address, the most recently touched first, so that a bound drops the least recent.
template <typename Entry>
class RecentTable {
  public:
    Entry* find(const std::string& key) {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    // The entry, made when missing, moved to the front.
    Entry& touch(const std::string& key) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            entries_.splice(entries_.begin(), entries_, found->second);
        } else {
            entries_.emplace_front(key, Entry{});
            index_.emplace(key, entries_.begin());
        }
        return entries_.front().second;
    }
    void erase(const std::string& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return;
        entries_.erase(found->second);
        index_.erase(found);
    }
    // Drops the least recent entries that `droppable` lets go until at most `most` are left.
    template <typename Droppable>
    void bound(std::size_t most, Droppable droppable) {
        for (auto it = entries_.end(); entries_.size() > most && it != entries_.begin();) {
            --it;
            if (!droppable(it->second)) continue;
            index_.erase(it->first);
            it = entries_.erase(it);
        }
    }
    std::size_t size() const { return entries_.size(); }
    void clear() {
        entries_.clear();
        index_.clear();
    }

  private:
    std::list<std::pair<std::string, Entry>> entries_;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, Entry>>::iterator>
        index_;
};

// Why a connection may not wait for its login.
enum class Admission { admitted, address_full, service_full };

class LoginBudget {
  public:
    using Clock = TokenBucket::Clock;
    LoginBudget();

    // Takes one waiting slot for a connection from address. A known server's address gets one
    // even when strangers hold every slot of the service.
    Admission admit(const std::string& address, Clock::time_point now);
    // Gives the slot back: the connection logged in or ended.
    void leave(const std::string& address);
    // Counts a refused connection; true when its line is due (at most one a minute per address),
    // with the refusals since the last line in `refused`.
    bool refusal_line_due(const std::string& address, Clock::time_point now, std::size_t& refused);

    // Takes one comparison from the address's budget and, unless the address is a known server,
    // from the service's; false while either is spent (the credential is then not compared).
    bool take(const std::string& address, Clock::time_point now);
    // A comparison that succeeded costs nothing and makes the address a known server.
    void succeeded(const std::string& address, Clock::time_point now);
    bool known(const std::string& address, Clock::time_point now);

    // Empty and full again (a listener that starts).
    void renew();
    std::size_t addresses();
    std::size_t waiting();

  private:
    struct Address {
        TokenBucket failures{failed_logins_per_address, failed_logins_burst};
        std::size_t waiting = 0;
        std::size_t refused = 0;
        std::optional<Clock::time_point> refusal_logged;
    };

    Address& seen(const std::string& address);
    bool known_locked(const std::string& address, Clock::time_point now);

    RecentTable<Address> addresses_;
    // When each known server is forgotten.
    RecentTable<Clock::time_point> known_;
    TokenBucket service_{failed_logins_per_second, failed_logins_per_second};
    std::size_t waiting_ = 0;
    std::mutex mutex_;
};

// The budget every login of the service draws on.
LoginBudget& login_budget();
// Where logins read the time; tests move it on instead of waiting.
extern LoginBudget::Clock::time_point (*login_clock)();

}  // namespace paradox
