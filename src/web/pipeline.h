#pragma once
// Internals of the request pipeline shared by its source files and by the tests: the route table,
// the per-request state behind Request, and the application object.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/signin_throttle.h"
#include "store/db.h"
#include "web/auth.h"
#include "web/guards.h"
#include "web/http.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace lojix::web {

// Largest request body; a larger one is answered 413 before any handler runs.
inline constexpr size_t MAX_BODY_BYTES = 3 * 1024 * 1024;

struct RouteSegment {
  enum class Kind { literal, number, text, rest } kind;
  std::string text;  // the literal, or the parameter's name
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<RouteSegment> segments;
  const RouteGuard* guard;
  Handler handler;
};

class AppRouter : public Router {
 public:
  void add(std::string_view method, std::string_view pattern, Handler handler) override;
  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route has this path with another method (405)
    std::vector<std::string> methods;
  };
  Match match(std::string_view method, std::string_view path) const;
  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }
  // Whether a GET route with exactly this pattern is registered (navigation entries).
  bool has_get(std::string_view pattern) const;
  // Tests only: a route with an explicit guard, outside the guard table.
  void add_unlisted(std::string_view method, std::string_view pattern, const RouteGuard* guard, Handler handler);

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  std::unordered_map<std::string, std::vector<const Route*>> literal_;  // patterns without parameters
  std::vector<const Route*> parametric_;
};

class RequestState {
 public:
  Session session;
  std::string body;
  std::multimap<std::string, std::string> form;
  std::multimap<std::string, UploadedFile> files;
  std::map<std::string, std::string> params;
  const Route* route = nullptr;

  // The request database handle: this worker thread's connection, lent for the request.
  store::Db* db = nullptr;
  bool user_loaded = false;
  std::optional<SignedInUser> user;
  std::optional<std::string> lang;
};

struct App {
  std::string secret_key;
  AppRouter router;
  SigninThrottle signin_throttle;
};
// The application object; load_app() creates it.
App& app();
// Drops the application object so that the next load_app() reads the key file and builds the
// route table again (tests that start a server over a fresh program folder).
void reset_app_for_tests();

// Narrows the client's Accept-Encoding to gzip (brotli costs tens of milliseconds per page).
void offer_gzip_only(const httplib::Request& raw);
// Fills a response from a reply (status, type, headers, body).
void apply_reply(const Reply& reply, httplib::Response& response);
// Applies the server settings every server of this program uses (also the benchmark's bare server).
void configure_server(httplib::Server& server);
// Binds and serves the application on an existing server object; used by serve() and the tests.
void install_application(httplib::Server& server);
// Binds host:port with SO_REUSEADDR only; throws std::runtime_error naming the address on failure.
// Port 0 binds an ephemeral port, which is returned.
int bind_server(httplib::Server& server, const std::string& host, int port);

// The database connection of the calling worker thread, opened on first use (and again when the
// database file's path changed). Opening a connection costs more than a whole small request
// (SQLite reads the schema and sets WAL mode each time), so each worker keeps one for the requests
// it serves, one request at a time; no connection is ever used by two threads. The pipeline ends
// every request with the connection outside any transaction (uncommitted work is rolled back), and
// drops it after a failed request.
store::Db& request_connection();
void release_request_connection(bool discard);

// Runs one request through the pipeline and fills the response (the body, if any, is already in
// the state).
void handle_request(const httplib::Request& raw, httplib::Response& response, RequestState& state);
// A file of the resource folder's static/ for a /static/... path (404 outside it).
Reply static_file(std::string_view method, std::string_view path);
// The segments of a path between its slashes.
std::vector<std::string_view> split_path(std::string_view path);

// Whether a request comes from the application's own pages (Sec-Fetch-Site, else Origin, else
// Referer; a request with none of them is not a browser's and passes).
bool from_own_origin(const httplib::Request& raw);
// What a request that could not write answers (with a console line), by the cause.
inline constexpr std::string_view DISK_FULL = "磁盘已满，操作未保存";
inline constexpr std::string_view NOT_WRITABLE = "数据文件夹不可写，操作未保存";
inline constexpr int SQLITE_PERM_CODE = 3, SQLITE_READONLY_CODE = 8, SQLITE_IOERR_CODE = 10, SQLITE_FULL_CODE = 13,
                     SQLITE_CANTOPEN_CODE = 14;
inline constexpr std::string_view FOREIGN_ORIGIN = "请求不是来自本系统的页面，已拒绝";

// The signed-in account of this request (loaded once), or nullopt.
const std::optional<SignedInUser>& current_user(Request& request, RequestState& state);

}  // namespace lojix::web
