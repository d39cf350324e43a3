/*
 * Decides whether a sign-in attempt may go ahead and keeps the failure counts behind that
 * decision, in one table for names and one for addresses. Starting an attempt looks up the wait of
 * its keys and, if there is none, marks the attempt as in flight in each table concerned. The
 * Attempt handed back then settles the outcome once: a failure is recorded under its keys, a
 * success erases them. The tables are touched only while the mutex is held, and the private
 * helpers rely on their caller holding it.
 */
#include "common/signin_throttle.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <sodium.h>

#include "common/time.h"

namespace lojix {

namespace {

// Names and addresses are kept as digests, so a table entry has the same small size whatever was
// typed (a form field may be megabytes long).
constexpr size_t KEY_BYTES = 16;

// The kind is hashed ahead of the text, so the same text used as a name and as an address gives
// different digests. The result is raw bytes that may contain NUL, hence the explicit length.
std::string digest(std::string_view kind, std::string_view text) {
  unsigned char out[KEY_BYTES];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof out);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kind.data()), kind.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_generichash_final(&state, out, sizeof out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

SigninThrottle::SigninThrottle(ThrottleLimits names, ThrottleLimits addresses, Clock clock)
    : names_{names, {}}, addresses_{addresses, {}}, clock_(std::move(clock)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

std::time_t SigninThrottle::now() const { return clock_ ? clock_() : clock_now(); }

// With 5 free failures, a first wait of 1 and a maximum of 300, failure 5 costs 0, failure 6 costs
// 1, failure 7 costs 2 and failure 14 costs 256; failure 15 would reach 512 and is cut to 300. The
// loop stops at the maximum, so a large count cannot overflow the doubling.
int64_t SigninThrottle::wait_after(const ThrottleLimits& limits, int failures) {
  int beyond = failures - limits.free_failures;
  if (beyond <= 0) return 0;
  int64_t wait = limits.first_wait;
  for (int i = 1; i < beyond && wait < limits.max_wait; ++i) wait *= 2;
  return std::min(wait, limits.max_wait);
}

int64_t SigninThrottle::wait_of(Table& table, const std::string& key, std::time_t now) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return 0;
  Entry& entry = it->second;
  // A clock set back must not stretch a wait beyond the longest one.
  if (entry.blocked_until - now > table.limits.max_wait) entry.blocked_until = now + table.limits.max_wait;
  // An entry with an attempt in flight stays even when it is old, because erasing it would lose
  // the count of running checks.
  if (entry.in_flight == 0 && now >= entry.blocked_until && now - entry.last_failure >= table.limits.forget_after) {
    table.entries.erase(it);
    return 0;
  }
  if (now < entry.blocked_until) return entry.blocked_until - now;
  // Another attempt of this key is being checked, and a further failure would cost a wait.
  if (entry.in_flight > 0 && entry.failures + entry.in_flight >= table.limits.free_failures)
    return std::max<int64_t>(1, table.limits.first_wait);
  return 0;
}

SigninThrottle::Entry& SigninThrottle::entry_for(Table& table, const std::string& key, std::time_t now) {
  auto it = table.entries.find(key);
  if (it != table.entries.end()) return it->second;
  // Expired entries are swept out only when the table is full, so the usual insertion does not
  // walk the whole table.
  if (table.entries.size() >= table.limits.max_keys) {
    std::erase_if(table.entries, [&](const auto& item) {
      const Entry& entry = item.second;
      return entry.in_flight == 0 && now >= entry.blocked_until &&
             now - entry.last_failure >= table.limits.forget_after;
    });
  }
  if (table.entries.size() >= table.limits.max_keys) {
    // Still full of live keys: the one whose last failure is oldest makes room.
    auto oldest = table.entries.end();
    for (auto candidate = table.entries.begin(); candidate != table.entries.end(); ++candidate) {
      // Keys with an attempt in flight are passed over to keep their in_flight count; if all keys
      // are in that state, none is removed.
      if (candidate->second.in_flight > 0) continue;
      if (oldest == table.entries.end() || candidate->second.last_failure < oldest->second.last_failure)
        oldest = candidate;
    }
    if (oldest != table.entries.end()) table.entries.erase(oldest);
  }
  return table.entries[key];
}

int64_t SigninThrottle::record_failure(Table& table, const std::string& key, std::time_t now) {
  Entry& entry = entry_for(table, key, now);
  // The entry may be new here, when a success erased the key while this attempt was running; the
  // test keeps in_flight from going negative.
  if (entry.in_flight > 0) --entry.in_flight;
  ++entry.failures;
  entry.last_failure = now;
  int64_t wait = wait_after(table.limits, entry.failures);
  // Taking the later time means a new failure never shortens a block already in force.
  entry.blocked_until = std::max(entry.blocked_until, now + wait);
  return wait;
}

SigninThrottle::Attempt SigninThrottle::begin(std::string_view name, std::string_view address) {
  return start(digest("name", name), digest("address", address));
}

SigninThrottle::Attempt SigninThrottle::begin_for_address(std::string_view address) {
  return start("", digest("address", address));
}

// Checking the wait and raising in_flight happen under one lock, so parallel attempts see each
// other. With 5 free failures, 3 recorded and 2 in flight, a further attempt is refused.
SigninThrottle::Attempt SigninThrottle::start(std::string name_key, std::string address_key) {
  std::lock_guard lock(mutex_);
  std::time_t at = now();
  int64_t wait = name_key.empty() ? 0 : wait_of(names_, name_key, at);
  wait = std::max(wait, wait_of(addresses_, address_key, at));
  // A refused attempt has no owner, so its destructor records nothing and being refused does not
  // lengthen the wait.
  if (wait > 0) return Attempt(nullptr, std::move(name_key), std::move(address_key), false, wait);
  if (!name_key.empty()) ++entry_for(names_, name_key, at).in_flight;
  ++entry_for(addresses_, address_key, at).in_flight;
  return Attempt(this, std::move(name_key), std::move(address_key), true, 0);
}

size_t SigninThrottle::name_keys() const {
  std::lock_guard lock(mutex_);
  return names_.entries.size();
}

size_t SigninThrottle::address_keys() const {
  std::lock_guard lock(mutex_);
  return addresses_.entries.size();
}

// ---- one attempt ---------------------------------------------------------------------------

SigninThrottle::Attempt::Attempt(SigninThrottle* owner, std::string name_key, std::string address_key, bool admitted,
                                 int64_t wait)
    : owner_(owner), name_key_(std::move(name_key)), address_key_(std::move(address_key)), admitted_(admitted),
      wait_(wait) {}

SigninThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(other.owner_), name_key_(std::move(other.name_key_)), address_key_(std::move(other.address_key_)),
      admitted_(other.admitted_), wait_(other.wait_) {
  // Without this the moved-from object would record a failure of its own when destroyed.
  other.owner_ = nullptr;
}

SigninThrottle::Attempt::~Attempt() {
  if (owner_) failed();
}

int64_t SigninThrottle::Attempt::failed() {
  // Clearing the owner first makes the outcome final: a second call returns 0 and the destructor
  // does nothing. The throttle must outlive its attempts, since this pointer is used here.
  SigninThrottle* owner = std::exchange(owner_, nullptr);
  if (!owner) return 0;
  std::lock_guard lock(owner->mutex_);
  std::time_t at = owner->now();
  int64_t wait = name_key_.empty() ? 0 : owner->record_failure(owner->names_, name_key_, at);
  return std::max(wait, owner->record_failure(owner->addresses_, address_key_, at));
}

void SigninThrottle::Attempt::succeeded() {
  SigninThrottle* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  // The whole entry goes, including the in_flight count of other attempts still running under this
  // key.
  if (!name_key_.empty()) owner->names_.entries.erase(name_key_);
  owner->addresses_.entries.erase(address_key_);
}

}  // namespace lojix
