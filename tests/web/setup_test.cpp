// The installation wizard: the terminal path writes the configuration file, the host path installs
// the shop, and bad numbers leave nothing behind.
#include <gtest/gtest.h>

#include "common/client_config.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

TestServer::Options fresh_machine() {
  TestServer::Options options;
  options.installed = false;
  return options;
}

int64_t count(const char* table) {
  auto db = store::get_db();
  return db.scalar(std::string("SELECT COUNT(*) FROM ") + table).as_int();
}

TEST(Wizard, TerminalPathWritesTheConfigurationAndLetsThisBrowserThrough) {
  TestServer server(fresh_machine());
  struct Case {
    std::string typed, stored;
  };
  for (const Case& c : std::vector<Case>{{" 192.168.1.10:5055/ ", "http://192.168.1.10:5055"},
                                         {"https://host.local///", "https://host.local"},
                                         {"HTTP://10.0.0.1:5055", "http://10.0.0.1:5055"},
                                         {"Https://caixa.local/", "https://caixa.local"},
                                         {"httphost.local:5055", "http://httphost.local:5055"},
                                         {"http://10.0.0.2:5055", "http://10.0.0.2:5055"}}) {
    auto client = server.client();
    auto reply = client.post_form("/setup", {{"role", "terminal"}, {"host", c.typed}, {"terminal_name", " Caixa 2 "}});
    ASSERT_EQ(reply.status, 302) << c.typed;
    EXPECT_EQ(reply.location(), "/terminal-info");
    auto config = read_client_config();
    ASSERT_TRUE(config) << c.typed;
    EXPECT_EQ(*config, nlohmann::json({{"role", "terminal"}, {"host", c.stored}, {"name", "Caixa 2"}}));
    auto info = client.get("/terminal-info");
    EXPECT_EQ(info.status, 200);
    EXPECT_NE(info.body.find(c.stored), std::string::npos);
    // This browser passes the installation check; another one is still sent to the wizard.
    EXPECT_EQ(client.get("/login").status, 200);
    EXPECT_EQ(server.client().get("/login").location(), "/setup");
  }
  auto db = store::get_db();
  EXPECT_FALSE(store::is_installed(db));
}

TEST(Wizard, TerminalPathWithoutHostShowsTheError) {
  TestServer server(fresh_machine());
  auto client = server.client();
  auto reply = client.post_form("/setup", {{"role", "terminal"}, {"host", " /// "}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("请填写主机地址"), std::string::npos);
  EXPECT_NE(reply.body.find("value=\"hardware\""), std::string::npos);  // the business types are there again
  EXPECT_FALSE(read_client_config());
}

// A number that is not one shows the wizard again with what was typed (status 400), writing nothing;
// a rate takes a decimal comma.
TEST(Wizard, NumbersThatDoNotParseAnswerTheWizardAgainAndWriteNothing) {
  TestServer server(fresh_machine());
  auto client = server.client();
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"terminal_count", "abc"}, {"terminal_count", "2.5"}, {"vat_rate", "x"}, {"vat_rate", "15%"}}) {
    auto reply = client.post_form("/setup", {{"role", "host"}, {"company_name", "Loja Zeta"}, {field, value}});
    EXPECT_EQ(reply.status, 400) << field << "=" << value;
    EXPECT_NE(reply.body.find("请输入有效的数字"), std::string::npos);
    EXPECT_NE(reply.body.find("value=\"Loja Zeta\""), std::string::npos) << "the typed values stay";
    EXPECT_NE(reply.body.find("value=\"" + value + "\""), std::string::npos);
    EXPECT_EQ(count("settings"), 0);
    EXPECT_EQ(count("users"), 0);
    EXPECT_EQ(count("terminals"), 0);
  }
  auto reply = client.post_form("/setup", {{"role", "host"}, {"vat_rate", "12,5"}});
  ASSERT_EQ(reply.status, 302);
  EXPECT_EQ(store::get_db().scalar("SELECT vat_rate FROM settings WHERE id = 1").as_double(), 12.5);
}

// The wizard switches its own language (before installation every other address leads to it); the
// language chosen there is the shop's.
TEST(Wizard, SwitchesItsLanguageAndTheShopKeepsIt) {
  TestServer server(fresh_machine());
  auto client = server.client();
  auto chosen = client.get("/setup?lang=pt");
  EXPECT_EQ(chosen.status, 302);
  EXPECT_EQ(chosen.location(), "/setup");
  auto page = client.get("/setup");
  EXPECT_NE(page.body.find("<html lang=\"pt\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/setup?lang=en\""), std::string::npos) << "the switch stays on the wizard";
  ASSERT_EQ(client.post_form("/setup", {{"role", "host"}, {"company_name", "Loja"}}).status, 302);
  EXPECT_EQ(store::get_db().scalar("SELECT lang FROM settings WHERE id = 1").as_text(), "pt");
}

// After the terminal path's error the terminal panel is the one open, with what was typed.
TEST(Wizard, TerminalPathErrorKeepsTheTerminalPanelAndTheName) {
  TestServer server(fresh_machine());
  auto client = server.client();
  auto reply = client.post_form("/setup", {{"role", "terminal"}, {"host", "  "}, {"terminal_name", "Caixa Zeta"}});
  EXPECT_NE(reply.body.find("请填写主机地址"), std::string::npos);
  EXPECT_NE(reply.body.find("value=\"terminal\" checked"), std::string::npos);
  EXPECT_NE(reply.body.find("<div data-role-panel=\"terminal\">"), std::string::npos) << "shown";
  EXPECT_NE(reply.body.find("<div data-role-panel=\"host\" hidden>"), std::string::npos) << "hidden";
  EXPECT_NE(reply.body.find("value=\"Caixa Zeta\""), std::string::npos);
}

TEST(Wizard, HostPathInstallsOnceAndThenOnlyRedirects) {
  TestServer server(fresh_machine());
  auto client = server.client();
  auto reply = client.post_form("/setup", {{"role", "host"},
                                           {"business_type", "hardware"},
                                           {"company_name", "  Ferragens Sal  "},
                                           {"admin_user", "dono"},
                                           {"admin_pass", "segredo-1"},
                                           {"terminal_count", "0"},
                                           {"vat_rate", ""}});
  ASSERT_EQ(reply.status, 302);
  EXPECT_EQ(reply.location(), "/login");
  auto db = store::get_db();
  auto settings = db.query_one("SELECT company_name, business_type, vat_rate FROM settings WHERE id = 1");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->text("company_name"), "Ferragens Sal");
  EXPECT_EQ(settings->text("business_type"), "hardware");
  EXPECT_EQ(settings->real("vat_rate"), 15);
  EXPECT_EQ(count("terminals"), 1);
  EXPECT_EQ(server.sign_in("dono", "segredo-1").get("/").status, 200);

  // Installing twice is impossible: both methods only redirect, nothing changes.
  auto users_before = count("users");
  EXPECT_EQ(client.get("/setup").location(), "/login");
  auto again = server.client().post_form("/setup", {{"role", "host"}, {"admin_user", "other"}, {"company_name", "X"}});
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.location(), "/login");
  EXPECT_EQ(count("users"), users_before);
  EXPECT_EQ(db.scalar("SELECT company_name FROM settings WHERE id = 1").as_text(), "Ferragens Sal");
  // Once installed, an unknown address is a plain 404 for everybody.
  EXPECT_EQ(server.client().get("/nothing-here").status, 404);
}

TEST(Wizard, EmptyBusinessTypeLeavesTheShopUninstalledForOthers) {
  TestServer server(fresh_machine());
  auto client = server.client();
  ASSERT_EQ(client.post_form("/setup", {{"role", "host"}, {"business_type", ""}}).status, 302);
  // The wizard's own session is marked installed; a fresh browser still meets the wizard.
  EXPECT_EQ(server.client().get("/login").location(), "/setup");
  EXPECT_EQ(client.get("/login").status, 200);
}

}  // namespace
}  // namespace lojix::testing
