/*
 * Runs the whole application in the test process on a loopback port and talks to it over real
 * HTTP. The server prepares a database, installs the routes, optionally replaces their handlers,
 * and then listens on a thread of its own. Each client keeps a small cookie jar: cookies from a
 * reply are stored and sent with the next request, which is how a sign-in carries over. The
 * application state is shared by the process, so it is reset before and after each server, and two
 * servers must not overlap.
 */
#include "support/test_server.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/password.h"
#include "common/paths.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/setup.h"
#include "web/pipeline.h"

namespace lojix::testing {

// ---- HttpResult ---------------------------------------------------------------------------

std::string HttpResult::header(const std::string& name) const {
  // A missing header reads as an empty string; of a repeated one only a single value is returned.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Throws if the body is not valid JSON.
nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body); }

// ---- TestClient ---------------------------------------------------------------------------

TestClient::TestClient(int port) : client_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  client_->set_keep_alive(true);
  // Redirects are left to the test, and sign_in() depends on seeing the 302 itself.
  client_->set_follow_location(false);
  // Without it a POST (headers and body in two writes) waits for the delayed ACK.
  client_->set_tcp_nodelay(true);
  client_->set_read_timeout(60);
  client_->set_write_timeout(60);
}

TestClient::TestClient(TestClient&&) noexcept = default;
TestClient& TestClient::operator=(TestClient&&) noexcept = default;
TestClient::~TestClient() = default;

httplib::Headers TestClient::with_cookies(httplib::Headers headers) const {
  if (!cookies_.empty()) {
    std::string cookie;
    // Two cookies give "a=1; b=2" in a single header.
    for (const auto& [name, value] : cookies_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    headers.emplace("Cookie", cookie);
  }
  return headers;
}

HttpResult TestClient::finish(httplib::Result result) {
  HttpResult out;
  // No reply arrived (refused connection, timeout): the result keeps its defaults and the cookies
  // stay as they were.
  if (!result) return out;
  out.status = result->status;
  out.headers = result->headers;
  out.body = result->body;
  // A reply may carry several Set-Cookie headers, one per cookie.
  auto [begin, end] = result->headers.equal_range("Set-Cookie");
  for (auto it = begin; it != end; ++it) {
    const std::string& line = it->second;
    size_t eq = line.find('=');
    size_t semi = line.find(';');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    // For "session=abc; Path=/", eq is 7 and semi is 11, so three characters from position 8 give
    // "abc". Without a semicolon the value runs to the end.
    std::string value = line.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    // A server deletes a cookie by sending it empty or already expired. Other attributes, such as
    // Path, are ignored, so each cookie goes with every request.
    bool removed = value.empty() || line.find("Max-Age=0") != std::string::npos;
    if (removed) cookies_.erase(name);
    else cookies_[name] = value;
  }
  return out;
}

HttpResult TestClient::get(const std::string& path, const httplib::Headers& headers) {
  return finish(client_->Get(path, with_cookies(headers)));
}

HttpResult TestClient::post_form(const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
  httplib::Params params;
  // Params is a multimap, so a field name given twice is sent twice.
  for (const auto& [name, value] : fields) params.emplace(name, value);
  std::string body = httplib::detail::params_to_query_str(params);
  return finish(client_->Post(path, with_cookies({}), body, "application/x-www-form-urlencoded"));
}

HttpResult TestClient::post_json(const std::string& path, const nlohmann::json& body) {
  return finish(client_->Post(path, with_cookies({}), body.dump(), "application/json"));
}

HttpResult TestClient::post_raw(const std::string& path, const std::string& body, const std::string& content_type) {
  return finish(client_->Post(path, with_cookies({}), body, content_type));
}

HttpResult TestClient::post_multipart(const std::string& path, const httplib::MultipartFormDataItems& items) {
  return finish(client_->Post(path, with_cookies({}), items));
}

HttpResult TestClient::request(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& content_type, const httplib::Headers& headers) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = with_cookies(headers);
  // A content type with an empty body still sends the header, while a request with neither gets
  // none.
  if (!body.empty() || !content_type.empty()) {
    req.body = body;
    if (!content_type.empty()) req.set_header("Content-Type", content_type);
  }
  return finish(client_->send(req));
}

// ---- TestServer ---------------------------------------------------------------------------

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : options_(std::move(options)) {
  // A new home sets the program folder in its constructor. A home passed in may no longer be the
  // current one, so it is set again.
  if (!options_.home) home_ = std::make_unique<TempHome>();
  else set_program_folder(options_.home->path());
  bool fresh = store::init_db();
  // An existing database is left alone, so a second server on the same home finds the shop and
  // users of the first.
  if (options_.installed && fresh) {
    store::BusinessSetup setup;
    setup.business_type = options_.business_type;
    setup.company_name = options_.company_name;
    setup.admin_user = options_.admin_user;
    setup.admin_password = options_.admin_password;
    setup.terminal_count = options_.terminal_count;
    store::setup_business(setup);
  }
  // Clears what an earlier server in this process left before the routes are installed again.
  web::reset_app_for_tests();
  server_ = std::make_unique<web::GuardedServer>();
  server_->limits() = options_.limits;
  web::install_application(*server_);
  if (options_.stub_handlers) {
    // Has to follow install_application(), which fills the router. Each stub answers with its own
    // pattern, so a test can tell which route a request reached.
    for (const auto& route : web::app().router.routes()) {
      std::string pattern = route->pattern;
      if (route->method == "POST" && pattern == "/login") continue;  // sign-in stays real
      route->handler = [pattern](web::Request& request) {
        return web::ok({{"route", pattern}});
      };
    }
  }
  // Added after the stubs, so these routes keep their real handlers.
  if (options_.extra_routes) options_.extra_routes(web::app().router);
  // Bound before the thread starts, so the port is known once the constructor returns.
  port_ = web::bind_server(*server_, "127.0.0.1", 0);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Up to 500 waits of 2 ms, about one second.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!server_->is_running()) throw std::runtime_error("test server did not start");
}

TestServer::~TestServer() {
  // The listening thread must have ended before the application state is reset, since its requests
  // use that state.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  web::reset_app_for_tests();
}

TestClient TestServer::sign_in(const std::string& username, const std::string& password) const {
  TestClient client(port_);
  auto reply = client.post_form("/login", {{"username", username}, {"password", password}});
  // These checks record a failure but do not stop, so the caller still gets a client, just without
  // a session.
  EXPECT_EQ(reply.status, 302) << "sign-in of " << username << " failed";
  EXPECT_TRUE(client.cookies().count("session")) << "no session cookie for " << username;
  return client;
}

int64_t TestServer::create_user(const std::string& username, const std::string& role, const std::string& password,
                                const std::string& permissions) const {
  constexpr std::string_view SQL_INSERT_USER =
      "INSERT INTO users (username, password_hash, full_name, role, active, permissions) VALUES (?, ?, ?, ?, 1, ?)";
  // Writes the row directly instead of through the server, so it also works when the handlers are
  // stubs. The username doubles as the full name.
  auto db = store::get_db();
  db.execute(SQL_INSERT_USER, {username, hash_password(password), username, role, permissions});
  return db.last_insert_id();
}

}  // namespace lojix::testing
