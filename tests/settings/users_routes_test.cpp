// The user page: accounts, roles, the active flag and custom permission sets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/password.h"
#include "store/db.h"
#include "support/test_server.h"
#include "settings/page_text.h"

namespace lojix {
namespace {

using lojix::testing::HttpResult;
using lojix::testing::TestServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Posts the user page's forms and then reads the accounts back from the database, because a
// redirect alone does not show what was stored. The action field picks the operation: create and
// update redirect when they succeed, while perms answers JSON. account returns nothing for an
// unknown name, so a test can also prove that no account was made. The permissions column holds an
// empty text for the role's defaults or a JSON list for a custom set. Some sessions are opened
// before an update and used again after it, to see its effect on them.
std::optional<store::Row> account(const std::string& username) {
  return store::get_db().query_one("SELECT * FROM users WHERE username = ?", {username});
}

TEST(UsersPage, CreateAccounts) {
  TestServer server;
  auto admin = server.admin();
  HttpResult created = admin.post_form("/users", {{"action", "create"}, {"username", "  ana "}, {"password", " pw ana "},
                                                  {"full_name", " Ana Lima "}, {"pin", " 1234 "}, {"lang", " pt "}});
  EXPECT_EQ(created.status, 302);
  EXPECT_EQ(created.location(), "/users");
  auto ana = account("ana");
  ASSERT_TRUE(ana);
  EXPECT_EQ(ana->text("role"), "cashier") << "the default role";
  EXPECT_EQ(ana->text("full_name"), "Ana Lima");
  EXPECT_EQ(ana->text("pin"), "1234");
  EXPECT_EQ(ana->text("lang"), "pt");
  EXPECT_EQ(ana->integer("active"), 1);
  EXPECT_EQ(ana->text("permissions"), "");
  // Only the password keeps its outer spaces; the username, full name, PIN and language were
  // trimmed on the way in.
  EXPECT_TRUE(verify_password(ana->text("password_hash"), " pw ana ")) << "the password as typed";
  server.sign_in("ana", " pw ana ");

  // The name taken: the page with the error, and the first account unchanged.
  HttpResult again = admin.post_form("/users", {{"action", "create"}, {"username", "ana"}, {"password", "other"},
                                                {"role", "admin"}});
  // A refused create answers 200 with the page and not a redirect, so the message has to be
  // searched for; the status does not tell a refusal from a plain view.
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("用户名 ana 已存在"), std::string::npos);
  EXPECT_EQ(account("ana")->text("role"), "cashier");
  EXPECT_EQ(account("ana")->text("password_hash"), ana->text("password_hash"));

  // A username of spaces counts as empty once trimmed, and an absent password the same as an empty
  // one.
  for (const Fields& form : {Fields{{"action", "create"}, {"username", "  "}, {"password", "x"}},
                             Fields{{"action", "create"}, {"username", "rui"}, {"password", ""}},
                             Fields{{"action", "create"}, {"username", "rui"}}}) {
    HttpResult refused = admin.post_form("/users", form);
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find("用户名和密码必填"), std::string::npos);
  }
  EXPECT_FALSE(account("rui"));

  // A role is stored as sent.
  ASSERT_EQ(admin.post_form("/users", {{"action", "create"}, {"username", "zeca"}, {"password", "p"}, {"role", "stock"}})
                .status,
            302);
  EXPECT_EQ(account("zeca")->text("role"), "stock");
}

TEST(UsersPage, PermissionTextFromTheForm) {
  TestServer server;
  auto admin = server.admin();
  // The stored text is compared exactly, so the order sent, the space after the comma and the
  // unescaped ó are part of the rule. An empty list is a custom set with no permission in it,
  // which differs from an empty text. Both 1 and on count as ticked; an empty custom_perms does
  // not.
  struct Case {
    Fields extra;
    const char* stored;
  } cases[] = {
      {{{"custom_perms", "1"}, {"perms", "sales_view"}, {"perms", "pos"}}, R"(["sales_view", "pos"])"},
      {{{"custom_perms", "1"}}, "[]"},
      {{{"perms", "pos"}}, ""},  // not ticked: the role's defaults
      {{{"custom_perms", ""}, {"perms", "pos"}}, ""},
      {{{"custom_perms", "on"}, {"perms", "relatórios"}}, R"(["relatórios"])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "user" + std::to_string(n++);
    Fields form = {{"action", "create"}, {"username", name}, {"password", "pw"}};
    form.insert(form.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(admin.post_form("/users", form).status, 302);
    EXPECT_EQ(account(name)->text("permissions"), c.stored) << name;
  }

  // Action perms changes only the permission text and answers JSON.
  int64_t id = account("user0")->integer("id");
  // user0 was created with the same two permissions in the other order, so the reversed text
  // proves that this post wrote it.
  HttpResult answer = admin.post_form("/users", {{"action", "perms"}, {"user_id", std::to_string(id)},
                                                 {"custom_perms", "1"}, {"perms", "pos"}, {"perms", "sales_view"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(account("user0")->text("permissions"), R"(["pos", "sales_view"])");
  EXPECT_EQ(account("user0")->text("role"), "cashier");
}

TEST(UsersPage, UpdateAnAccount) {
  TestServer server;
  int64_t id = server.create_user("ana", "cashier", "pw-ana", R"(["pos"])");
  // Sets values that the next form omits or replaces: en must survive the missing lang field, 1
  // must give way to 77.
  store::get_db().execute("UPDATE users SET lang = 'en', pin = '1' WHERE id = ?", {id});
  auto admin = server.admin();
  // Signed in before the update, so that the request after it runs on a session that was already
  // open.
  auto ana = server.sign_in("ana", "pw-ana");
  ASSERT_EQ(ana.get("/pos").status, 200);

  // No active field: deactivated; no lang field: the language stays; custom_perms unticked: defaults.
  HttpResult updated = admin.post_form("/users", {{"action", "update"}, {"user_id", std::to_string(id)},
                                                  {"role", "stock"}, {"full_name", " Ana L. "}, {"pin", " 77 "}});
  EXPECT_EQ(updated.status, 302);
  EXPECT_EQ(updated.location(), "/users");
  auto row = account("ana");
  EXPECT_EQ(row->text("role"), "stock");
  EXPECT_EQ(row->integer("active"), 0);
  EXPECT_EQ(row->text("full_name"), "Ana L.");
  EXPECT_EQ(row->text("pin"), "77");
  EXPECT_EQ(row->text("lang"), "en");
  EXPECT_EQ(row->text("permissions"), "");
  HttpResult after = ana.get("/pos");
  EXPECT_EQ(after.status, 302) << "the open session of a deactivated account ends";
  EXPECT_EQ(after.location(), "/login");

  // Switches the account on again. The role is left out and falls back from stock to cashier, so a
  // form that omits it changes the role.
  ASSERT_EQ(admin.post_form("/users", {{"action", "update"}, {"user_id", std::to_string(id)}, {"active", "1"},
                                       {"lang", " pt "}, {"custom_perms", "1"}, {"perms", "sales_view"}})
                .status,
            302);
  row = account("ana");
  EXPECT_EQ(row->text("role"), "cashier") << "absent role: cashier";
  EXPECT_EQ(row->integer("active"), 1);
  EXPECT_EQ(row->text("lang"), "pt");
  EXPECT_EQ(row->text("permissions"), R"(["sales_view"])");
  auto again = server.sign_in("ana", "pw-ana");
  // The custom set holds only sales_view, so the page that opened earlier with pos is now refused.
  EXPECT_EQ(again.get("/pos").status, 403);
  EXPECT_EQ(again.get("/sales").status == 403, false);

  // A password field changes nothing: passwords are never changed here.
  std::string hash = account("ana")->text("password_hash");
  admin.post_form("/users", {{"action", "update"}, {"user_id", std::to_string(id)}, {"active", "1"},
                             {"password", "new"}});
  EXPECT_EQ(account("ana")->text("password_hash"), hash);
}

// No change may leave the shop without an active account that manages accounts: the last
// administrator cannot demote or deactivate themselves, nor lose the permission.
TEST(UsersPage, TheLastAccountManagerStays) {
  TestServer server;
  auto admin = server.admin();
  int64_t admin_id = account(server.options().admin_user)->integer("id");
  int64_t ana = server.create_user("ana", "cashier", "pw-ana");
  // The first form changes the role and keeps the account active. The second keeps the role but
  // has no active field, which would switch the account off.
  const std::vector<Fields> refused = {
      {{"action", "update"}, {"user_id", std::to_string(admin_id)}, {"role", "cashier"}, {"active", "1"}},
      {{"action", "update"}, {"user_id", std::to_string(admin_id)}, {"role", "admin"}},   // deactivated
  };
  for (const Fields& form : refused) {
    HttpResult answer = admin.post_form("/users", form);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("至少要保留一个能管理用户的启用账号"), std::string::npos);
    auto row = account(server.options().admin_user);
    EXPECT_EQ(row->text("role"), "admin");
    EXPECT_EQ(row->integer("active"), 1);
  }
  // With a second account that manages accounts, the first may step down.
  ASSERT_EQ(admin.post_form("/users", {{"action", "update"}, {"user_id", std::to_string(ana)}, {"role", "cashier"},
                                       {"active", "1"}, {"custom_perms", "1"}, {"perms", "users"}}).status, 302);
  // Allowed although the second account is a cashier: what counts is its users permission, not its
  // role. From here on that account is the only one able to manage accounts.
  EXPECT_EQ(admin.post_form("/users", {{"action", "update"}, {"user_id", std::to_string(admin_id)}, {"role", "cashier"},
                                       {"active", "1"}}).status, 302);
  // And the permission editor cannot take the permission from the last one holding it.
  auto ana_client = server.sign_in("ana", "pw-ana");
  // The sole holder tries to swap its own users permission for pos; action perms keeps the same
  // rule as update.
  HttpResult perms = ana_client.post_form("/users", {{"action", "perms"}, {"user_id", std::to_string(ana)},
                                                    {"custom_perms", "1"}, {"perms", "pos"}});
  EXPECT_EQ(perms.status, 400);
  EXPECT_EQ(account("ana")->text("permissions"), R"(["users"])");
}

TEST(UsersPage, UserIdThatIsNotAWholeNumber) {
  TestServer server;
  int64_t id = server.create_user("ana", "cashier", "pw-ana");
  auto admin = server.admin();
  // 1.5 and 2x begin with a digit, so reading just the leading number could hit account 1 or 2.
  for (const char* junk : {"abc", "1.5", "2x"}) {
    EXPECT_EQ(admin.post_form("/users", {{"action", "update"}, {"user_id", junk}, {"role", "admin"}}).status, 500);
    EXPECT_EQ(admin.post_form("/users", {{"action", "perms"}, {"user_id", junk}, {"custom_perms", "1"}}).status, 500);
  }
  EXPECT_EQ(account("ana")->text("role"), "cashier");
  EXPECT_EQ(account("ana")->integer("active"), 1);
  EXPECT_EQ(account("ana")->text("permissions"), "");
  // Empty means 0, which matches no account.
  EXPECT_EQ(admin.post_form("/users", {{"action", "update"}, {"user_id", ""}, {"role", "admin"}}).status, 302);
  // Still the one administrator from the start, so the form with the empty id promoted no one.
  EXPECT_EQ(store::get_db().scalar("SELECT COUNT(*) FROM users WHERE role = 'admin'").as_int(), 1);
  (void)id;
}

TEST(UsersPage, PageShowsAccountsAndTheEditorButNoHashes) {
  TestServer server;
  server.create_user("ana", "cashier", "pw-ana", R"(["pos"])");
  auto admin = server.admin();
  // An unknown action and a form without one show the same page as a plain visit.
  for (const HttpResult& page : {admin.get("/users"), admin.post_form("/users", {{"action", "other"}}),
                                 admin.post_form("/users", {})}) {
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("ana"), std::string::npos);
    EXPECT_EQ(page.body.find("$argon2"), std::string::npos);
    EXPECT_EQ(page.body.find("password_hash"), std::string::npos);
    // The groups in order of first appearance.
    size_t a = page.body.find("<legend>收银</legend>"), b = page.body.find("<legend>票据</legend>"),
           c = page.body.find("<legend>库存</legend>"), d = page.body.find("<legend>管理</legend>");
    // One check covers all four: npos is the largest size_t, so once d is found and the positions
    // rise from a to d, none of the others can be npos.
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_NE(page.body.find("进入收银台开单收款"), std::string::npos);
    // The data embedded in the page has to list the groups in the same order as the legends.
    EXPECT_NE(page.body.find(R"("perm_groups_order":["收银","票据","库存","管理"])"), std::string::npos);
  }
  for (const char* lang : {"pt", "en"}) {
    admin.get(std::string("/lang/") + lang);
    HttpResult page = admin.get("/users");
    EXPECT_EQ(lojix::testing::chinese_outside_scripts(page.body), "") << lang;
    // The username is taken, so this brings up the error message; the account names here are in
    // Latin letters, so Chinese found in the page is untranslated text.
    HttpResult error = admin.post_form("/users", {{"action", "create"}, {"username", "ana"}, {"password", "x"}});
    EXPECT_EQ(lojix::testing::chinese_outside_scripts(error.body), "") << lang;
  }
  server.create_user("rui", "cashier", "pw-rui");
  EXPECT_EQ(server.sign_in("rui", "pw-rui").get("/users").status, 403);
}

}  // namespace
}  // namespace lojix
