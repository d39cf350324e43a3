// Every registered route walked as several users, the expected answer computed from the guard
// table; then the edge cases of permissions checked by hand against the real handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_server.h"
#include "web/auth.h"
#include "web/guards.h"
#include "web/pipeline.h"

namespace lojix::testing {
namespace {

// A concrete address for a pattern: numbers for whole-number parameters, words for text ones.
std::string sample_path(const web::Route& route) {
  std::string path;
  for (const auto& segment : route.segments) {
    path += "/";
    switch (segment.kind) {
      case web::RouteSegment::Kind::literal: path += segment.text; break;
      case web::RouteSegment::Kind::number: path += "7"; break;
      case web::RouteSegment::Kind::text: path += "pt"; break;
      case web::RouteSegment::Kind::rest: path += "sub/file.pdf"; break;
    }
  }
  // The root pattern has no segments and would otherwise give an empty path.
  return path.empty() ? "/" : path;
}

// The expected side of the walk. `perms` is not read from the account, so it has to match what
// create_user stored for the same user, or the computed answers will be wrong.
struct Persona {
  std::string name;
  std::vector<std::string> perms;  // what the account holds
  bool signed_in = true;
};

bool holds(const Persona& persona, std::string_view key) {
  return std::find(persona.perms.begin(), persona.perms.end(), key) != persona.perms.end();
}

// Sends one request per route and persona and compares the status with what the route's own guard
// entry implies. This proves that guards are enforced, not that the table holds the right guards.
TEST(Guards, EveryRegisteredRouteAnswersByItsGuard) {
  TestServer::Options options;
  // The walk calls every route, changing ones included, so stubs stand in for the handlers. They
  // answer with the matched pattern as "route", which also shows when a sample path lands on
  // another route.
  options.stub_handlers = true;
  TestServer server(options);
  server.create_user("cashier1", "cashier", "pw-c");
  server.create_user("stock1", "stock", "pw-s");
  // A stored list different from the cashier defaults checks that access follows the account's own
  // permissions and not just its role.
  server.create_user("custom1", "cashier", "pw-x", R"(["sales_view", "customers"])");

  std::vector<std::pair<Persona, std::optional<TestClient>>> personas;
  auto add = [&](Persona persona, TestClient client) { personas.emplace_back(std::move(persona), std::move(client)); };
  add({"signed out", {}, false}, server.client());
  add({"cashier", web::role_default_perms("cashier")}, server.sign_in("cashier1", "pw-c"));
  add({"stock", web::role_default_perms("stock")}, server.sign_in("stock1", "pw-s"));
  add({"admin", web::role_default_perms("admin")}, server.admin());
  add({"custom", {"sales_view", "customers"}}, server.sign_in("custom1", "pw-x"));

  const auto& routes = web::app().router.routes();
  // An empty or barely filled router would let the loops below pass without checking anything.
  ASSERT_GT(routes.size(), 10u);
  for (const auto& route : routes) {
    std::string path = sample_path(*route);
    for (auto& [persona, client] : personas) {
      auto reply = client->request(route->method, path, route->method == "GET" ? "" : "{}",
                                   route->method == "GET" ? "" : "application/json");
      std::string where = persona.name + " " + route->method + " " + path;
      // An open route admits everybody, a signed-in route any account, and a permission route only
      // an account holding its key. For a route guarded by "settings", the custom persona with
      // "sales_view" and "customers" must therefore get 403.
      bool allowed = route->guard->kind == web::GuardKind::none ||
                     (persona.signed_in && (route->guard->kind == web::GuardKind::signed_in ||
                                            holds(persona, route->guard->perm)));
      if (allowed) {
        ASSERT_EQ(reply.status, 200) << where;
        // POST /login does not answer with the stub's JSON, so only its status is checked.
        bool real_sign_in = route->method == "POST" && route->pattern == "/login";
        if (!real_sign_in) EXPECT_EQ(reply.json()["route"], route->pattern) << where;
      } else if (!persona.signed_in) {
        // A visitor who is not signed in is sent to the sign-in page, while a signed-in user
        // without the permission gets 403, since signing in again would not help.
        EXPECT_EQ(reply.status, 302) << where;
        EXPECT_EQ(reply.location(), "/login") << where;
      } else {
        EXPECT_EQ(reply.status, 403) << where;
      }
    }
  }
}

// Every pattern in the table is well formed, and the table has no duplicates.
TEST(Guards, TableEntriesAreDistinctAndNamePermissionKeys) {
  // Each pair is compared once, by pattern alone, so a pattern has a single guard whatever the
  // method. Only permission entries may name a key, and it must be a known one, or a misspelt key
  // would match no account.
  for (size_t i = 0; i < web::ROUTE_GUARD_COUNT; ++i) {
    const auto& entry = web::ROUTE_GUARDS[i];
    EXPECT_EQ(entry.pattern.front(), '/') << entry.pattern;
    if (entry.kind == web::GuardKind::permission) EXPECT_TRUE(web::is_permission_key(entry.perm)) << entry.pattern;
    else EXPECT_TRUE(entry.perm.empty()) << entry.pattern;
    for (size_t j = i + 1; j < web::ROUTE_GUARD_COUNT; ++j) EXPECT_NE(entry.pattern, web::ROUTE_GUARDS[j].pattern);
  }
  web::AppRouter router;
  // Registration fails for a pattern without a table entry, so a new route cannot be added without
  // choosing its guard. Adding the same method and pattern twice fails as well.
  EXPECT_THROW(router.add("GET", "/not/in/the/table", [](web::Request&) { return web::ok(); }), std::logic_error);
  router.add("GET", "/login", [](web::Request&) { return web::ok(); });
  EXPECT_THROW(router.add("GET", "/login", [](web::Request&) { return web::ok(); }), std::logic_error);
}

// These guards are written out by hand. The walk over all routes takes its expectations from the
// table and would accept a wrong entry, so a deliberate change to one of these has to be made here
// too.
TEST(Guards, SpotChecksOfTheTable) {
  struct Case {
    std::string_view pattern;
    web::GuardKind kind;
    std::string_view perm;
  };
  for (const Case& c : std::vector<Case>{{"/api/tax/upload-all", web::GuardKind::permission, "sales_view"},
                                         {"/api/tax/settings", web::GuardKind::permission, "settings"},
                                         {"/export/<key>", web::GuardKind::signed_in, ""},
                                         {"/logo", web::GuardKind::none, ""},
                                         {"/daily/delete/<sid>", web::GuardKind::permission, "sales_view"},
                                         {"/api/sales/<sale_id>/convert", web::GuardKind::permission, "sale_convert"},
                                         {"/payroll/receipt/<pid>", web::GuardKind::permission, "users"},
                                         {"/", web::GuardKind::signed_in, ""}}) {
    const auto* entry = web::find_route_guard(c.pattern);
    // Stops the test here, because the checks below read through the pointer.
    ASSERT_NE(entry, nullptr) << c.pattern;
    EXPECT_EQ(entry->kind, c.kind) << c.pattern;
    EXPECT_EQ(entry->perm, c.perm) << c.pattern;
  }
}

// An admin holds every permission whatever is stored. For other roles a valid list replaces the
// role's defaults and keeps its order, even when it is empty, while an empty string or unreadable
// JSON falls back to the defaults. An unknown role has no defaults and ends up with nothing.
TEST(Permissions, ResolutionRules) {
  using web::resolve_perms;
  auto all = web::role_default_perms("admin");
  EXPECT_EQ(all.size(), std::size(web::PERMISSIONS));
  EXPECT_EQ(resolve_perms("admin", R"(["pos"])"), all);
  EXPECT_EQ(resolve_perms("admin", "[]"), all);
  EXPECT_TRUE(resolve_perms("cashier", "[]").empty());
  EXPECT_EQ(resolve_perms("cashier", "not json"), web::role_default_perms("cashier"));
  EXPECT_EQ(resolve_perms("cashier", ""), web::role_default_perms("cashier"));
  EXPECT_EQ(resolve_perms("cashier", R"(["customers", "pos"])"), (std::vector<std::string>{"customers", "pos"}));
  EXPECT_TRUE(resolve_perms("waiter", "").empty());
  EXPECT_EQ(resolve_perms("stock", ""), (std::vector<std::string>{"product_manage", "stock_manage", "purchase_manage"}));
}

// The same rules through sign-in and the real pages.
TEST(Permissions, SignInLandingAndAccessFollowTheStoredAccount) {
  TestServer server;
  server.create_user("cash", "cashier", "pw1");
  server.create_user("empty", "cashier", "pw2", "[]");
  server.create_user("junk", "cashier", "pw3", "{oops");
  server.create_user("store", "stock", "pw4");
  server.create_user("odd", "waiter", "pw5");
  server.create_user("boss", "admin", "pw6", R"(["pos"])");

  struct Case {
    std::string user, password, landing;
    int pos_status;
  };
  for (const Case& c : std::vector<Case>{{"cash", "pw1", "/pos", 200},
                                         {"empty", "pw2", "/", 403},
                                         {"junk", "pw3", "/pos", 200},
                                         {"store", "pw4", "/", 403},
                                         {"odd", "pw5", "/", 403},
                                         {"boss", "pw6", "/pos", 200}}) {
    auto client = server.client();
    auto login = client.post_form("/login", {{"username", c.user}, {"password", c.password}});
    EXPECT_EQ(login.status, 302) << c.user;
    EXPECT_EQ(login.location(), c.landing) << c.user;
    EXPECT_EQ(client.get("/").status, 200) << c.user;
    auto pos = client.get("/pos");
    // For allowed users only the refusal is ruled out, so the till page may answer with another
    // status without failing this test.
    if (c.pos_status == 403) EXPECT_EQ(pos.status, 403) << c.user;
    else EXPECT_NE(pos.status, 403) << c.user;
  }
  // The stored list names only "pos", yet the settings page opens, because the admin role
  // overrides the list.
  auto boss = server.sign_in("boss", "pw6");
  EXPECT_EQ(boss.get("/settings").status, 200);
}

TEST(Permissions, JsonEndpointWithoutSignInRedirectsAndDeactivationSignsOut) {
  TestServer server;
  auto anonymous = server.client();
  auto reply = anonymous.post_json("/api/pos/checkout", {{"items", nlohmann::json::array()}});
  // An API call without a session gets the same redirect as a page, not a JSON error.
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.location(), "/login");

  int64_t id = server.create_user("leaving", "cashier", "pw");
  auto client = server.sign_in("leaving", "pw");
  EXPECT_EQ(client.get("/").status, 200);
  // The flag is changed behind the running session, and the client keeps its cookie. The redirect
  // on its next request shows that the account's state is checked again after sign-in.
  store::get_db().execute("UPDATE users SET active = 0 WHERE id = ?", {id});
  auto after = client.get("/");
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.location(), "/login");
  // A deactivated account cannot sign in again either.
  auto again = server.client().post_form("/login", {{"username", "leaving"}, {"password", "pw"}});
  // A refused sign-in shows the form again with status 200, so the status alone proves nothing and
  // the error text has to be checked. A successful one would redirect with 302.
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("用户名或密码错误"), std::string::npos);
}

}  // namespace
}  // namespace lojix::testing
