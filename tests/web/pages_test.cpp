// Every page that exists, rendered for an administrator of an installed demo shop in Portuguese and
// in English, keeps no Chinese text outside scripts and styles. Also the language rules of pages.
#include <gtest/gtest.h>

#include <algorithm>

#include "i18n/i18n.h"
#include "store/db.h"
#include "support/test_server.h"
#include "web/pipeline.h"

namespace lojix::testing {
namespace {

// GET routes that act instead of showing something: they would sign the client out, print or
// open a window on the machine.
const std::vector<std::string> NOT_PAGES = {"/logout", "/print/test", "/docs/open-folder"};

// Language choices show each language in its own script: "中文" is the name of Chinese, written
// as text or as character references (which the finder may report one by one).
std::string decode_references(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end = text.find(';', i);
    if (text.compare(i, 2, "&#") == 0 && end != std::string::npos && end - i <= 9) {
      unsigned long code = std::stoul(text.substr(i + 2, end - i - 2));
      if (code >= 0x800 && code <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> chinese_left(const std::string& html) {
  auto found = i18n::untranslated_chinese(html);
  auto is_language_name = [](const std::string& finding) {
    size_t start = finding.rfind("> ");
    std::string text = decode_references(start == std::string::npos ? finding : finding.substr(start + 2));
    return text == "中文" || text == "中" || text == "文";
  };
  found.erase(std::remove_if(found.begin(), found.end(), is_language_name), found.end());
  return found;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "  " + item + "\n";
  return out;
}

TEST(Pages, EveryPageIsFullyTranslated) {
  TestServer server;
  std::vector<std::string> pages;
  for (const auto& route : web::app().router.routes()) {
    if (route->method != "GET" || route->pattern.find('<') != std::string::npos) continue;
    if (std::find(NOT_PAGES.begin(), NOT_PAGES.end(), route->pattern) != NOT_PAGES.end()) continue;
    pages.push_back(route->pattern);
  }
  ASSERT_FALSE(pages.empty());
  for (const char* lang : {"pt", "en"}) {
    auto admin = server.admin();
    ASSERT_EQ(admin.get(std::string("/lang/") + lang).status, 302);
    int checked = 0;
    for (const auto& path : pages) {
      auto reply = admin.get(path);
      if (reply.header("Content-Type").rfind("text/html", 0) != 0 || reply.status != 200) continue;
      ++checked;
      EXPECT_NE(reply.body.find(std::string("<html lang=\"") + lang + "\""), std::string::npos) << path;
      auto left = chinese_left(reply.body);
      EXPECT_TRUE(left.empty()) << lang << " " << path << " still shows:\n" << join(left);
    }
    EXPECT_GE(checked, 1) << lang;
  }
  // The pages seen before sign-in, too.
  for (const char* lang : {"pt", "en"}) {
    auto visitor = server.client();
    visitor.get(std::string("/lang/") + lang);
    auto login = visitor.get("/login");
    EXPECT_TRUE(chinese_left(login.body).empty()) << lang << " /login:\n" << join(chinese_left(login.body));
    auto failed = visitor.post_form("/login", {{"username", "x"}, {"password", "y"}});
    EXPECT_TRUE(chinese_left(failed.body).empty()) << lang << " failed sign-in:\n" << join(chinese_left(failed.body));
  }
}

TEST(Pages, WizardPagesAreFullyTranslated) {
  TestServer::Options options;
  options.installed = false;
  TestServer server(options);
  for (const char* lang : {"pt", "en"}) {
    auto client = server.client();
    client.get(std::string("/lang/") + lang);  // before installation this changes nothing
    auto setup = client.get("/setup");
    EXPECT_NE(setup.body.find("<html lang=\"zh\""), std::string::npos);
  }
  // Translated pages of the wizard are reached through a session that already chose a language:
  // the terminal path marks it, after which /lang applies.
  auto client = server.client();
  client.post_form("/setup", {{"role", "terminal"}, {"host", "10.0.0.1:5055"}, {"terminal_name", ""}});
  for (const char* lang : {"pt", "en"}) {
    client.get(std::string("/lang/") + lang);
    for (const char* path : {"/setup", "/terminal-info"}) {
      auto reply = client.get(path);
      ASSERT_EQ(reply.status, 200) << path;
      auto left = chinese_left(reply.body);
      EXPECT_TRUE(left.empty()) << lang << " " << path << ":\n" << join(left);
    }
    auto error = client.post_form("/setup", {{"role", "terminal"}, {"host", ""}});
    EXPECT_TRUE(chinese_left(error.body).empty()) << lang << " wizard error:\n" << join(chinese_left(error.body));
  }
}

TEST(Pages, LanguageFollowsSessionThenShopThenChinese) {
  TestServer server;
  store::get_db().execute("UPDATE settings SET lang = 'pt' WHERE id = 1");
  auto admin = server.admin();
  EXPECT_NE(admin.get("/").body.find("<html lang=\"pt\""), std::string::npos);  // the shop's language
  admin.get("/lang/en");
  EXPECT_NE(admin.get("/").body.find("<html lang=\"en\""), std::string::npos);  // the session's choice
  // An unknown code changes nothing and goes back where the browser came from.
  auto odd = admin.get("/lang/xx", {{"Referer", "http://127.0.0.1/sales?day=1"}});
  EXPECT_EQ(odd.status, 302);
  EXPECT_EQ(odd.location(), "http://127.0.0.1/sales?day=1");
  EXPECT_NE(admin.get("/").body.find("<html lang=\"en\""), std::string::npos);
  EXPECT_EQ(admin.get("/lang/pt").location(), "/login");
  // Signed out, the session is empty again: Chinese until a language is chosen.
  admin.get("/logout");
  EXPECT_NE(admin.get("/login").body.find("<html lang=\"zh\""), std::string::npos);
  admin.get("/lang/pt");
  EXPECT_NE(admin.get("/login").body.find("<html lang=\"pt\""), std::string::npos);
}

TEST(Pages, SignInTakesTheUsersLanguageOrKeepsTheSessions) {
  TestServer server;
  int64_t id = server.create_user("ana", "cashier", "pw");
  store::get_db().execute("UPDATE users SET lang = 'en' WHERE id = ?", {id});
  server.create_user("rui", "stock", "pw");
  auto ana = server.client();
  ana.get("/lang/pt");
  ana.post_form("/login", {{"username", "ana"}, {"password", "pw"}});
  EXPECT_NE(ana.get("/").body.find("<html lang=\"en\""), std::string::npos);
  auto rui = server.client();
  rui.get("/lang/pt");
  rui.post_form("/login", {{"username", "rui"}, {"password", "pw"}});
  EXPECT_NE(rui.get("/").body.find("<html lang=\"pt\""), std::string::npos);
}

TEST(Pages, FailedSignInLooksTheSameWhetherOrNotTheUserExists) {
  TestServer server;
  server.create_user("ana", "cashier", "right");
  auto unknown = server.client().post_form("/login", {{"username", "nobody"}, {"password", "x"}});
  auto wrong = server.client().post_form("/login", {{"username", "ana"}, {"password", "x"}});
  auto spaced = server.client().post_form("/login", {{"username", "  ana "}, {"password", "right"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_NE(unknown.body.find("用户名或密码错误"), std::string::npos);
  EXPECT_FALSE(unknown.has_header("Set-Cookie") && unknown.header("Set-Cookie").find("user_id") != std::string::npos);
  EXPECT_EQ(spaced.status, 302);  // the name is trimmed, the password is not
  auto padded = server.client().post_form("/login", {{"username", "ana"}, {"password", " right"}});
  EXPECT_EQ(padded.status, 200);
}

}  // namespace
}  // namespace lojix::testing
