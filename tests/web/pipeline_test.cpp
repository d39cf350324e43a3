// The request pipeline against a live server: installation check, cache headers, the body limit,
// path parameters, failures, static files and bodies that are not what they claim.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/json_input.h"
#include "store/db.h"
#include "support/test_server.h"
#include "web/guards.h"
#include "web/pipeline.h"

namespace lojix::testing {
namespace {

using nlohmann::json;

// 3 * 1024 * 1024 bytes, the largest body still accepted: the tests below send exactly this many
// and expect 200, then one more and expect 413.
constexpr size_t LIMIT = 3145728;

// The router is handed the address of this guard, so it lives at namespace scope and outlasts
// every server the tests start. GuardKind::none lets clients that never signed in reach the
// probes.
const web::RouteGuard OPEN_ROUTE{"", web::GuardKind::none, ""};

// Routes that exist only in these tests, to look at the pipeline around a handler.
void add_probe_routes(web::AppRouter& router) {
  // One handler reads the body both as JSON and as a form, so the same route serves every content
  // type. For "big" only the length comes back, which keeps the reply small when the request is 3
  // MiB.
  router.add_unlisted("POST", "/probe/echo", &OPEN_ROUTE, [](web::Request& request) {
    return web::ok({{"body", request.json_body()}, {"field", request.form("field")},
                    {"size", request.form("big").size()}});
  });
  router.add_unlisted("GET", "/probe/item/<sale_id>", &OPEN_ROUTE, [](web::Request& request) {
    return web::ok({{"id", request.param_int("sale_id")}});
  });
  router.add_unlisted("GET", "/probe/file/<folder>/<filename>", &OPEN_ROUTE, [](web::Request& request) {
    return web::ok({{"folder", request.param("folder")}, {"filename", request.param("filename")}});
  });
  // The return type is spelled out because the lambda only throws, and would otherwise be deduced
  // as void. The exception leaves while the Tx is open and uncommitted, so the inserted row must
  // vanish with it.
  router.add_unlisted("POST", "/probe/fail", &OPEN_ROUTE, [](web::Request& request) -> web::Reply {
    store::Tx tx(request.db());
    request.db().execute("INSERT INTO categories (name, kind) VALUES ('probe-category', 'general')");
    throw std::runtime_error("secret detail of the failure");
  });
  // Begins a write, never commits, and answers as if all went well.
  router.add_unlisted("POST", "/probe/forget", &OPEN_ROUTE, [](web::Request& request) {
    // Opened directly on the connection instead of through a Tx, so no destructor in the handler
    // ends the transaction; whatever runs after the handler has to.
    request.db().begin_immediate();
    request.db().execute("INSERT INTO categories (name, kind) VALUES ('forgotten', 'general')");
    return web::ok();
  });
  router.add_unlisted("GET", "/probe/number", &OPEN_ROUTE, [](web::Request& request) {
    return web::ok({{"n", parse_real(request.query("n"))}});
  });
}

TestServer::Options probe_options(bool installed = true) {
  TestServer::Options options;
  options.installed = installed;
  options.extra_routes = add_probe_routes;
  return options;
}

TEST(Pipeline, BeforeInstallationEverythingLeadsToTheWizard) {
  TestServer server(probe_options(false));
  auto client = server.client();
  // "/lang/pt" is in the list on purpose: it must be redirected like the rest and must not record
  // the language, which the check of the wizard page afterwards relies on.
  for (const char* path : {"/", "/login", "/no/such/page", "/lang/pt", "/pos"}) {
    auto reply = client.get(path);
    EXPECT_EQ(reply.status, 302) << path;
    EXPECT_EQ(reply.location(), "/setup") << path;
  }
  // The language did not change on the way: the wizard is still Chinese.
  auto setup = client.get("/setup");
  EXPECT_EQ(setup.status, 200);
  EXPECT_NE(setup.body.find("<html lang=\"zh\">"), std::string::npos);
  // The wizard's companions are exempt from the redirect; otherwise its page would load without
  // its stylesheet.
  EXPECT_EQ(client.get("/terminal-info").status, 200);
  EXPECT_EQ(client.get("/static/css/app.css").status, 200);
}

TEST(Pipeline, CacheHeadersOnlyOnHtml) {
  TestServer server(probe_options());
  auto client = server.client();
  auto html = client.get("/login");
  EXPECT_EQ(html.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(html.header("Pragma"), "no-cache");
  auto data = client.post_json("/probe/echo", {{"a", 1}});
  EXPECT_EQ(data.status, 200);
  EXPECT_FALSE(data.has_header("Cache-Control"));
  EXPECT_FALSE(data.has_header("Pragma"));
  auto css = client.get("/static/js/app.js");
  EXPECT_EQ(css.status, 200);
  EXPECT_FALSE(css.has_header("Cache-Control"));
}

TEST(Pipeline, UnknownPathsAndMethods) {
  TestServer server(probe_options());
  auto client = server.client();
  EXPECT_EQ(client.get("/no/such/page").status, 404);
  // A trailing slash is not trimmed: "/login/" is a different, unknown path even though "/login"
  // exists.
  EXPECT_EQ(client.get("/login/").status, 404);
  // The path is known but not for this method, which gives 405 instead of the 404 of an unknown
  // path.
  EXPECT_EQ(client.request("PUT", "/login", "x", "text/plain").status, 405);
  EXPECT_EQ(client.request("DELETE", "/").status, 405);
}

TEST(Pipeline, WholeNumberAndTextParameters) {
  TestServer server(probe_options());
  auto client = server.client();
  // Leading zeros are allowed and the number is read as decimal: 0042 gives 42, where octal would
  // give 34.
  auto item = client.get("/probe/item/0042");
  ASSERT_EQ(item.status, 200);
  EXPECT_EQ(item.json()["id"], 42);
  // A value that is not a plain whole number makes the route not match, so the answer is 404 and
  // not a failure. The twenty-digit one is larger than any 64-bit integer, and "1/2" shows that
  // this kind of parameter does not span a slash.
  for (const char* bad : {"/probe/item/abc", "/probe/item/-1", "/probe/item/1.5", "/probe/item/",
                          "/probe/item/99999999999999999999", "/probe/item/1/2"})
    EXPECT_EQ(client.get(bad).status, 404) << bad;
  // The first slash ends the folder, while the last parameter takes the rest, slashes included,
  // with %20 decoded to a space.
  auto file = client.get("/probe/file/receipts/TL/2024/a%20b.pdf");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.json()["folder"], "receipts");
  EXPECT_EQ(file.json()["filename"], "TL/2024/a b.pdf");
  EXPECT_EQ(client.get("/probe/file/receipts").status, 404);
  EXPECT_EQ(client.get("/probe/file/receipts/").status, 404);
}

TEST(Pipeline, BodiesThatAreNotJsonObjectsReadAsEmpty) {
  TestServer server(probe_options());
  auto client = server.client();
  struct Case {
    std::string body, type;
  };
  for (const Case& c : std::vector<Case>{{"not json", "application/json"},
                                         {"[1, 2]", "application/json"},
                                         {"", "application/json"},
                                         {"\"text\"", "application/json"},
                                         {"{\"a\": 1", "text/plain"}}) {
    auto reply = client.post_raw("/probe/echo", c.body, c.type);
    ASSERT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.json()["body"], json::object()) << c.body;
  }
  // Only a body sent as JSON reads as JSON: a form of another site can post text/plain.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", ""})
    EXPECT_EQ(client.post_raw("/probe/echo", "{\"a\": [1]}", type).json()["body"], json::object()) << type;
  // Parameters after the type and its letter case do not matter: the same bytes that read as empty
  // above now give the object.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON"})
    EXPECT_EQ(client.post_raw("/probe/echo", "{\"a\": [1]}", type).json()["body"], json({{"a", {1}}})) << type;
}

TEST(Pipeline, FailureIsA500WithoutDetailAndLeavesNothingCommitted) {
  TestServer server(probe_options());
  auto client = server.client();
  auto reply = client.post_json("/probe/fail", json::object());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.find("secret detail"), std::string::npos);
  // Headers are searched as well as the body, since an HTTP library may copy an exception's text
  // into one.
  for (const auto& [name, value] : reply.headers) EXPECT_EQ(value.find("secret detail"), std::string::npos) << name;
  auto db = store::get_db();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM categories WHERE name = 'probe-category'").as_int(), 0);
  // Work a handler leaves uncommitted is discarded when the request ends, and the next requests
  // (on whatever worker serves them) start outside any transaction.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(client.post_json("/probe/forget", json::object()).status, 200) << i;
  // SQLite refuses a BEGIN inside an open transaction, so one left behind on a reused connection
  // would have made a later round fail. The zero shows the work was discarded, not committed late.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM categories WHERE name = 'forgotten'").as_int(), 0);
  // A number that does not parse ends the same way.
  EXPECT_EQ(client.get("/probe/number?n=abc").status, 500);
  // Parsers such as strtod read "inf" as a valid number; here it has to fail just as "abc" does.
  EXPECT_EQ(client.get("/probe/number?n=inf").status, 500);
  EXPECT_EQ(client.get("/probe/number?n=%201.5%20").json()["n"], 1.5);
}

// Every way of sending a body meets the same limit of 3 MiB, and nothing smaller.
TEST(Pipeline, BodyLimitIsThreeMebibytesForEveryKindOfBody) {
  TestServer server(probe_options());
  auto client = server.client();

  // The prefix is 12 bytes and counts towards the limit, so "big" gets 3145728 - 12 = 3145716
  // letters and the whole body is exactly LIMIT.
  std::string field = "field=x&big=";
  std::string at_limit = field + std::string(LIMIT - field.size(), 'a');
  auto fits = client.post_raw("/probe/echo", at_limit, "application/x-www-form-urlencoded");
  ASSERT_EQ(fits.status, 200);
  EXPECT_EQ(fits.json()["field"], "x");
  EXPECT_EQ(fits.json()["size"], LIMIT - field.size());

  EXPECT_EQ(client.post_raw("/probe/echo", at_limit + "a", "application/x-www-form-urlencoded").status, 413);
  // Braces nested this deep would be refused as JSON too; 413 shows that the size is judged first.
  EXPECT_EQ(client.post_raw("/probe/echo", std::string(LIMIT + 1, '{'), "application/json").status, 413);
  EXPECT_EQ(client.post_raw("/login", std::string(LIMIT + 1, 'a'), "application/octet-stream").status, 413);

  // The file part alone is over the limit, so the result does not depend on the bytes that
  // boundaries and part headers add.
  httplib::MultipartFormDataItems items = {{"logo", std::string(LIMIT + 1, 'p'), "logo.png", "image/png"}};
  EXPECT_EQ(client.post_multipart("/probe/echo", items).status, 413);

  // Chunked: no Content-Length announces the size, the count happens while reading.
  auto chunked = [&](size_t total) {
    // Lives outside the provider lambda because httplib calls that repeatedly, once per block,
    // until done() is signalled.
    size_t sent = 0;
    auto result = client.raw().Post(
        "/probe/echo",
        [&](size_t, httplib::DataSink& sink) {
          // The last block is cut to what remains: LIMIT + 1 goes out as 48 blocks of 65536 bytes
          // and one of a single byte.
          std::string block(std::min<size_t>(65536, total - sent), 'b');
          sent += block.size();
          sink.write(block.data(), block.size());
          if (sent == total) sink.done();
          return true;
        },
        "application/octet-stream");
    // Without a response the status is 0, which matches neither expectation, so a dropped
    // connection cannot pass for a refusal.
    return result ? result->status : 0;
  };
  EXPECT_EQ(chunked(LIMIT + 1), 413);
  EXPECT_EQ(chunked(LIMIT), 200);
  // The connection is still good for the next request.
  EXPECT_EQ(client.get("/login").status, 200);
}

TEST(Pipeline, StaticFilesStayInsideTheirFolder) {
  TestServer server(probe_options());
  auto client = server.client();
  // Only the start is compared, which leaves room for a charset after the type.
  EXPECT_EQ(client.get("/static/js/app.js").header("Content-Type").rfind("text/javascript", 0), 0u);
  for (const char* path : {"/static/../schema.sql", "/static/%2e%2e/schema.sql", "/static/css/../../schema.sql",
                           "/static/", "/static/css", "/static/nothing.css", "/static/.hidden"})
    EXPECT_EQ(client.get(path).status, 404) << path;
}

}  // namespace
}  // namespace lojix::testing
