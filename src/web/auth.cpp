/*
 * Turns account rows into permission keys and checks sign-ins and sessions against the database.
 * verify_login() picks a hash, waits for a slot and compares the password; load_active_user()
 * finds the session and its account in one query, then passes the role and the stored list to
 * resolve_perms(). The keys are worked out afresh on each such load, so a changed account counts
 * from the next one. The slots and the dummy hash are shared by all threads of the process.
 */
#include "web/auth.h"

#include <mutex>
#include <random>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "common/password.h"
#include "common/time.h"
#include "store/db.h"
#include "store/sessions.h"

namespace lojix::web {

namespace {

// At most this many argon2id verifications run at once; the rest wait their turn.
constexpr std::ptrdiff_t PASSWORD_CHECK_SLOTS = 3;
std::counting_semaphore<PASSWORD_CHECK_SLOTS> password_slots(PASSWORD_CHECK_SLOTS);

// Releasing in the destructor gives the slot back even when the check throws; a slot lost that way
// would stay lost, and after three of them every sign-in would wait forever.
struct SlotGuard {
  SlotGuard() { password_slots.acquire(); }
  ~SlotGuard() { password_slots.release(); }
};

// A hash of a random text, made once, for sign-ins whose name matches no account.
const std::string& dummy_hash() {
  // A function-local static is initialised once: a sign-in that arrives while the warm-up is still
  // hashing waits for that result.
  static const std::string hash = [] {
    std::string random(24, '\0');
    std::random_device device;
    for (auto& ch : random) ch = static_cast<char>('a' + device() % 26);
    return hash_password(random);
  }();
  return hash;
}

// Parameters in order: session id, start time the session must be later than, user id. The join
// ties the session to the same user, so another account's session id finds no row.
constexpr std::string_view SQL_ACTIVE_USER =
    "SELECT u.id, u.username, u.role, u.permissions, s.last_seen_unix FROM users u "
    "JOIN sessions s ON s.id = ? AND s.user_id = u.id AND s.revoked = 0 AND s.started_unix > ? "
    "WHERE u.id = ? AND u.active = 1";
constexpr std::string_view SQL_SEEN = "UPDATE sessions SET last_seen = ?, last_seen_unix = ? WHERE id = ?";
// How stale a session's last_seen may be before a request writes it again (a write per request
// would cost every till a write transaction).
constexpr int64_t LAST_SEEN_STEP_SECONDS = 300;
constexpr std::string_view SQL_LOGIN_USER =
    "SELECT id, password_hash FROM users WHERE username = ? AND active = 1";

}  // namespace

std::vector<std::string> role_default_perms(std::string_view role) {
  if (role == "admin") {
    std::vector<std::string> all;
    for (const auto& entry : PERMISSIONS) all.emplace_back(entry.key);
    return all;
  }
  for (const auto& entry : ROLE_DEFAULTS)
    if (entry.role == role) return {entry.keys, entry.keys + entry.count};
  return {};
}

const PermissionEntry* find_permission(std::string_view key) {
  for (const auto& entry : PERMISSIONS)
    if (entry.key == key) return &entry;
  return nullptr;
}

bool is_permission_key(std::string_view key) { return find_permission(key) != nullptr; }

// An unknown role comes back as its own key, a view of the caller's text, which must outlive the
// result.
std::string_view role_label(std::string_view role) {
  for (const auto& entry : ROLES)
    if (entry.key == role) return entry.label;
  return role;
}

std::vector<std::string> resolve_perms(std::string_view role, std::string_view permissions_text) {
  // A list stored for an administrator is ignored, so it cannot narrow the role.
  if (role == "admin") return role_default_perms("admin");
  if (!permissions_text.empty()) {
    auto parsed = nlohmann::json::parse(permissions_text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) {
      // An empty list counts as an answer: "[]" gives no keys, not the role's defaults. Items that
      // are not strings are dropped.
      std::vector<std::string> keys;
      for (const auto& item : parsed)
        if (item.is_string()) keys.push_back(item.get<std::string>());
      return keys;
    }
  }
  return role_default_perms(role);
}

std::optional<SignedInUser> load_active_user(store::Db& db, int64_t user_id, std::string_view session_id,
                                             int64_t now) {
  if (session_id.empty()) return std::nullopt;
  auto row = db.query_one(SQL_ACTIVE_USER, {std::string(session_id), now - store::SESSION_LIFETIME_SECONDS, user_id});
  if (!row) return std::nullopt;
  // With last_seen_unix 1000, a request at 1299 writes nothing and one at 1300 does. Inside a
  // caller's open transaction the write is left to a later request.
  if (now - row->integer("last_seen_unix") >= LAST_SEEN_STEP_SECONDS && !db.in_transaction()) {
    store::Tx tx(db);
    db.execute(SQL_SEEN, {now_local(), now, std::string(session_id)});
    tx.commit();
  }
  SignedInUser user;
  user.id = row->integer("id");
  user.username = row->text("username");
  user.role = row->text("role");
  user.perms = resolve_perms(user.role, row->text("permissions"));
  return user;
}

std::optional<int64_t> verify_login(store::Db& db, std::string_view username, std::string_view password) {
  auto row = db.query_one(SQL_LOGIN_USER, {std::string(username)});
  const std::string& hash = row ? row->text("password_hash") : dummy_hash();
  bool matches;
  {
    SlotGuard slot;
    matches = verify_password(hash, password);
  }
  // The row is tested too, because a match with the dummy hash belongs to no account.
  if (row && matches) return row->integer("id");
  return std::nullopt;
}

void warm_password_checks() { (void)dummy_hash(); }

}  // namespace lojix::web
