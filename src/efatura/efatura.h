#pragma once
// Sign-in to the tax authority's e-Fatura identity service and the token cache.
//
// The program signs in as the public client of the e-Fatura web portal: the authorization-code
// flow with PKCE (S256), reading the identity service's HTML login page and posting the
// credentials to it. The tokens land in data/efatura_token.json (mode 0600, written whole) and
// are refreshed before they run out.
//
//   efatura::Context context = efatura::default_context();    // addresses from LOJIX_EFATURA_*
//   efatura::TokenResult token = efatura::get_access_token(context, nif, password);
//   if (!token.error.empty()) ...                                 // the sign-in's message
//   auto documents = efatura::fetch_all(context, token.access_token, nif, "E", start, end);
//
// Every function takes the context explicitly, so tests point it at stand-in services, move its
// clock and replace the pause between sign-in attempts.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lojix::efatura {

// The fixed values of the exchange with the identity service.
inline constexpr std::string_view AUTH_PATH = "/auth/realms/taxpayers/protocol/openid-connect/auth";
inline constexpr std::string_view TOKEN_PATH = "/auth/realms/taxpayers/protocol/openid-connect/token";
inline constexpr std::string_view CLIENT_ID = "efatura-frontend";
inline constexpr std::string_view SCOPE = "openid";
inline constexpr std::string_view STATE = "st";
inline constexpr std::string_view RESPONSE_TYPE = "code";
inline constexpr std::string_view CHALLENGE_METHOD = "S256";
inline constexpr std::string_view USER_AGENT = "Mozilla/5.0";
inline constexpr std::string_view WRONG_CREDENTIALS_MARKER = "Invalid username or password";
inline constexpr int LOGIN_ATTEMPTS = 5;
// Seconds: a token is used until this long before its expires_at.
inline constexpr double TOKEN_MARGIN = 120;
// Seconds taken off the announced lifetime when expires_at is computed.
inline constexpr double EXPIRY_SAFETY = 300;
inline constexpr double DEFAULT_EXPIRES_IN = 18000;

// Messages of the sign-in.
inline constexpr std::string_view MSG_CACHED = "已使用缓存 token";
inline constexpr std::string_view MSG_LOGGED_IN = "登录成功";
inline constexpr std::string_view MSG_NO_FORM = "未找到登录表单";
inline constexpr std::string_view MSG_WRONG_CREDENTIALS = "NIF 或密码错误";
inline constexpr std::string_view MSG_NO_CODE = "登录未获得授权码";
inline constexpr std::string_view MSG_EXCHANGE_FAILED = "换取 token 失败";

// Base addresses of the tax authority's services, installation settings read from the
// environment (defaults in the README).
struct Services {
  std::string identity_url;  // LOJIX_EFATURA_IDENTITY_URL, without a trailing slash
  std::string portal_url;    // LOJIX_EFATURA_PORTAL_URL, the portal's front page, ending in "/"
  std::string dfe_url;       // LOJIX_EFATURA_DFE_URL, without a trailing slash
};
Services services_from_env();

// Time-outs in seconds.
struct Timeouts {
  double login_page = 20;   // the authorization GET, the credentials POST, the code exchange, refresh
  double login_check = 15;  // the second look at the page after a POST that brought no code
  double dfe = 30;          // one DFE query
};

struct Context {
  Services services;
  std::filesystem::path token_file;  // data/efatura_token.json
  Timeouts timeouts;
  // Seconds since the epoch.
  std::function<double()> clock;
  // The 1 second wait between failed sign-in attempts.
  std::function<void()> pause;
};

// The addresses from the environment, data/efatura_token.json of the program folder, the real
// clock and the real pause (or the one set by set_attempt_pause). Built afresh on every call.
Context default_context();
// Replaces the pause between sign-in attempts of default_context() (tests); an empty function
// restores the 1 second wait.
void set_attempt_pause(std::function<void()> pause);

// The PKCE pair of one sign-in: 48 random bytes as URL-safe base64 without padding (64
// characters), and the SHA-256 of that text, the same encoding (43 characters).
struct PkcePair {
  std::string verifier;
  std::string challenge;
};
PkcePair make_pkce_pair();
std::string pkce_challenge(std::string_view verifier);

// The token file. The lock serialises every read and write of it in the process.
std::mutex& token_file_lock();
// The stored record; nullopt when the file is missing, unreadable, not JSON or not an object.
std::optional<nlohmann::ordered_json> load_token(const Context& context);
// Replaces the file whole (mode 0600). Throws std::runtime_error when it cannot be written.
void save_token(const Context& context, const nlohmann::ordered_json& record);
// True when the record holds a non-empty access_token whose expires_at lies more than
// TOKEN_MARGIN seconds after `now`.
bool token_is_fresh(const nlohmann::ordered_json& record, double now);

struct LoginResult {
  bool ok = false;
  std::string message;
  std::shared_ptr<const nlohmann::ordered_json> record;  // null on failure
};

// Signs in with up to five attempts, one PKCE pair for all of them; without `force` a fresh
// cached token is answered with MSG_CACHED instead. Never throws for what the services answer.
LoginResult login(const Context& context, std::string_view nif, std::string_view password, bool force = false);

// A new record from the refresh token of `record`, saved; nullopt on any failure (silently).
std::optional<nlohmann::ordered_json> refresh(const Context& context, const nlohmann::ordered_json& record);

struct TokenResult {
  std::string access_token;  // empty on failure
  std::string error;         // the sign-in's message on failure
};
// The cached token, else a refreshed one, else a new sign-in.
TokenResult get_access_token(const Context& context, std::string_view nif, std::string_view password);

}  // namespace lojix::efatura
