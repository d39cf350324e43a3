#pragma once
// Slows down password guessing: failed sign-ins are counted per user name and per client address,
// and once a key has had its free failures, every further failure makes it wait longer before
// its next attempt is even checked. The wait is bounded and a key is forgotten after a quiet
// spell, so the real user is never locked out for good.
//
//   SigninThrottle::Attempt attempt = throttle.begin(username, client_address);
//   if (!attempt.admitted()) return too_many_failures(attempt.wait_seconds());  // password not checked
//   if (!password_matches(...)) {
//     int64_t wait = attempt.failed();   // > 0: this failure started a wait
//     ...
//   }
//   attempt.succeeded();                 // forgets the name's and the address's failures
//
// An attempt that is neither failed() nor succeeded() counts as a failure when it ends (a request
// that threw while the password was being checked). While one attempt of a key that has used up
// its free failures is being checked, other attempts of that key are refused, so parallel
// connections do not multiply the guesses.
//
// Everything is held in memory, behind one mutex; keys are stored as 16-byte digests, and each
// table holds at most max_keys keys (the ones idle longest make room first).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lojix {

struct ThrottleLimits {
  int free_failures;     // failures in a row that cost no wait
  int64_t first_wait;    // seconds of wait after the first failure beyond them; it doubles with each further one
  int64_t max_wait;      // seconds; the wait never grows beyond this
  int64_t forget_after;  // seconds without a failure after which a key starts afresh
  size_t max_keys;       // keys the table may hold
};

// A user name: a few typing mistakes are free, then 1 s, 2 s, 4 s ... up to 5 minutes.
inline constexpr ThrottleLimits NAME_LIMITS{5, 1, 300, 900, 10000};
// A client address may be a till that several cashiers share, so it gets more free failures; an
// address that tries many names is slowed down after them just the same.
inline constexpr ThrottleLimits ADDRESS_LIMITS{20, 1, 300, 900, 10000};

class SigninThrottle {
 public:
  using Clock = std::function<std::time_t()>;

  // The clock defaults to the program's clock (clock_now(), which tests can move).
  explicit SigninThrottle(ThrottleLimits names = NAME_LIMITS, ThrottleLimits addresses = ADDRESS_LIMITS,
                          Clock clock = {});
  SigninThrottle(const SigninThrottle&) = delete;
  SigninThrottle& operator=(const SigninThrottle&) = delete;

  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // Whether the password may be checked now.
    bool admitted() const { return admitted_; }
    // For a refused attempt: whole seconds (at least 1) before the next one will be checked.
    int64_t wait_seconds() const { return wait_; }
    // The password did not match: counted against the name and the address. Returns the seconds
    // the next attempt must now wait (0 while the free failures last).
    int64_t failed();
    // The password matched: the name's and the address's failures are forgotten.
    void succeeded();

   private:
    friend class SigninThrottle;
    Attempt(SigninThrottle* owner, std::string name_key, std::string address_key, bool admitted, int64_t wait);
    SigninThrottle* owner_;
    std::string name_key_, address_key_;  // digests; an empty name key: no name involved
    bool admitted_;
    int64_t wait_;
  };

  // Before checking a password typed for `name` from `address` (the name as the sign-in compares it).
  Attempt begin(std::string_view name, std::string_view address);
  // For a sign-in that has no user name (one shared password): only the address is counted.
  Attempt begin_for_address(std::string_view address);

  // Keys held now, per table (tests of the bound).
  size_t name_keys() const;
  size_t address_keys() const;

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;
    std::time_t last_failure = 0;
    std::time_t blocked_until = 0;
  };
  struct Table {
    ThrottleLimits limits;
    std::unordered_map<std::string, Entry> entries;
  };

  std::time_t now() const;
  Attempt start(std::string name_key, std::string address_key);
  // Seconds a new attempt of this key must still wait (0: it may go ahead). Drops a stale entry.
  int64_t wait_of(Table& table, const std::string& key, std::time_t now);
  Entry& entry_for(Table& table, const std::string& key, std::time_t now);
  int64_t record_failure(Table& table, const std::string& key, std::time_t now);
  static int64_t wait_after(const ThrottleLimits& limits, int failures);

  mutable std::mutex mutex_;
  Table names_, addresses_;
  Clock clock_;
};

}  // namespace lojix
