#pragma once
// The sessions table: one row per sign-in, referenced by the id inside the signed cookie. Sign-out
// revokes the row; deactivating a user or changing a password revokes every row of the user; no
// session outlives SESSION_LIFETIME_SECONDS from its sign-in.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace lojix::store {

class Db;

inline constexpr std::time_t SESSION_LIFETIME_SECONDS = 30LL * 24 * 3600;

// A new session of the user (its own write transaction); returns its id, 32 hex characters.
std::string start_session(Db& db, int64_t user_id, std::time_t now);
// Revokes one session, or every session of a user. Both run inside the caller's transaction when
// there is one, else in their own.
void revoke_session(Db& db, std::string_view session_id);
void revoke_user_sessions(Db& db, int64_t user_id);

}  // namespace lojix::store
