/*
 * Plays the identity service and the document service over HTTP on local ports, so tests can drive
 * the real client code and then see what it sent. The identity side hands a challenge along: the
 * authorize request stores it under a session, a correct form post turns the session into a
 * one-time code, and the token request trades that code for tokens if the verifier hashes to the
 * challenge. The document side cuts stored lists into pages. Both register their routes before
 * start(); handlers run on the server's threads, so a lock guards what they record and keep.
 */
#include "efatura/stand_ins.h"

#include <chrono>

#include <openssl/sha.h>
#include <sodium.h>

namespace lojix::testing {

using json = nlohmann::json;

namespace {

constexpr const char* AUTH = "/auth/realms/taxpayers/protocol/openid-connect/auth";
constexpr const char* TOKEN = "/auth/realms/taxpayers/protocol/openid-connect/token";
constexpr const char* AUTHENTICATE = "/auth/realms/taxpayers/login-actions/authenticate";

std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// Gives the text after "name=" up to the next semicolon or the end, and an empty string without
// the cookie: "KC_SESSION=kc1; a=b" gives "kc1".
std::string cookie_value(const httplib::Request& req, const std::string& name) {
  std::string header = req.get_header_value("Cookie");
  size_t at = header.find(name + "=");
  if (at == std::string::npos) return {};
  size_t start = at + name.size() + 1;
  size_t end = header.find(';', start);
  return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

StandIn::StandIn() = default;

StandIn::~StandIn() { stop(); }

// Can run more than once: after the first join the thread is no longer joinable, so a later call
// skips it.
void StandIn::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void StandIn::start() {
  // Binding comes first and lets the system pick a free port, so port_ is known before the
  // listening thread runs; the loop below returns to the constructor when the server is ready for
  // requests.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

IdentityStandIn::IdentityStandIn() : IdentityStandIn(Options{}) {}

IdentityStandIn::IdentityStandIn(Options options) : options_(std::move(options)) {
  // Recorded before the answer goes out, so that a test reading seen() after a call finds it.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // Let go when this handler returns, before the route's own handler takes the same lock.
    std::lock_guard guard(lock_);
    seen_.user_agents.push_back(req.get_header_value("User-Agent"));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Get(AUTH, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock_);
    seen_.authorize_targets.push_back(req.target);
    std::string challenge = req.get_param_value("code_challenge");
    seen_.challenges.push_back(challenge);
    // A SHA-256 digest of 32 bytes makes 43 base64url characters without padding, so another
    // length cannot be an S256 challenge.
    bool well_formed = req.get_param_value("client_id") == "efatura-frontend" &&
                       req.get_param_value("redirect_uri") == portal_url() &&
                       req.get_param_value("response_type") == "code" && req.get_param_value("scope") == "openid" &&
                       req.get_param_value("state") == "st" && req.get_param_value("code_challenge_method") == "S256" &&
                       challenge.size() == 43;
    if (!well_formed) return send_json(res, {{"error", "invalid_request"}}, 400);
    switch (options_.login) {
      case Login::server_error:
        res.status = 503;
        res.set_content("<html><body>Service unavailable</body></html>", "text/html");
        return;
      case Login::no_form:
        res.set_content("<html><body><p>Manutenção</p><form>no action here</form></body></html>", "text/html");
        return;
      case Login::direct_code: {
        std::string code = issue_code(challenge);
        res.set_redirect(portal_url() + "?state=st&session_state=s1&code=" + code);
        return;
      }
      case Login::form: break;
    }
    std::string session = "kc" + std::to_string(++counter_);
    sessions_[session] = challenge;  // the code issued for this session carries it
    // The path covers the token address too, so a client that carries its cookies into the
    // exchange is counted in exchanges_with_cookies.
    res.set_header("Set-Cookie", "KC_SESSION=" + session + "; Path=/auth/realms/taxpayers/");
    // Escaped as HTML asks. A client that posts to the raw text sends names such as
    // "amp;execution", and the action check refuses it.
    std::string action = base() + AUTHENTICATE + "?session_code=" + session + "&amp;execution=e1&amp;client_id=efatura-frontend&amp;tab_id=t1";
    res.set_content("<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>\n"
                    "<div class=\"card\"><form id=\"kc-form-login\" onsubmit=\"return true;\"\n"
                    "      action=\"" + action + "\" method=\"post\">\n"
                    "  <input name=\"username\"><input name=\"password\" type=\"password\">\n"
                    "  <input type=\"hidden\" name=\"credentialId\" value=\"\">\n</form></div></body></html>",
                    "text/html; charset=utf-8");
  });
  // Callers hold the lock. The count() test comes first so that asking about an unknown session
  // does not add it to the map. The handlers capture this lambda by copy, as the local is gone
  // once the constructor returns.
  auto authenticate_page = [this](const std::string& session) {
    bool refused = failed_.count(session) && failed_[session];
    return std::string("<html><body>") + (refused ? "<span id=\"input-error\">Invalid username or password.</span>" : "") +
           "<p>Sign in to your account</p></body></html>";
  };
  server_.Post(AUTHENTICATE, [this, authenticate_page](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock_);
    std::string session = cookie_value(req, "KC_SESSION");
    // The action's parameters arrive only when "&amp;" was turned into "&".
    bool action_ok = req.get_param_value("execution") == "e1" && req.get_param_value("client_id") == "efatura-frontend" &&
                     req.get_param_value("tab_id") == "t1" && req.get_param_value("session_code") == session;
    // A lost cookie is answered with a normal 200 page, so a test learns of it from the counter
    // and not from the status.
    if (session.empty() || !sessions_.count(session)) {
      ++seen_.posts_without_session;
      res.set_content("<html><body>Cookie not found. Please make sure cookies are enabled.</body></html>", "text/html");
      return;
    }
    if (!action_ok) return send_json(res, {{"error", "bad action"}}, 400);
    ++seen_.posts;
    // The hidden credentialId field has to be sent along, present and empty, or the sign-in counts
    // as wrong.
    bool right = req.get_param_value("username") == options_.nif && req.get_param_value("password") == options_.password &&
                 req.has_param("credentialId") && req.get_param_value("credentialId").empty();
    failed_[session] = !right;
    if (!right) {
      res.set_content(authenticate_page(session), "text/html");
      return;
    }
    res.set_redirect(portal_url() + "?state=st&session_state=s1&code=" + issue_code(sessions_[session]), 302);
  });
  server_.Get(AUTHENTICATE, [this, authenticate_page](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock_);
    res.set_content(authenticate_page(cookie_value(req, "KC_SESSION")), "text/html");
  });
  server_.Get("/portal/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>e-Fatura portal</body></html>", "text/html");
  });
  server_.Post(TOKEN, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock_);
    bool form = req.get_header_value("Content-Type") == "application/x-www-form-urlencoded";
    std::string grant = req.get_param_value("grant_type");
    if (!form || req.get_param_value("client_id") != "efatura-frontend")
      return send_json(res, {{"error", "invalid_client"}}, 401);
    if (grant == "refresh_token") {
      ++seen_.refreshes;
      std::string token = req.get_param_value("refresh_token");
      seen_.refresh_tokens.push_back(token);
      // Refresh tokens are not used up: a known one stays good for later requests, unlike a code.
      bool known = std::find(refresh_tokens_.begin(), refresh_tokens_.end(), token) != refresh_tokens_.end();
      if (!options_.refresh_works || !known)
        return send_json(res, {{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}}, 400);
      return send_json(res, issue_tokens());
    }
    if (grant != "authorization_code") return send_json(res, {{"error", "unsupported_grant_type"}}, 400);
    // Counted before the code and verifier are checked, so refused exchanges are in the number
    // too.
    ++seen_.exchanges;
    if (req.has_header("Cookie")) ++seen_.exchanges_with_cookies;
    std::string verifier = req.get_param_value("code_verifier");
    seen_.verifiers.push_back(verifier);
    auto code = codes_.find(req.get_param_value("code"));
    if (code == codes_.end() || req.get_param_value("redirect_uri") != portal_url())
      return send_json(res, {{"error", "invalid_grant"}, {"error_description", "Code not valid"}}, 400);
    // Copied out first, because erase invalidates the iterator. The code is gone before the
    // verifier is checked, so a wrong verifier uses it up as well.
    std::string challenge = code->second;
    codes_.erase(code);  // a code is used once
    if (s256(verifier) != challenge)
      return send_json(res, {{"error", "invalid_grant"}, {"error_description", "PKCE verification failed: Invalid code verifier"}},
                       400);
    send_json(res, issue_tokens());
  });
  start();
}

std::string IdentityStandIn::issue_code(const std::string& challenge) {
  std::string code = "code-" + std::to_string(++counter_) + ".x-y_z";
  // The added x makes 44 characters, which no 43-character hash can equal, so the exchange fails
  // whatever the verifier.
  codes_[code] = options_.tamper_challenge ? challenge + "x" : challenge;
  return code;
}

json IdentityStandIn::issue_tokens() {
  // One number serves both tokens and rises for sign-ins and refreshes alike: the third answer
  // carries at-3 and rt-3. Callers hold the lock.
  int n = ++seen_.tokens_issued;
  json answer = json::object();
  answer["access_token"] = "at-" + std::to_string(n);
  // Left out altogether when unset, so a client has to fall back on its own lifetime.
  if (options_.expires_in) answer["expires_in"] = *options_.expires_in;
  answer["refresh_expires_in"] = 1800;
  answer["refresh_token"] = "rt-" + std::to_string(n);
  answer["token_type"] = "Bearer";
  answer["session_state"] = "s1";
  answer["scope"] = "openid profile";
  refresh_tokens_.push_back(answer["refresh_token"]);
  return answer;
}

IdentityStandIn::Seen IdentityStandIn::seen() const {
  std::lock_guard guard(lock_);
  return seen_;
}

DfeStandIn::DfeStandIn() : DfeStandIn(Options{}) {}

DfeStandIn::DfeStandIn(Options options) : options_(std::move(options)) {
  server_.Get("/v2/dfe", [this](const httplib::Request& req, httplib::Response& res) {
    int page = std::atoi(req.get_param_value("Page").c_str());
    int per_page = std::atoi(req.get_param_value("ItemsPerPage").c_str());
    int delay = 0;
    json documents;
    {
      // Held just to record the request and copy the documents. The delay runs after it is
      // released, so slow pages do not hold up others asked for at the same time.
      std::lock_guard guard(lock_);
      seen_.targets.push_back(req.target);
      seen_.headers.push_back(req.headers);
      if (options_.page_delay_ms.count(page)) delay = options_.page_delay_ms[page];
      std::string direction = req.has_param("EmitterTaxId") ? "E" : "R";
      documents = documents_.count(direction) ? documents_[direction] : json::array();
    }
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard guard(lock_);
    std::string auth = req.get_header_value("Authorization");
    // With an empty token option every bearer token is accepted; otherwise it has to match
    // exactly.
    if (auth.rfind("Bearer ", 0) != 0 || (!options_.token.empty() && auth != "Bearer " + options_.token))
      return send_json(res, {{"succeeded", false}, {"messages", {{{"code", "401"}, {"description", "Unauthorized"}}}}}, 401);
    if (options_.page_status.count(page)) {
      res.status = options_.page_status[page];
      res.set_content(std::string(300, 'x') + "-end", "text/plain");
      return;
    }
    if (options_.page_body.count(page)) {
      res.set_content(options_.page_body[page], "application/json");
      return;
    }
    json items = json::array();
    // From this page on the items are empty while the total stays as it was, like a list that ends
    // early.
    bool empty = options_.empty_from_page && page >= *options_.empty_from_page;
    // Page 3 of 100 over 250 documents covers 200 to 249; past the end the page is an empty list.
    for (int i = (page - 1) * per_page; !empty && i < page * per_page && i < static_cast<int>(documents.size()); ++i)
      items.push_back(documents[i]);
    int64_t total = options_.total_override ? *options_.total_override : static_cast<int64_t>(documents.size());
    send_json(res, {{"succeeded", true}, {"messages", json::array()},
                    {"payload", {{"allPagesItemCount", total}, {"page", page}, {"items", items}}}});
  });
  start();
}

void DfeStandIn::set_documents(const std::string& direction, json documents) {
  std::lock_guard guard(lock_);
  documents_[direction] = std::move(documents);
}

DfeStandIn::Seen DfeStandIn::seen() const {
  std::lock_guard guard(lock_);
  return seen_;
}

json make_documents(int count, const std::string& direction, double amount, double tax) {
  json out = json::array();
  for (int i = 0; i < count; ++i) {
    json d;
    d["DocumentTypeCode"] = i % 3 == 0 ? "FRE" : "FTE";
    d["DocumentNumber"] = 1000 + i;
    d["Serie"] = "A" + std::to_string(i % 2);
    // For E the fixed business is the emitter, for R the receiver; the other party's name and tax
    // id carry i.
    d["EmitterName"] = direction == "E" ? "Mercado Teste" : "Fornecedor " + std::to_string(i);
    d["EmitterTaxId"] = direction == "E" ? "123456789" : std::to_string(200000000 + i);
    d["ReceiverName"] = direction == "E" ? "Cliente " + std::to_string(i) : "Mercado Teste";
    d["ReceiverTaxId"] = direction == "E" ? std::to_string(300000000 + i) : "123456789";
    d["PayableAmount"] = amount;
    d["TaxTotalAmount"] = tax;
    // Days go from 1 to 9 and start over, i = 8 gives 09 and i = 9 gives 01 again, so one digit
    // after the 0 is enough.
    d["IssueDateTime"] = "2025-03-0" + std::to_string(1 + i % 9) + "T10:15:30.000";
    d["SoftwareCode"] = "LJX";
    d["Iud"] = "CV" + std::to_string(i);
    out.push_back(d);
  }
  return out;
}

}  // namespace lojix::testing
