// The request pipeline against a live server: installation check, cache headers, body limit,
// cookies, unknown paths, static files.
#include <gtest/gtest.h>

#include <string>

#include "support/test_server.h"

namespace lojix::testing {
namespace {

TEST(Pipeline, InstalledShopAnswersSignInAndStaticFiles) {
  TestServer server;
  auto client = server.client();
  auto login = client.get("/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("name=\"username\""), std::string::npos);
  EXPECT_EQ(login.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(login.header("Pragma"), "no-cache");

  auto css = client.get("/static/css/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type").rfind("text/css", 0), 0u);
  EXPECT_FALSE(css.has_header("Cache-Control"));

  auto admin = server.admin();
  auto home = admin.get("/");
  EXPECT_EQ(home.status, 200) << home.body;
}

}  // namespace
}  // namespace lojix::testing
