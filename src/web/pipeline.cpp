// The request pipeline. Every request goes through handle_request(): the session cookie is
// verified, then
//   load_db (the request database handle, opened on first use) -> install_guard -> route match ->
//   guard -> handler -> no_store -> close_db,
// and an exception anywhere in between becomes a bare 500 with the work rolled back and one
// console line naming the request and the failure.
#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/time.h"
#include "store/schema.h"
#include "web/auth.h"
#include "web/pipeline.h"
#include "web/session.h"

namespace lojix::web {

namespace {

Reply run_pipeline(Request& request, RequestState& state, const httplib::Request& raw) {
  const std::string& path = raw.path;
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

// The session cookie is re-issued when the session changed, and for a permanent session once a
// day, so that an active user's 30 days keep sliding.
bool needs_cookie(const Session& session, std::time_t now) {
  if (session.modified) return true;
  return session.permanent && session.expires - now < PERMANENT_SESSION_SECONDS - 24 * 3600;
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
  try {
    reply = run_pipeline(request, state, raw);
  } catch (const std::exception& error) {
    failed = true;
    std::fprintf(stderr, "[server] 500 %s %s: %s\n", raw.method.c_str(), raw.path.c_str(), error.what());
  } catch (...) {
    failed = true;
    std::fprintf(stderr, "[server] 500 %s %s: an exception that is not a std::exception\n", raw.method.c_str(),
                 raw.path.c_str());
  }
  close_db(state, failed);
  if (failed) reply = error_page(500);
  // no_store
  if (reply.content_type.rfind("text/html", 0) == 0) {
    reply.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
    reply.headers.emplace_back("Pragma", "no-cache");
  }
  if (!failed && needs_cookie(state.session, now))
    reply.headers.emplace_back("Set-Cookie", session_set_cookie(state.session, application.secret_key, now));
  apply_reply(reply, response);
}


}  // namespace lojix::web
