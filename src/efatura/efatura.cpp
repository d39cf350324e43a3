/*
 * Obtains an access token for the tax service and keeps it in a JSON file for later calls.
 * get_access_token tries the cheapest way first: the stored token, then a refresh, then a full
 * sign-in. The sign-in runs the OAuth authorization-code flow with PKCE as a browser would: it
 * fetches the login page, posts its form, takes the code from the address it lands on and
 * exchanges it for tokens. New tokens pass through token_record, which adds the expiry time that
 * token_is_fresh later checks. Service addresses, clock, pause and file path come from the
 * Context; the token file lock and the pause override are shared by the whole process.
 */
#include "efatura/efatura.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "efatura/http_client.h"
#include "store/schema.h"

namespace lojix::efatura {

using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view DEFAULT_IDENTITY_URL = "https://iam.efatura.cv";
constexpr std::string_view DEFAULT_PORTAL_URL = "https://portal.efatura.cv/";

// An HTTP error status met during a sign-in attempt.
struct StatusError : std::runtime_error {
  explicit StatusError(long status) : std::runtime_error("HTTP " + std::to_string(status)), status(status) {}
  long status;
};

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as not set, so the result is empty only if the
  // fallback is.
  return value && *value ? std::string(value) : std::string(fallback);
}

// Paths such as "/v2/dfe" bring their own slash, so a base address that kept one would give a
// double slash.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::mutex& pause_lock() {
  static std::mutex lock;
  return lock;
}
// Callers must hold pause_lock() while they read or replace this function object.
std::function<void()>& pause_override() {
  static std::function<void()> pause;
  return pause;
}

std::string base64_url(const unsigned char* bytes, size_t size) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), size), Base64::url_unpadded);
}

void random_bytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
    // filled. An interruption by a signal is retried; any other error throws rather than leaving
    // part of the buffer unfilled.
    ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the operating system");
    }
    filled += static_cast<size_t>(n);
  }
}

// The opening tag's double-quoted action attribute, when the tag has one.
std::optional<std::string> action_of(std::string_view tag) {
  size_t at = 0;
  while ((at = tag.find("action=\"", at)) != std::string_view::npos) {
    // Whitespace must come before the name, so in a tag with data-action="/a" action="/b" the
    // first hit is passed over and "/b" is returned.
    bool attribute_start = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' ||
                                      tag[at - 1] == '\r' || tag[at - 1] == '\f');
    size_t value = at + 8;
    size_t end = tag.find('"', value);
    if (end == std::string_view::npos) return std::nullopt;
    if (attribute_start && end > value) return std::string(tag.substr(value, end - value));
    // Continues from the closing quote, so text inside a rejected value is not searched. An empty
    // action is passed over in the same way.
    at = end;
  }
  return std::nullopt;
}

// The action of the page's first form whose opening tag has a double-quoted action and that is
// closed later in the page.
std::optional<std::string> find_form_action(std::string_view page) {
  size_t at = 0;
  while ((at = page.find("<form", at)) != std::string_view::npos) {
    size_t tag_end = page.find('>', at);
    if (tag_end == std::string_view::npos) return std::nullopt;
    char after = page[at + 5];
    // The character after "<form" must end the tag name, otherwise a tag such as "<formula>" would
    // match. Reading it is within bounds because a ">" was found after this position.
    bool is_form = after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/';
    if (is_form) {
      auto action = action_of(page.substr(at, tag_end - at));
      if (action && page.find("</form", tag_end) != std::string_view::npos) return action;
    }
    at = tag_end;
  }
  return std::nullopt;
}

// The value of the first "code=" of the address that follows a "?" or an "&".
std::optional<std::string> code_parameter(std::string_view url) {
  size_t at = 0;
  while ((at = url.find("code=", at)) != std::string_view::npos) {
    // The separator check keeps longer names out: in "?session_code=a&code=b" the first hit
    // follows an underscore and is skipped, and "b" is returned.
    if (at > 0 && (url[at - 1] == '?' || url[at - 1] == '&')) {
      size_t start = at + 5;
      size_t end = url.find('&', start);
      std::string code(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      // An empty code counts as no code, and the search does not go on to a later one.
      if (code.empty()) return std::nullopt;
      return code;
    }
    at += 5;
  }
  return std::nullopt;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Skips the inserted text so that it is not replaced again: "&amp;amp;" becomes "&amp;", not
    // "&". The text searched for must not be empty, or the loop would never end.
    at += to.size();
  }
  return text;
}

// Returns an empty string for a missing member, a member that is not text and a value that is not
// an object, so callers need only one check.
std::string text_member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The token endpoint's answer as a record with expires_at, or nullopt without an access_token.
std::optional<ordered_json> token_record(ordered_json answer, double received_at) {
  if (text_member(answer, "access_token").empty()) return std::nullopt;
  // The default lifetime applies when expires_in is missing or is not a JSON number, which
  // includes a number written as text.
  double lifetime = DEFAULT_EXPIRES_IN;
  auto it = answer.find("expires_in");
  if (it != answer.end() && it->is_number()) lifetime = it->get<double>();
  // With a receipt time of 1000 and a lifetime of 300 the record expires at 1300 less
  // EXPIRY_SAFETY. The absolute time is stored because the file may be read much later, when the
  // lifetime alone would say nothing.
  answer["expires_at"] = received_at + lifetime - EXPIRY_SAFETY;
  return answer;
}

HeaderLines agent_headers() { return {"User-Agent: " + std::string(USER_AGENT)}; }
HeaderLines form_headers() {
  return {"User-Agent: " + std::string(USER_AGENT), "Content-Type: application/x-www-form-urlencoded"};
}

void throw_on_status(const HttpAnswer& answer) {
  if (answer.status >= 400) throw StatusError(answer.status);
}

// The JSON answer of the token endpoint. An error answer that is not JSON is its status.
ordered_json read_token_answer(const HttpAnswer& answer) {
  // A JSON answer is returned even with an error status, so that login can report the error text
  // inside it.
  ordered_json parsed = ordered_json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) {
    throw_on_status(answer);
    throw std::runtime_error("the token answer is not JSON");
  }
  return parsed;
}

std::string token_url(const Context& context) { return context.services.identity_url + std::string(TOKEN_PATH); }

void save_locked(const Context& context, const ordered_json& record) {
  // The lock is held for one file operation only, so no network request runs under it. The mutex
  // is not recursive: a caller that already holds it must use save_token or load_token directly.
  std::lock_guard guard(token_file_lock());
  save_token(context, record);
}

std::optional<ordered_json> load_locked(const Context& context) {
  std::lock_guard guard(token_file_lock());
  return load_token(context);
}

}  // namespace

Services services_from_env() {
  Services services;
  services.identity_url = without_trailing_slash(env_or("LOJIX_EFATURA_IDENTITY_URL", DEFAULT_IDENTITY_URL));
  services.portal_url = env_or("LOJIX_EFATURA_PORTAL_URL", DEFAULT_PORTAL_URL);
  // The portal address keeps exactly the opposite rule from the other two: it must end in a slash.
  // It is never empty here, because env_or falls back to the default, so back() is valid.
  if (services.portal_url.back() != '/') services.portal_url.push_back('/');
  services.dfe_url = without_trailing_slash(env_or("LOJIX_EFATURA_DFE_URL", store::DEFAULT_EFATURA_API_BASE));
  return services;
}

Context default_context() {
  Context context;
  context.services = services_from_env();
  context.token_file = data_folder() / "efatura_token.json";
  context.clock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  std::function<void()> pause;
  {
    std::lock_guard guard(pause_lock());
    // Copied under the lock, so a later set_attempt_pause affects only contexts created after it.
    pause = pause_override();
  }
  context.pause = pause ? pause : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  return context;
}

void set_attempt_pause(std::function<void()> pause) {
  std::lock_guard guard(pause_lock());
  pause_override() = std::move(pause);
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash is taken over the verifier's text, not over the random bytes behind it, because the
  // server has only that text to repeat the calculation. The 32-byte digest becomes 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64_url(digest, sizeof digest);
}

PkcePair make_pkce_pair() {
  // 48 bytes encode to exactly 64 characters, within the 43 to 128 that PKCE allows for a
  // verifier.
  unsigned char bytes[48];
  random_bytes(bytes, sizeof bytes);
  PkcePair pair;
  pair.verifier = base64_url(bytes, sizeof bytes);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::mutex& token_file_lock() {
  static std::mutex lock;
  return lock;
}

// A file that is missing, unreadable, not JSON or not an object gives nullopt, so a damaged file
// leads to a new sign-in instead of an error. Takes no lock itself.
std::optional<ordered_json> load_token(const Context& context) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(context.token_file, error)) return std::nullopt;
  auto content = read_file(context.token_file);
  if (!content) return std::nullopt;
  ordered_json record = ordered_json::parse(*content, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

void save_token(const Context& context, const ordered_json& record) {
  // Mode 0600 lets only the file's owner read or write the tokens.
  write_file_atomic(context.token_file, record.dump(), 0600);
}

bool token_is_fresh(const ordered_json& record, double now) {
  if (text_member(record, "access_token").empty()) return false;
  auto it = record.find("expires_at");
  // A record without a numeric expires_at counts as expired long ago.
  double expires_at = it != record.end() && it->is_number() ? it->get<double>() : 0;
  return expires_at - now > TOKEN_MARGIN;
}

// With force the stored token is ignored. Otherwise up to LOGIN_ATTEMPTS attempts are made, and a
// failure is returned with the text of the last one rather than thrown from the loop.
LoginResult login(const Context& context, std::string_view nif, std::string_view password, bool force) {
  if (!force) {
    auto cached = load_locked(context);
    if (cached && token_is_fresh(*cached, context.clock()))
      return {true, std::string(MSG_CACHED), std::make_shared<const ordered_json>(std::move(*cached))};
  }
  // One pair serves all attempts: the challenge goes into the authorize address and the verifier
  // into the exchange, and the server accepts the code only if they belong together.
  PkcePair pkce = make_pkce_pair();
  std::string last_error;
  const std::string authorize = context.services.identity_url + std::string(AUTH_PATH) + "?" +
                                form_encode({{"client_id", std::string(CLIENT_ID)},
                                             {"redirect_uri", context.services.portal_url},
                                             {"response_type", std::string(RESPONSE_TYPE)},
                                             {"scope", std::string(SCOPE)},
                                             {"state", std::string(STATE)},
                                             {"code_challenge", pkce.challenge},
                                             {"code_challenge_method", std::string(CHALLENGE_METHOD)}});
  for (int attempt = 0; attempt < LOGIN_ATTEMPTS; ++attempt) {
    try {
      // Each attempt starts with a new session, which the login page, the posted form and the
      // check afterwards share.
      HttpSession session(true);
      HttpAnswer page = session.get(authorize, agent_headers(), context.timeouts.login_page);
      throw_on_status(page);
      std::optional<std::string> code;
      if (auto action = find_form_action(utf8_lossy(page.body))) {
        // The action was cut out of HTML, where "&" is written as "&amp;", so it has to be turned
        // back before it can serve as an address.
        HttpAnswer posted = session.post_form(
            replace_all(*action, "&amp;", "&"),
            {{"username", std::string(nif)}, {"password", std::string(password)}, {"credentialId", ""}},
            form_headers(), context.timeouts.login_page);
        throw_on_status(posted);
        code = code_parameter(posted.final_url);
        if (!code) {
          // No code in the final address means the sign-in did not complete. The page is fetched
          // again to tell wrong credentials from other causes by the marker in its text.
          HttpAnswer again = session.get(posted.final_url, agent_headers(), context.timeouts.login_check);
          throw_on_status(again);
          bool refused = utf8_lossy(again.body).find(WRONG_CREDENTIALS_MARKER) != std::string::npos;
          last_error = std::string(refused ? MSG_WRONG_CREDENTIALS : MSG_NO_CODE);
          context.pause();
          continue;
        }
      } else {
        // A page without a usable form may be the end of a redirect that already carries the code.
        code = code_parameter(page.final_url);
        if (!code) {
          last_error = std::string(MSG_NO_FORM);
          context.pause();
          continue;
        }
      }
      HttpSession exchange(false);
      HttpAnswer answer = exchange.post_form(token_url(context),
                                             {{"grant_type", "authorization_code"},
                                              {"client_id", std::string(CLIENT_ID)},
                                              {"redirect_uri", context.services.portal_url},
                                              {"code", *code},
                                              {"code_verifier", pkce.verifier}},
                                             form_headers(), context.timeouts.login_page);
      ordered_json tokens = read_token_answer(answer);
      // Passes a copy, because the error texts are still read from tokens when there is no access
      // token.
      if (auto record = token_record(tokens, context.clock())) {
        save_locked(context, *record);
        return {true, std::string(MSG_LOGGED_IN), std::make_shared<const ordered_json>(std::move(*record))};
      }
      last_error = text_member(tokens, "error_description");
      if (last_error.empty()) last_error = text_member(tokens, "error");
      if (last_error.empty()) last_error = std::string(MSG_EXCHANGE_FAILED);
    } catch (const StatusError& failure) {
      last_error = "HTTP " + std::to_string(failure.status);
      context.pause();
    } catch (const std::exception& failure) {
      last_error = first_chars(failure.what(), 120);
      context.pause();
    }
  }
  return {false, last_error, nullptr};
}

std::optional<ordered_json> refresh(const Context& context, const ordered_json& record) {
  try {
    HttpSession session(false);
    HttpAnswer answer = session.post_form(token_url(context),
                                          {{"grant_type", "refresh_token"},
                                           {"client_id", std::string(CLIENT_ID)},
                                           {"refresh_token", text_member(record, "refresh_token")}},
                                          form_headers(), context.timeouts.login_page);
    // The status is not looked at: an error answer has no access_token, so token_record turns it
    // into nullopt.
    ordered_json tokens = ordered_json::parse(answer.body, nullptr, false);
    if (tokens.is_discarded() || !tokens.is_object()) return std::nullopt;
    auto renewed = token_record(std::move(tokens), context.clock());
    if (!renewed) return std::nullopt;
    save_locked(context, *renewed);
    return renewed;
  } catch (const std::exception&) {
    // A refresh that fails in any way falls through to a full sign-in.
    return std::nullopt;
  }
}

TokenResult get_access_token(const Context& context, std::string_view nif, std::string_view password) {
  auto stored = load_locked(context);
  if (stored && token_is_fresh(*stored, context.clock())) return {text_member(*stored, "access_token"), ""};
  // Only a stale record that still has an access token is worth a refresh; an empty one goes
  // straight to the sign-in.
  if (stored && !text_member(*stored, "access_token").empty()) {
    if (auto renewed = refresh(context, *stored)) return {text_member(*renewed, "access_token"), ""};
  }
  // Without force, login reads the file once more and so picks up a fresh token that another
  // thread has saved in the meantime.
  LoginResult signed_in = login(context, nif, password, false);
  if (signed_in.ok && signed_in.record) return {text_member(*signed_in.record, "access_token"), ""};
  return {"", signed_in.message.empty() ? std::string(MSG_EXCHANGE_FAILED) : signed_in.message};
}

}  // namespace lojix::efatura
