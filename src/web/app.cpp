// The application object, the route table and the request pipeline on cpp-httplib.
//
// Every request goes through handle(): the session cookie is verified, then
//   load_db (the request database handle, opened on first use) -> install_guard -> route match ->
//   guard -> handler -> no_store -> close_db,
// and an exception anywhere in between becomes a bare 500 with the work rolled back.
#include "web/app.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "common/time.h"
#include "documents/layout.h"
#include "store/schema.h"
#include "web/auth.h"
#include "web/pipeline.h"
#include "web/routes.h"
#include "web/session.h"

namespace lojix::web {

// ---- route table --------------------------------------------------------------------------

namespace {

bool is_text_param(std::string_view name, bool* takes_rest) {
  for (const auto& entry : TEXT_PARAMS)
    if (entry.name == name) {
      *takes_rest = entry.takes_rest;
      return true;
    }
  return false;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool whole_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Matches a path against a route's segments; fills the parameters.
bool match_segments(const Route& route, const std::vector<std::string_view>& parts, std::string_view path,
                    std::map<std::string, std::string>& params) {
  const auto& segments = route.segments;
  size_t i = 0;
  for (; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    if (segment.kind == RouteSegment::Kind::rest) {
      if (i >= parts.size()) return false;
      // The remainder of the path from this part on, slashes included; it must not be empty.
      size_t offset = static_cast<size_t>(parts[i].data() - path.data());
      std::string_view rest = path.substr(offset);
      if (rest.empty()) return false;
      params[segment.text] = std::string(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    std::string_view part = parts[i];
    switch (segment.kind) {
      case RouteSegment::Kind::literal:
        if (part != segment.text) return false;
        break;
      case RouteSegment::Kind::number:
        if (!whole_number(part)) return false;
        params[segment.text] = std::string(part);
        break;
      case RouteSegment::Kind::text:
        if (part.empty()) return false;
        params[segment.text] = std::string(part);
        break;
      case RouteSegment::Kind::rest:
        break;
    }
  }
  return i == parts.size();
}

}  // namespace

void AppRouter::add(std::string_view method, std::string_view pattern, Handler handler) {
  const RouteGuard* guard = find_route_guard(pattern);
  if (!guard) throw std::logic_error("route " + std::string(pattern) + " has no entry in the guard table");
  add_unlisted(method, pattern, guard, std::move(handler));
}

void AppRouter::add_unlisted(std::string_view method, std::string_view pattern, const RouteGuard* guard,
                             Handler handler) {
  for (const auto& route : routes_)
    if (route->method == method && route->pattern == pattern)
      throw std::logic_error("route " + std::string(method) + " " + std::string(pattern) + " registered twice");
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->guard = guard;
  route->handler = std::move(handler);
  bool parametric = false;
  for (auto part : split_path(pattern)) {
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      std::string name(part.substr(1, part.size() - 2));
      bool takes_rest = false;
      RouteSegment::Kind kind = RouteSegment::Kind::number;
      if (is_text_param(name, &takes_rest)) kind = takes_rest ? RouteSegment::Kind::rest : RouteSegment::Kind::text;
      route->segments.push_back({kind, name});
      parametric = true;
    } else {
      route->segments.push_back({RouteSegment::Kind::literal, std::string(part)});
    }
  }
  const Route* stored = route.get();
  routes_.push_back(std::move(route));
  if (parametric) parametric_.push_back(stored);
  else literal_[stored->pattern].push_back(stored);
}

AppRouter::Match AppRouter::match(std::string_view method, std::string_view path) const {
  Match result;
  // HEAD is answered by the GET route, without the body.
  std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  auto consider = [&](const Route* route, std::map<std::string, std::string>& params) {
    result.path_known = true;
    result.methods.push_back(route->method);
    if (!result.route && route->method == wanted) {
      result.route = route;
      result.params = params;
    }
  };
  if (auto it = literal_.find(std::string(path)); it != literal_.end()) {
    std::map<std::string, std::string> none;
    for (const auto* route : it->second) consider(route, none);
  }
  if (!result.route) {
    auto parts = split_path(path);
    for (const auto* route : parametric_) {
      std::map<std::string, std::string> params;
      if (match_segments(*route, parts, path, params)) consider(route, params);
    }
  }
  return result;
}

bool AppRouter::has_get(std::string_view pattern) const {
  for (const auto& route : routes_)
    if (route->method == "GET" && route->pattern == pattern) return true;
  return false;
}

// ---- the application object ---------------------------------------------------------------

namespace {

std::mutex app_mutex;
std::unique_ptr<App> the_app;

}  // namespace

App& app() {
  if (!the_app) load_app();
  return *the_app;
}

void reset_app_for_tests() {
  std::lock_guard lock(app_mutex);
  the_app.reset();
}

void load_app() {
  std::lock_guard lock(app_mutex);
  if (the_app) return;
  auto fresh = std::make_unique<App>();
  fresh->secret_key = load_secret_key();
  register_all_routes(fresh->router);
  // The fonts of the printed documents load once here, so that the first slip of the day does
  // not wait ~50 ms for fontconfig.
  documents::warm_up_fonts();
  the_app = std::move(fresh);
  // The first failed sign-in should not pay for making the dummy hash.
  std::thread([] { warm_password_checks(); }).detach();
}

// ---- helpers ------------------------------------------------------------------------------

namespace {

struct ThreadConnection {
  std::filesystem::path file;
  std::optional<store::Db> db;
};
thread_local ThreadConnection thread_connection;

}  // namespace

store::Db& request_connection() {
  auto file = store::database_path();
  auto& slot = thread_connection;
  if (!slot.db || slot.file != file) {
    slot.db.reset();
    slot.db.emplace(store::Db::open(file));
    slot.file = file;
  }
  return *slot.db;
}

void release_request_connection(bool discard) {
  auto& slot = thread_connection;
  if (!slot.db) return;
  try {
    if (slot.db->in_transaction()) slot.db->rollback();
  } catch (...) {
    discard = true;
  }
  if (discard) slot.db.reset();
}

const std::optional<SignedInUser>& current_user(Request& request, RequestState& state) {
  if (!state.user_loaded) {
    state.user_loaded = true;
    if (auto id = state.session.user_id()) state.user = load_active_user(request.db(), *id);
  }
  return state.user;
}

void apply_reply(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.set_content(reply.body, reply.content_type);
}

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') out += ' ';
    else if (ch == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else out += ch;
  }
  return out;
}

void parse_urlencoded(std::string_view body, std::multimap<std::string, std::string>& form) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(pos, end - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = url_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
      form.emplace(std::move(name), std::move(value));
    }
    pos = end + 1;
  }
}

std::string_view mime_type(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry TYPES[] = {
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},              {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},             {".gif", "image/gif"},
      {".svg", "image/svg+xml"},           {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},            {".woff", "font/woff"},
      {".ttf", "font/ttf"},                {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
  };
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(path.substr(dot));
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& entry : TYPES)
      if (entry.ext == ext) return entry.type;
  }
  return "application/octet-stream";
}

// Files under the resource folder's static/; nothing outside it, no hidden files.
Reply static_file(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return error_page(405);
  std::string_view rest = path.substr(std::string_view("/static/").size());
  const std::string relative = "/" + std::string(rest);
  for (auto part : split_path(relative))
    if (part.empty() || part == "." || part == ".." || part.front() == '.') return error_page(404);
  auto file = resource_folder() / "static" / std::string(rest);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return error_page(404);
  auto content = read_file(file);
  if (!content) return error_page(404);
  return file_reply(std::move(*content), std::string(mime_type(rest)));
}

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

void handle(const httplib::Request& raw, httplib::Response& response, RequestState& state) {
  App& application = app();
  std::time_t now = clock_now();
  state.session = decode_session(raw.get_header_value("Cookie"), application.secret_key, now);
  Request request(raw, state);
  Reply reply;
  bool failed = false;
  try {
    reply = run_pipeline(request, state, raw);
  } catch (...) {
    // The text of an unforeseen failure stays on the server; the client sees a bare 500.
    failed = true;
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

}  // namespace

// Brotli costs tens of milliseconds per page; the server offers gzip only, so the client's
// Accept-Encoding is narrowed before the library picks an encoding.
void offer_gzip_only(const httplib::Request& raw) {
  auto& request = const_cast<httplib::Request&>(raw);
  auto it = request.headers.find("Accept-Encoding");
  if (it == request.headers.end()) return;
  bool gzip = it->second.find("gzip") != std::string::npos;
  request.headers.erase("Accept-Encoding");
  if (gzip) request.headers.emplace("Accept-Encoding", "gzip");
}

namespace {

bool is_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// How much of an oversized body is read and thrown away so that the 413 reaches the client on a
// clean connection; beyond this the connection is simply dropped.
constexpr size_t DRAIN_LIMIT = 16 * 1024 * 1024;

void handle_with_body(const httplib::Request& raw, httplib::Response& response,
                      const httplib::ContentReader& reader) {
  RequestState state;
  size_t total = 0;
  bool too_large = false;
  auto count = [&](size_t n) {
    total += n;
    if (total > MAX_BODY_BYTES) too_large = true;
    return total <= MAX_BODY_BYTES + DRAIN_LIMIT;
  };
  bool read;
  if (raw.is_multipart_form_data()) {
    struct Part {
      httplib::MultipartFormData header;
      std::string content;
    };
    std::vector<Part> parts;
    read = reader(
        [&](const httplib::MultipartFormData& header) {
          parts.push_back({header, {}});
          return true;
        },
        [&](const char* data, size_t length) {
          if (!count(length)) return false;
          if (!too_large && !parts.empty()) parts.back().content.append(data, length);
          return true;
        });
    if (read && !too_large) {
      for (auto& part : parts) {
        if (!part.header.filename.empty() || !part.header.content_type.empty())
          state.files.emplace(part.header.name, UploadedFile{part.header.filename, part.header.content_type,
                                                             std::move(part.content)});
        else
          state.form.emplace(part.header.name, std::move(part.content));
      }
    }
  } else {
    read = reader([&](const char* data, size_t length) {
      if (!count(length)) return false;
      if (!too_large) state.body.append(data, length);
      return true;
    });
    if (read && !too_large && raw.get_header_value("Content-Type").find("application/x-www-form-urlencoded") == 0)
      parse_urlencoded(state.body, state.form);
  }
  if (too_large || response.status == 413) {
    apply_reply(error_page(413), response);
    response.set_header("Connection", "close");
    return;
  }
  if (!read) {
    apply_reply(error_page(400), response);
    response.set_header("Connection", "close");
    return;
  }
  handle(raw, response, state);
}

}  // namespace

// ---- the server ---------------------------------------------------------------------------

void configure_server(httplib::Server& server) {
  // Without TCP_NODELAY every keep-alive answer waits for the delayed ACK (~40 ms).
  server.set_tcp_nodelay(true);
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle keep-alive connection holds a worker thread; give it up quickly.
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(30);
  server.set_write_timeout(30);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // server bind a port that is already taken.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(MAX_BODY_BYTES);
}

void install_application(httplib::Server& server) {
  load_app();
  configure_server(server);
  server.set_pre_routing_handler([](const httplib::Request& raw, httplib::Response& response) {
    offer_gzip_only(raw);
    if (is_body_method(raw.method)) return httplib::Server::HandlerResponse::Unhandled;
    // Methods without a body are answered here, before the library's own routing; a body on
    // them is not read, so a too large one is refused outright.
    if (raw.has_header("Content-Length") &&
        raw.get_header_value<uint64_t>("Content-Length") > MAX_BODY_BYTES) {
      apply_reply(error_page(413), response);
      response.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    RequestState state;
    handle(raw, response, state);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [](const httplib::Request& raw, httplib::Response& response,
                      const httplib::ContentReader& reader) { handle_with_body(raw, response, reader); };
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);
  // The library's own refusals (a request it cannot parse, a body over the limit) get a page;
  // answers of ours already carry their body.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) apply_reply(error_page(response.status), response);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    apply_reply(error_page(500), response);
  });
}

int bind_server(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) {
    int bound = server.bind_to_any_port(host);
    if (bound <= 0) throw std::runtime_error("cannot listen on " + host + ": no free port");
    return bound;
  }
  if (!server.bind_to_port(host, port))
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                             " (is the port already in use?)");
  return port;
}

void serve(const std::string& host, int port) {
  httplib::Server server;
  install_application(server);
  bind_server(server, host, port);
  if (!server.listen_after_bind()) throw std::runtime_error("the server on " + host + ":" + std::to_string(port) + " stopped");
}

}  // namespace lojix::web
