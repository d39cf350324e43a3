// The request pipeline. Every request goes through handle_request(): the session cookie is
// verified, then
//   load_db (the request database handle, opened on first use) -> install_guard -> route match ->
//   guard -> handler -> no_store -> close_db,
// and an exception anywhere in between becomes a bare 500 with the work rolled back and one
// console line naming the request and the failure.
#include <httplib.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "common/text.h"
#include "common/time.h"
#include "i18n/i18n.h"
#include "store/schema.h"
#include "web/auth.h"
#include "web/pipeline.h"
#include "web/session.h"

namespace lojix::web {

namespace {

// The GET routes that act (they open files on the host or end the session) and so must come from
// the application's own pages like every POST.
constexpr std::string_view ACTING_GET_PREFIXES[] = {"/receipt/open/", "/docs/open/", "/docs/open-folder", "/logout"};

bool acts(const httplib::Request& raw) {
  if (raw.method != "GET" && raw.method != "HEAD" && raw.method != "OPTIONS") return true;
  for (auto prefix : ACTING_GET_PREFIXES) {
    if (raw.path.rfind(prefix, 0) != 0) continue;
    // A prefix that names a whole route ("/logout") must end there.
    if (prefix.back() == '/' || raw.path.size() == prefix.size()) return true;
  }
  return false;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether an Origin or Referer names this server (the Host the browser asked for).
bool names_this_host(std::string_view url, std::string_view host) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && same_text_ignoring_case(authority, host);
}

}  // namespace

bool from_own_origin(const httplib::Request& raw) {
  // Browsers that send Fetch Metadata say where the request comes from; "none" is the user's own
  // doing (the address bar, a bookmark).
  std::string site = raw.get_header_value("Sec-Fetch-Site");
  if (!site.empty()) return site == "same-origin" || site == "none";
  std::string host = raw.get_header_value("Host");
  std::string origin = raw.get_header_value("Origin");
  if (!origin.empty()) return names_this_host(origin, host);
  std::string referer = raw.get_header_value("Referer");
  if (!referer.empty()) return names_this_host(referer, host);
  // Neither: not a browser's cross-site request (every browser sends Origin with a cross-site
  // POST), but a program of the shop talking to the server.
  return true;
}

namespace {

Reply run_pipeline(Request& request, RequestState& state, const httplib::Request& raw) {
  const std::string& path = raw.path;
  // Requests that act must come from the application's own pages: a page of another site (or of
  // another port of this host) can make a signed-in browser send them, cookie and all.
  if (acts(raw) && !from_own_origin(raw)) {
    bool wants_json = path.rfind("/api/", 0) == 0 ||
                      raw.get_header_value("Accept").find("application/json") != std::string::npos ||
                      raw.get_header_value("Content-Type").find("json") != std::string::npos;
    return wants_json ? fail(std::string(FOREIGN_ORIGIN), 403) : error_page(403);
  }
  // Static files pass the installation check and every guard.
  if (path.rfind("/static/", 0) == 0) return static_file(raw.method, path);

  // install_guard
  bool exempt = false;
  for (auto route : INSTALL_EXEMPT) exempt = exempt || path == route;
  if (!exempt && !state.session.has("installed") && !state.session.has("client_done")) {
    if (!store::is_installed(request.db())) return redirect("/setup");
    state.session.set("installed", true);
  }

  auto match = app().router.match(raw.method, path);
  if (!match.route) {
    if (raw.method == "OPTIONS" && match.path_known) {
      Reply reply;
      std::string allow;
      for (const auto& method : match.methods) allow += (allow.empty() ? "" : ", ") + method;
      reply.headers.emplace_back("Allow", allow);
      reply.content_type = "text/plain";
      return reply;
    }
    return error_page(match.path_known ? 405 : 404);
  }
  state.route = match.route;
  state.params = std::move(match.params);

  // The route's guard.
  const RouteGuard& guard = *match.route->guard;
  if (guard.kind != GuardKind::none) {
    const auto& user = current_user(request, state);
    if (!user) return redirect("/login");
    if (guard.kind == GuardKind::permission && !request.has_perm(guard.perm)) return error_page(403);
  }
  return match.route->handler(request);
}

// close_db: whatever the handler left uncommitted is rolled back; after a failure the
// connection itself is dropped, so nothing of a broken request carries over.
void close_db(RequestState& state, bool failed) {
  if (!state.db) return;
  state.db = nullptr;
  release_request_connection(failed);
}

// The session cookie is re-issued only when the session changed: its 30 days run from the
// sign-in and never slide.
bool needs_cookie(const Session& session) { return session.modified; }

// A failure to write for lack of space or of permission: the message that says so, or nullopt for
// any other failure.
std::optional<std::string_view> storage_failure(const std::exception& error) {
  if (auto* db_error = dynamic_cast<const store::DbError*>(&error)) {
    switch (db_error->code & 0xff) {
      case SQLITE_FULL_CODE: return DISK_FULL;
      case SQLITE_READONLY_CODE:
      case SQLITE_PERM_CODE:
      case SQLITE_CANTOPEN_CODE: return NOT_WRITABLE;
      case SQLITE_IOERR_CODE: return DISK_FULL;
      default: return std::nullopt;
    }
  }
  if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
    int code = system->code().value();
    if (system->code().category() == std::generic_category() || system->code().category() == std::system_category()) {
      if (code == ENOSPC || code == EDQUOT) return DISK_FULL;
      if (code == EACCES || code == EROFS || code == EPERM) return NOT_WRITABLE;
    }
  }
  return std::nullopt;
}

Reply storage_failure_reply(const httplib::Request& raw, Request& request, std::string_view message) {
  bool wants_json = raw.path.rfind("/api/", 0) == 0 ||
                    raw.get_header_value("Accept").find("application/json") != std::string::npos ||
                    raw.get_header_value("Content-Type").find("json") != std::string::npos;
  if (wants_json) return fail(std::string(message), 507);
  std::string lang = "zh";
  try {
    lang = request.session().get_text("lang");
    if (!i18n::is_language(lang)) lang = "zh";
  } catch (...) {
  }
  Reply reply = error_page(507);
  std::string text = escape_html(i18n::translate(message, lang));
  reply.body = "<!doctype html>\n<html lang=" + lang + ">\n<meta charset=utf-8>\n<title>" + text + "</title>\n<h1>" + text +
               "</h1>\n<p><a href=\"/\">&larr;</a></p>\n";
  return reply;
}

}  // namespace

void handle_request(const httplib::Request& raw, httplib::Response& response, RequestState& state) {
  App& application = app();
  std::time_t now = clock_now();
  state.session = decode_session(raw.get_header_value("Cookie"), application.secret_key, now);
  Request request(raw, state);
  Reply reply;
  bool failed = false;
  // The text of an unforeseen failure stays on the server (one console line); the client sees a
  // bare 500.
  std::optional<std::string_view> storage;
  try {
    reply = run_pipeline(request, state, raw);
  } catch (const std::exception& error) {
    failed = true;
    storage = storage_failure(error);
    std::fprintf(stderr, "[server] %s %s %s: %s\n", storage ? "507" : "500", raw.method.c_str(), raw.path.c_str(),
                 storage ? (std::string(*storage) + " (" + error.what() + ")").c_str() : error.what());
  } catch (...) {
    failed = true;
    std::fprintf(stderr, "[server] 500 %s %s: an exception that is not a std::exception\n", raw.method.c_str(),
                 raw.path.c_str());
  }
  close_db(state, failed);
  if (failed) reply = storage ? storage_failure_reply(raw, request, *storage) : error_page(500);
  // no_store
  if (reply.content_type.rfind("text/html", 0) == 0) {
    reply.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
    reply.headers.emplace_back("Pragma", "no-cache");
  }
  // Every answer: no framing by another site's page, no type sniffing, no full URLs to others.
  reply.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
  reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "same-origin");
  if (!failed && needs_cookie(state.session))
    reply.headers.emplace_back("Set-Cookie", session_set_cookie(state.session, application.secret_key, now));
  apply_reply(reply, response);
}


}  // namespace lojix::web
