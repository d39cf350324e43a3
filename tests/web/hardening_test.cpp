// What a careless or hostile client can send the server: bodies that must be refused before any
// handler runs, and stored text that must never break a document or a sign-in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "accounts/users.h"
#include "common/time.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "web/guards.h"
#include "web/pipeline.h"

namespace lojix::testing {
namespace {

using nlohmann::json;

// A held cart whose one line carries a note nested `depth` levels deep; the whole body is three
// levels deeper (the body, the cart, the line).
std::string nested_cart(int depth, const std::string& note = "") {
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "[", close += "]";
  return "{\"cart\": [{\"product_id\": 1, \"qty\": 1, \"price\": 50, \"note\": " +
         (depth > 0 ? open + close : "\"" + note + "\"") + "}]}";
}

TEST(BadBodies, JsonNestedDeeperThanSixtyFourLevelsIsRefusedAndTheServerStaysUp) {
  TestServer server;
  server.create_user("ana", "cashier", "pw-ana");
  auto ana = server.sign_in("ana", "pw-ana");
  store::Db db = store::get_db();
  auto held = [&] { return db.scalar("SELECT COUNT(*) FROM suspended_carts").as_int(); };
  struct Case {
    int depth;
    int status;
  };
  for (Case c : {Case{61, 200}, Case{62, 400}, Case{200, 400}, Case{65000, 400}}) {
    int64_t before = held();
    auto reply = ana.post_raw("/api/pos/suspend", nested_cart(c.depth), "application/json");
    EXPECT_EQ(reply.status, c.status) << c.depth;
    if (c.status == 400) {
      EXPECT_EQ(reply.json()["ok"], false) << c.depth;
      EXPECT_EQ(held(), before) << c.depth;
    }
  }
  // Brackets inside strings are text, not nesting.
  auto text = ana.post_raw("/api/pos/suspend", nested_cart(0, std::string(5000, '[') + "\\\"{"), "application/json");
  EXPECT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(ana.get("/api/pos/suspended").status, 200);
}

TEST(BadBodies, FieldsThatAreNotUtf8AreRefusedAndNothingIsStored) {
  TestServer server;
  auto admin = server.admin();
  store::Db db = store::get_db();
  auto customers = [&] { return db.scalar("SELECT COUNT(*) FROM customers").as_int(); };
  for (const std::string& bad : {std::string("Jo\xe3o"), std::string("\xff\xfe"), std::string("a\xc0\xafz"),
                                std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80")}) {
    int64_t before = customers();
    auto reply = admin.post_raw("/api/customers/create", json({{"name", "x"}}).dump().replace(10, 1, bad + "\""),
                                "application/json");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["ok"], false);
    auto form = admin.post_form("/users", {{"username", "u" + bad}, {"password", "pw-long-enough"}, {"role", "cashier"}});
    EXPECT_EQ(form.status, 400);
    EXPECT_EQ(customers(), before);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM users WHERE username LIKE 'u%'").as_int(), 0);
  }
  // Well-formed text in every script still goes through.
  auto fine = admin.post_json("/api/customers/create", {{"name", "João 陈 Ωμέγα 😀"}});
  EXPECT_EQ(fine.status, 200) << fine.body;
}

TEST(BadBodies, StoredTextThatIsNotUtf8NeverBreaksASignInOrADocument) {
  TestServer server;
  store::Db db = store::get_db();
  server.create_user("rui", "cashier", "pw-rui");
  // A language stored with bytes that are not UTF-8 goes into the session cookie at sign-in.
  db.execute("UPDATE users SET lang = 'p\xfe' WHERE username = 'rui'");
  auto rui = server.client();
  auto signed_in = rui.post_form("/login", {{"username", "rui"}, {"password", "pw-rui"}});
  EXPECT_EQ(signed_in.status, 302) << signed_in.body;
  EXPECT_EQ(signed_in.location(), "/pos");
  EXPECT_EQ(rui.get("/pos").status, 200);

  db.execute("INSERT INTO customers (name, nif, phone) VALUES ('Loja \xe3\x28 Lda', '', '')");
  int64_t customer = db.last_insert_id();
  db.execute("UPDATE settings SET company_name = 'Mercado \xc3 Teste' WHERE id = 1");
  db.execute(
      "INSERT INTO sales (receipt_no, doc_type, terminal_id, user_id, subtotal, discount, vat_amount, total, "
      "created_at, customer_id, customer_name) VALUES ('TL-20250314-0001', 'talao', 1, 1, 50, 0, 6.52, 50, "
      "'2025-03-14 09:05:12', ?, 'Loja \xe3\x28 Lda')",
      {customer});
  int64_t sale = db.last_insert_id();
  auto pdf = server.admin().get("/receipt/pdf/" + std::to_string(sale));
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body.rfind("%PDF", 0), 0u);
}

// Requests that act must come from the application's own pages; the headers a browser sends say
// where a request comes from.
TEST(Origins, ActingRequestsFromAnotherSiteAreRefused) {
  TestServer server;
  auto admin = server.admin();
  std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  std::string other_port = "http://127.0.0.1:" + std::to_string(server.port() + 1);
  store::Db db = store::get_db();
  auto customers = [&] { return db.scalar("SELECT COUNT(*) FROM customers").as_int(); };
  struct Case {
    httplib::Headers headers;
    bool allowed;
  };
  std::vector<Case> cases = {
      {{}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", own}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", own}}, true},
      {{{"Origin", other_port}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "http://evil.example"}, {"Referer", own + "/pos"}}, false},
      {{{"Referer", own + "/pos"}}, true},
      {{{"Referer", other_port + "/page"}}, false},
      {{{"Referer", "http://127.0.0.1:" + std::to_string(server.port()) + "0/x"}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    int64_t before = customers();
    auto created = admin.request("POST", "/api/customers/create", json({{"name", "Cliente " + std::to_string(i)}}).dump(),
                                 "application/json", c.headers);
    EXPECT_EQ(created.status, c.allowed ? 200 : 403) << i;
    EXPECT_EQ(customers(), before + (c.allowed ? 1 : 0)) << i;
    if (!c.allowed) {
      EXPECT_EQ(created.json()["ok"], false) << i;
      for (const char* path : {"/receipt/open/1", "/docs/open-folder", "/docs/open/receipts/x.pdf", "/logout"})
        EXPECT_EQ(admin.get(path, c.headers).status, 403) << i << " " << path;
      // Pages that only show stay open to links from anywhere.
      EXPECT_EQ(admin.get("/", c.headers).status, 200) << i;
    }
  }
  // Still signed in after every refused sign-out.
  EXPECT_EQ(admin.get("/users").status, 200);
}

// A session is a row of its own: signing out revokes it, deactivating a user revokes every one of
// theirs, and none lives longer than 30 days from its sign-in, however busy.
TEST(Sessions, SignOutAndDeactivationRevokeAndNothingLivesPastThirtyDays) {
  TestServer server;
  store::Db db = store::get_db();
  auto admin = server.admin();
  auto copy = server.client();
  copy.cookies() = admin.cookies();
  ASSERT_EQ(copy.get("/users").status, 200);
  auto row = db.query_one("SELECT * FROM sessions ORDER BY started_unix DESC, rowid DESC LIMIT 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer("revoked"), 0);
  EXPECT_EQ(row->text("id").size(), 32u);
  EXPECT_FALSE(row->text("started_at").empty());
  ASSERT_EQ(admin.get("/logout").status, 302);
  EXPECT_EQ(db.scalar("SELECT revoked FROM sessions WHERE id = ?", {row->text("id")}).as_int(), 1);
  auto stolen = copy.get("/users");
  EXPECT_EQ(stolen.status, 302);
  EXPECT_EQ(stolen.location(), "/login");

  int64_t rui = server.create_user("rui", "admin", "pw-rui-1");
  auto first = server.sign_in("rui", "pw-rui-1");
  auto second = server.sign_in("rui", "pw-rui-1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND revoked = 0", {rui}).as_int(), 2);
  // The administrator "admin" still manages the accounts, so rui may be deactivated.
  auto manages = [](std::string_view role, std::string_view) { return role == "admin"; };
  ASSERT_TRUE(accounts::update_user(db, {rui, "admin", "", "", "", false, std::nullopt}, manages).ok());
  ASSERT_TRUE(accounts::update_user(db, {rui, "admin", "", "", "", true, std::nullopt}, manages).ok());
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND revoked = 0", {rui}).as_int(), 0);
  // Active again, but the cookies of before stay void.
  for (auto* client : {&first, &second}) EXPECT_EQ(client->get("/users").status, 302);

  // In use every day, the cookie is never renewed, and on day 31 it signs nobody in.
  auto busy = server.sign_in("rui", "pw-rui-1");
  for (int day : {1, 10, 29}) {
    set_test_clock([day] { return std::time(nullptr) + day * 24LL * 3600; });
    auto reply = busy.get("/users");
    EXPECT_EQ(reply.status, 200) << day;
    EXPECT_FALSE(reply.has_header("Set-Cookie")) << day;
  }
  set_test_clock([] { return std::time(nullptr) + 31 * 24LL * 3600; });
  EXPECT_EQ(busy.get("/users").status, 302);
  set_test_clock({});
  // The table holds the limit too, whatever the cookie says.
  auto late = server.sign_in("rui", "pw-rui-1");
  ASSERT_EQ(late.get("/users").status, 200);
  db.execute("UPDATE sessions SET started_unix = started_unix - 31 * 86400 WHERE user_id = ? AND revoked = 0", {rui});
  EXPECT_EQ(late.get("/users").status, 302);
}

// A write that fails for lack of space answers what happened, in the user's language, and the
// request's work is rolled back.
TEST(Storage, AFullDiskAnswersAClearErrorAndSavesNothing) {
  static const web::RouteGuard open_route{"", web::GuardKind::none, ""};
  TestServer::Options options;
  options.extra_routes = [](web::AppRouter& router) {
    auto fill = [](web::Request& request) -> web::Reply {
      store::Db& db = request.db();
      // The database may not grow past the pages it has: the next big row finds the disk full.
      int64_t pages = db.scalar("PRAGMA page_count").as_int();
      db.scalar("PRAGMA max_page_count = " + std::to_string(pages));
      try {
        store::Tx tx(db);
        db.execute("INSERT INTO categories (name, kind) VALUES (?, 'general')", {std::string(200000, 'x')});
        tx.commit();
      } catch (...) {
        db.scalar("PRAGMA max_page_count = 1073741823");
        throw;
      }
      return web::ok();
    };
    router.add_unlisted("POST", "/probe/full", &open_route, fill);
    router.add_unlisted("POST", "/api/probe/full", &open_route, fill);
  };
  TestServer server(options);
  store::Db db = store::get_db();
  auto client = server.client();
  auto api = client.post_json("/api/probe/full", json::object());
  EXPECT_EQ(api.status, 507);
  EXPECT_EQ(api.json()["ok"], false);
  EXPECT_EQ(api.json()["error"], "磁盘已满，操作未保存");
  ASSERT_EQ(client.get("/lang/pt").status, 302);
  auto page = client.post_form("/probe/full", {{"a", "b"}});
  EXPECT_EQ(page.status, 507);
  EXPECT_NE(page.body.find("O disco está cheio"), std::string::npos) << page.body;
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM categories WHERE length(name) = 200000").as_int(), 0);
  // Other failures stay a bare 500.
  EXPECT_EQ(client.get("/login").status, 200);
}

TEST(Headers, EveryAnswerRefusesForeignFramesAndSniffingAndNulPathsAreNotFiles) {
  TestServer server;
  auto admin = server.admin();
  for (const char* path : {"/", "/login", "/static/js/app.js", "/no/such/page", "/api/pos/suspended"}) {
    auto reply = admin.get(path);
    EXPECT_EQ(reply.header("X-Frame-Options"), "SAMEORIGIN") << path;
    EXPECT_EQ(reply.header("Content-Security-Policy"), "frame-ancestors 'self'") << path;
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(reply.header("Referrer-Policy"), "same-origin") << path;
  }
  for (const char* path : {"/static/js/app.js%00.png", "/static/js/app.js%00", "/static/css%00/app.css"})
    EXPECT_EQ(admin.get(path).status, 404) << path;
  EXPECT_EQ(admin.get("/static/js/app.js").status, 200);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The data folder holds the password hashes and the customers: nobody else's to read.
TEST(DataFolder, IsTheOwnersOnlyAndIsCorrectedAtStart) {
  TempHome home;
  store::init_db("retail");
  auto database = store::database_path();
  EXPECT_EQ(mode_of(home.data()), 0700u);
  EXPECT_EQ(mode_of(database), 0600u);
  ::chmod(home.data().c_str(), 0755);
  ::chmod(database.c_str(), 0644);
  store::init_db();
  EXPECT_EQ(mode_of(home.data()), 0700u);
  EXPECT_EQ(mode_of(database), 0600u);
  for (const char* suffix : {"-wal", "-shm"})
    if (std::filesystem::exists(database.string() + suffix)) {
      EXPECT_EQ(mode_of(database.string() + suffix) & 077, 0u);
    }
}

}  // namespace
}  // namespace lojix::testing
