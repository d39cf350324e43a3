#pragma once
// The signed cookie session. The cookie holds base64url(payload) "." base64url(HMAC-SHA256 of the
// payload), keyed by the text of data/secret.key. The payload is {"d": session keys, "e": expiry}
// where e is the Unix time after which the cookie is void (0 for a browser-session cookie), so an
// old cookie cannot be replayed past its lifetime even by a client that ignores Expires.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace lojix::web {

inline constexpr std::string_view SESSION_COOKIE = "session";
inline constexpr std::time_t PERMANENT_SESSION_SECONDS = 30LL * 24 * 3600;

// Reads data/secret.key, creating it once (32 random bytes as 64 hex characters, mode 0600).
std::string load_secret_key();

// The session of a Cookie header; anything that does not verify is an empty session.
Session decode_session(std::string_view cookie_header, const std::string& key, std::time_t now);
// The cookie value for a session (payload and signature).
std::string encode_session(const Session& session, const std::string& key, std::time_t now);
// The whole Set-Cookie header value for a session (a deleting cookie when the session is empty).
std::string session_set_cookie(const Session& session, const std::string& key, std::time_t now);

}  // namespace lojix::web
