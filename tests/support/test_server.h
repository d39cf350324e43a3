#pragma once
// The live-server fixture of the web tests.
//
//   lojix::testing::TestServer server;                 // fresh TempHome, installed retail shop
//   auto admin = server.admin();                       // a client signed in as the administrator
//   auto reply = admin.get("/");                       // status, headers, body
//   EXPECT_EQ(reply.status, 200);
//
//   server.create_user("ana", "cashier", "pw-ana");    // role defaults
//   server.create_user("rui", "cashier", "pw-rui", R"(["pos"])");  // custom permission list
//   auto ana = server.sign_in("ana", "pw-ana");
//   auto answer = ana.post_json("/api/pos/checkout", {{"items", ...}});
//   answer.json();                                     // the body parsed (throws when not JSON)
//
//   TestServer::Options options;
//   options.installed = false;                         // a machine that still shows the wizard
//   TestServer fresh(options);
//
// The server is the real application (every registered route, the whole pipeline) on an
// ephemeral loopback port, started in-process over a fresh program folder; the database is
// prepared with init_db and, when installed, with setup_business. Clients keep cookies and never
// follow redirects, so tests see the 302 and its Location. Only one TestServer may live at a time
// (the application object is process-wide).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "web/connection_guard.h"

namespace lojix::web {
class AppRouter;
}

namespace lojix::testing {

struct HttpResult {
  int status = 0;  // 0 when the request failed on the wire
  httplib::Headers headers;
  std::string body;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const;
  std::string location() const { return header("Location"); }
  // The body as JSON; throws when it is not JSON.
  nlohmann::json json() const;
};

// One browser: a cookie jar plus a keep-alive connection.
class TestClient {
 public:
  explicit TestClient(int port);
  TestClient(TestClient&&) noexcept;
  TestClient& operator=(TestClient&&) noexcept;
  ~TestClient();

  HttpResult get(const std::string& path, const httplib::Headers& headers = {});
  HttpResult post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields);
  HttpResult post_json(const std::string& path, const nlohmann::json& body);
  // Any body with any content type (also for bodies that are not JSON at all).
  HttpResult post_raw(const std::string& path, const std::string& body, const std::string& content_type);
  HttpResult post_multipart(const std::string& path, const httplib::MultipartFormDataItems& items);
  // Any method with an optional body.
  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& content_type = "", const httplib::Headers& headers = {});

  // The cookie jar: name -> value.
  std::map<std::string, std::string>& cookies() { return cookies_; }
  void clear_cookies() { cookies_.clear(); }
  httplib::Client& raw() { return *client_; }

 private:
  HttpResult finish(httplib::Result result);
  httplib::Headers with_cookies(httplib::Headers headers) const;
  std::unique_ptr<httplib::Client> client_;
  std::map<std::string, std::string> cookies_;
};

class TestServer {
 public:
  struct Options {
    bool installed = true;
    std::string business_type = "retail";
    std::string company_name = "Mercado Teste";
    std::string admin_user = "admin";
    std::string admin_password = "admin-test-pw";
    int terminal_count = 2;
    // Serve over this existing program folder instead of a fresh one (to restart a server over
    // the same data); the database is prepared again (init_db), never re-installed.
    const TempHome* home = nullptr;
    // Replace every registered handler by one that answers 200 {"route": pattern, "params": ...},
    // for walking the guards without running handlers that print, open files or call services.
    // POST /login keeps its real handler so that clients can still sign in.
    bool stub_handlers = false;
    // Extra routes for tests of the pipeline itself, added before the server starts.
    std::function<void(web::AppRouter&)> extra_routes;
    // The connection guard's deadlines and shares (tests of slow clients shorten them).
    web::ConnectionLimits limits;
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  web::ConnectionCounts connection_counts() const { return server_->counts(); }
  const TempHome& home() const { return home_ ? *home_ : *options_.home; }
  const Options& options() const { return options_; }

  // A new client without cookies.
  TestClient client() const { return TestClient(port_); }
  // A new client signed in with the given name and password; fails the test when sign-in fails.
  TestClient sign_in(const std::string& username, const std::string& password) const;
  TestClient admin() const { return sign_in(options_.admin_user, options_.admin_password); }

  // Inserts an active user; `permissions` is stored as is ("" = the role's defaults). Returns its id.
  int64_t create_user(const std::string& username, const std::string& role, const std::string& password,
                      const std::string& permissions = "") const;

 private:
  Options options_;
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<web::GuardedServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lojix::testing
