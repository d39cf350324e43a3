/*
 * Records sign-ins in the sessions table and revokes them by setting a flag, so a revoked row
 * stays in place. Each of the three public functions hands its one statement to in_transaction,
 * which decides whether that write joins the caller's transaction or gets its own.
 */
#include "store/sessions.h"

#include <array>
#include <stdexcept>

#include <sodium.h>

#include "common/time.h"
#include "store/db.h"

namespace lojix::store {

namespace {

constexpr std::string_view SQL_START =
    "INSERT INTO sessions (id, user_id, started_at, started_unix, last_seen, last_seen_unix) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_REVOKE = "UPDATE sessions SET revoked = 1 WHERE id = ?";
constexpr std::string_view SQL_REVOKE_USER = "UPDATE sessions SET revoked = 1 WHERE user_id = ? AND revoked = 0";

// Writes each of 16 random bytes from libsodium as two digits, high half first: 0xA7 becomes "a7".
std::string random_id() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

// When the caller already has a transaction open, committing is left to the caller, so the write
// stands or falls with the caller's other changes.
template <typename Work>
void in_transaction(Db& db, Work work) {
  if (db.in_transaction()) {
    work();
    return;
  }
  Tx tx(db);
  work();
  tx.commit();
}

}  // namespace

std::string start_session(Db& db, int64_t user_id, std::time_t now) {
  std::string id = random_id();
  std::string stamp = now_local();
  in_transaction(db, [&] { db.execute(SQL_START, {id, user_id, stamp, static_cast<int64_t>(now), stamp, static_cast<int64_t>(now)}); });
  return id;
}

void revoke_session(Db& db, std::string_view session_id) {
  in_transaction(db, [&] { db.execute(SQL_REVOKE, {std::string(session_id)}); });
}

void revoke_user_sessions(Db& db, int64_t user_id) {
  in_transaction(db, [&] { db.execute(SQL_REVOKE_USER, {user_id}); });
}

}  // namespace lojix::store
