// The e-Fatura routes on the real server, talking to the stand-ins through the addresses of the
// LOJIX_EFATURA_* settings: the page, credentials stored and tested, the fetch and the PDF.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "common/secrets.h"
#include "efatura/efatura.h"
#include "efatura/pdf_text.h"
#include "efatura/stand_ins.h"
#include "store/db.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

using json = nlohmann::json;

// Overrides an environment variable while it lives and puts the earlier state back at the end, so
// a test's addresses do not reach the next test.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold once the variable changes.
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    // A variable that was absent is removed again, not left set to an empty string, which getenv
    // would report as present.
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the fixture passes string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

class EfaturaRoutes : public ::testing::Test {
 protected:
  EfaturaRoutes()
      : identity_env("LOJIX_EFATURA_IDENTITY_URL", identity.base()),
        portal_env("LOJIX_EFATURA_PORTAL_URL", identity.portal_url()),
        dfe_env("LOJIX_EFATURA_DFE_URL", dfe.base()) {
    // Takes the place of the wait inside sign-in attempts, so failing sign-ins cost a test no real
    // time and can be counted.
    efatura::set_attempt_pause([this] { ++pauses; });
    // The third decimal makes the sums tell: 250 x 100.004 is 25001.0, while rounding each amount
    // to cents first would give 25000.
    dfe.set_documents("E", make_documents(250, "E", 100.004, 15.002));
    dfe.set_documents("R", make_documents(7, "R"));
  }
  // The hook captures this fixture, so it has to be taken out before the counter it increments is
  // gone.
  ~EfaturaRoutes() override { efatura::set_attempt_pause(nullptr); }

  // Opens the server's own database file anew on each call, so a test sees what the routes have
  // written.
  store::Db db() { return store::Db::open(server.home().data() / "demo.db"); }
  void forget_token() { std::filesystem::remove(server.home().data() / "efatura_token.json"); }
  // Writes the column as given, past the config route; the caller encrypts, scrambles or leaves
  // empty the password it wants found there.
  void store_credentials(const std::string& login, const std::string& stored_password) {
    db().execute("UPDATE settings SET efatura_login = ?, efatura_password = ? WHERE id = 1", {login, stored_password});
  }
  // Every answer passes through here: no secret may appear in any of them.
  HttpResult post(const std::string& path, const json& body) {
    HttpResult reply = admin.post_json(path, body);
    answers.push_back(reply.body);
    return reply;
  }
  // Looks in the collected bodies for the plain password, its ASCII beginning, which still matches
  // if the accented letters are written as JSON escapes, and the stored form. An empty stored
  // value is skipped because find("") succeeds at 0 in every string.
  void expect_no_secret_in_answers() {
    std::string stored = db().scalar("SELECT efatura_password FROM settings WHERE id = 1").as_text();
    for (const auto& body : answers) {
      EXPECT_EQ(body.find(identity.options().password), std::string::npos) << body.substr(0, 300);
      EXPECT_EQ(body.find("segredo"), std::string::npos) << body.substr(0, 300);
      if (!stored.empty()) EXPECT_EQ(body.find(stored), std::string::npos) << body.substr(0, 300);
    }
  }

  IdentityStandIn identity;
  DfeStandIn dfe;
  EnvVar identity_env, portal_env, dfe_env;
  TestServer server;
  TestClient admin = server.admin();
  int pauses = 0;
  // Filled by post(); a test that uses another call has to add the body itself to have it checked.
  std::vector<std::string> answers;
};

TEST_F(EfaturaRoutes, PageShowsTheStoredLoginNeverThePassword) {
  auto before = admin.get("/efatura-stats");
  ASSERT_EQ(before.status, 200);
  EXPECT_NE(before.body.find("尚未配置 e-Fatura 凭据"), std::string::npos);
  ASSERT_EQ(post("/api/efatura/config", {{"login", "123456789"}, {"password", "segredo-ção"}}).status, 200);
  auto after = admin.get("/efatura-stats");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body.find("尚未配置 e-Fatura 凭据"), std::string::npos);
  EXPECT_NE(after.body.find("value=\"123456789\""), std::string::npos);
  // The page came through get(), which post() does not see, so it joins the checked answers here.
  answers.push_back(after.body);
  expect_no_secret_in_answers();
}

TEST_F(EfaturaRoutes, ConfigStoresTheLoginAndKeepsThePasswordWhenEmpty) {
  for (const json& body : {json::object(), json{{"login", "   "}}, json{{"login", nullptr}, {"password", "x"}}}) {
    auto reply = post("/api/efatura/config", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.json()["error"], "NIF 必填") << body;
  }
  auto saved = post("/api/efatura/config", {{"login", " 123456789 "}, {"password", "  segredo-ção "}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json()["ok"], true);
  EXPECT_EQ(saved.json()["message"], "凭据已保存");
  auto row = db().query_one("SELECT efatura_login, efatura_password FROM settings WHERE id = 1");
  EXPECT_EQ(row->text("efatura_login"), "123456789");
  std::string stored = row->text("efatura_password");
  EXPECT_EQ(stored.find("segredo"), std::string::npos);
  EXPECT_EQ(decrypt_pwd(stored), "segredo-ção");

  // An empty password means keep the old one: the login changes while the column holds the very
  // same stored text.
  ASSERT_EQ(post("/api/efatura/config", {{"login", "987654321"}, {"password", ""}}).status, 200);
  row = db().query_one("SELECT efatura_login, efatura_password FROM settings WHERE id = 1");
  EXPECT_EQ(row->text("efatura_login"), "987654321");
  EXPECT_EQ(row->text("efatura_password"), stored);
  expect_no_secret_in_answers();
}

TEST_F(EfaturaRoutes, TestCompletesTypedCredentialsFromTheStoredOnes) {
  auto missing = post("/api/efatura/test", json::object());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error"], "请先填写 NIF 和密码");
  auto raw = admin.post_raw("/api/efatura/test", "not json", "application/json");
  EXPECT_EQ(raw.status, 400);

  store_credentials("123456789", encrypt_pwd("segredo-ção"));
  struct Case {
    json body;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::object(), true, "登录成功"},
      {{{"password", "segredo-ção"}}, true, "登录成功"},            // the stored login
      {{{"login", "123456789"}}, true, "登录成功"},                  // the stored password
      {{{"login", "123456789"}, {"password", "errada"}}, false, "NIF 或密码错误"},
      {{{"login", "999999999"}}, false, "NIF 或密码错误"},
  };
  for (const Case& c : cases) {
    // Without this the token saved by a successful case would answer the next one, and the wrong
    // password would come back as a success.
    forget_token();
    auto reply = post("/api/efatura/test", c.body);
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.json()["ok"], c.ok) << c.body;
    EXPECT_EQ(reply.json()["message"], c.message) << c.body;
  }
  // While the token is fresh the cache answers, whatever is typed.
  ASSERT_EQ(post("/api/efatura/test", json::object()).json()["message"], "登录成功");
  auto cached = post("/api/efatura/test", {{"login", "1"}, {"password", "wrong"}});
  EXPECT_EQ(cached.json()["ok"], true);
  EXPECT_EQ(cached.json()["message"], "已使用缓存 token");
  // Two cases were refused, the wrong password and the unknown NIF, with five attempts each: 2 x 5
  // = 10.
  EXPECT_EQ(pauses, 10);
  expect_no_secret_in_answers();
}

TEST_F(EfaturaRoutes, FetchRefusesBadInputWithItsMessages) {
  struct Case {
    json body;
    std::string error;
  };
  const json period = {{"date_start", "2025-03-01"}, {"date_end", "2025-03-31"}};
  // Overwrites or adds keys on a valid period, so each case built with it has one defect.
  auto with = [&](json extra) {
    json body = period;
    body.update(extra);
    return body;
  };
  // No credentials are stored yet, so a case answered with its own message shows that input is
  // checked before credentials; the valid period in the last row gets as far as the credentials.
  const std::vector<Case> cases = {
      {with({{"direction", "X"}}), "direction 必须是 E 或 R"},
      {with({{"direction", "e"}}), "direction 必须是 E 或 R"},
      {with({{"direction", 5}}), "direction 必须是 E 或 R"},
      {json::object(), "请选择起始和结束日期"},
      {{{"date_start", "2025-03-01"}}, "请选择起始和结束日期"},
      {{{"date_start", "2025-03-01"}, {"date_end", "  "}}, "请选择起始和结束日期"},
      {with({{"date_end", "2025-02-30"}}), "请选择起始和结束日期"},
      {with({{"date_start", "yesterday"}}), "请选择起始和结束日期"},
      {with({{"doc_types", {{"a", 1}}}}), "doc_types 必须是类型代码列表"},
      {with({{"doc_types", "FTE;DROP TABLE"}}), "doc_types 必须是类型代码列表"},
      {with({{"doc_types", json::array({"FTE", json::object()})}}), "doc_types 必须是类型代码列表"},
      {period, "请先在设置中配置 e-Fatura 凭据"},
  };
  for (const Case& c : cases) {
    auto reply = post("/api/efatura/fetch", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.json()["error"], c.error) << c.body;
  }
  // Values of another type end the request; the server goes on answering.
  for (const json& body : {with({{"date_start", 20250301}}), with({{"date_end", json::array()}})})
    EXPECT_EQ(post("/api/efatura/fetch", body).status, 500) << body;
  store_credentials("123456789", "");
  EXPECT_EQ(post("/api/efatura/fetch", period).json()["error"], "请先在设置中配置 e-Fatura 凭据");
  EXPECT_TRUE(dfe.seen().targets.empty());
  EXPECT_TRUE(identity.seen().authorize_targets.empty());
}

TEST_F(EfaturaRoutes, FetchReadsEveryPageAndSumsThem) {
  store_credentials("123456789", encrypt_pwd("segredo-ção"));
  auto reply = post("/api/efatura/fetch", {{"direction", "E"}, {"date_start", " 2025-03-01 "}, {"date_end", "2025-03-31"},
                                          {"doc_types", " FTE,FRE "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json answer = reply.json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["total_count"], 250);
  ASSERT_EQ(answer["items"].size(), 250u);
  EXPECT_EQ(answer["items"][249]["Iud"], "CV249");
  // 250 documents of 100.004 and 15.002 give 25001.0 and 3750.5, and the net is their difference,
  // 21250.5.
  EXPECT_DOUBLE_EQ(answer["summary"]["total_amount"].get<double>(), 25001.0);
  EXPECT_DOUBLE_EQ(answer["summary"]["total_tax"].get<double>(), 3750.5);
  EXPECT_DOUBLE_EQ(answer["summary"]["net_amount"].get<double>(), 21250.5);
  auto targets = dfe.seen().targets;
  // At 100 items a page, 250 documents take three requests of 100, 100 and 50.
  ASSERT_EQ(targets.size(), 3u);
  // Blanks around the date and the type list are gone, and the comma arrives encoded.
  EXPECT_EQ(targets[0], "/v2/dfe?ItemsPerPage=100&Page=1&EmitterTaxId=123456789&AuthorizedDateStart=2025-03-01"
                        "&AuthorizedDateEnd=2025-03-31&DocumentTypeCodes=FTE%2CFRE");
  // The token came from the one sign-in; the next fetch uses the cache.
  ASSERT_EQ(post("/api/efatura/fetch", {{"direction", "R"}, {"date_start", "2025-03-01"}, {"date_end", "2025-03-31"},
                                        {"doc_types", json::array({"FTE", 2})}})
                .json()["total_count"],
            7);
  // Direction R asks by ReceiverTaxId, and a list of types works like the text form, with the
  // number 2 sent as plain text.
  EXPECT_EQ(dfe.seen().targets.back(), "/v2/dfe?ItemsPerPage=100&Page=1&ReceiverTaxId=123456789&AuthorizedDateStart=2025-03-01"
                                       "&AuthorizedDateEnd=2025-03-31&DocumentTypeCodes=FTE%2C2");
  EXPECT_EQ(identity.seen().tokens_issued, 1);
  expect_no_secret_in_answers();
}

TEST_F(EfaturaRoutes, OlderScrambledPasswordsStillSignIn) {
  store_credentials("123456789", scramble_pwd("segredo-ção"));
  auto reply = post("/api/efatura/fetch", {{"direction", "R"}, {"date_start", "2025-03-01"}, {"date_end", "2025-03-31"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["total_count"], 7);
}

TEST_F(EfaturaRoutes, FetchAndExportMapTheServicesFailures) {
  const json period = {{"direction", "E"}, {"date_start", "2025-03-01"}, {"date_end", "2025-03-31"}};
  // The fetch puts a prefix before the sign-in error, the export answers it bare.
  store_credentials("123456789", encrypt_pwd("errada"));
  auto refused = post("/api/efatura/fetch", period);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["error"], "登录失败: NIF 或密码错误");
  auto refused_pdf = post("/api/efatura/export-pdf", period);
  EXPECT_EQ(refused_pdf.status, 401);
  EXPECT_EQ(refused_pdf.json()["error"], "NIF 或密码错误");

  store_credentials("123456789", encrypt_pwd("segredo-ção"));
  // Page 1 would succeed, but one failing page fails the whole fetch; no partial list is answered.
  dfe.options().page_status[2] = 403;
  auto forbidden = post("/api/efatura/fetch", period);
  EXPECT_EQ(forbidden.status, 502);
  EXPECT_EQ(forbidden.json()["error"], "HTTP 403: " + std::string(200, 'x'));
  EXPECT_EQ(post("/api/efatura/export-pdf", period).status, 502);
  dfe.options().page_status.clear();

  dfe.options().page_body[1] = R"({"succeeded": false, "messages": []})";
  auto failed = post("/api/efatura/fetch", period);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json()["error"], "查询失败");

  // A success without the expected payload ends the fetch with 500, while the export reports it as
  // 401 with a text.
  dfe.options().page_body[1] = R"({"succeeded": true, "payload": null})";
  EXPECT_EQ(post("/api/efatura/fetch", period).status, 500);
  auto shape = post("/api/efatura/export-pdf", period);
  EXPECT_EQ(shape.status, 401);
  EXPECT_FALSE(shape.json()["error"].get<std::string>().empty());
  dfe.options().page_body.clear();
  // The server still answers.
  EXPECT_EQ(post("/api/efatura/fetch", period).status, 200);
  expect_no_secret_in_answers();
}

TEST_F(EfaturaRoutes, ExportAnswersTheSheetAsBase64) {
  for (const json& body : {json::object(), json{{"direction", "X"}, {"date_start", "2025-03-01"}, {"date_end", "2025-03-31"}},
                           json{{"direction", "R"}, {"date_start", "2025-03-01"}},
                           json{{"direction", "R"}, {"date_start", "x"}, {"date_end", "2025-03-31"}}}) {
    auto reply = post("/api/efatura/export-pdf", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.json()["error"], "参数不完整") << body;
  }
  const json period = {{"direction", "R"}, {"date_start", "2025-03-01"}, {"date_end", "2025-03-31"}};
  auto unconfigured = post("/api/efatura/export-pdf", period);
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_EQ(unconfigured.json()["error"], "未配置 e-Fatura 凭据");

  store_credentials("123456789", encrypt_pwd("segredo-ção"));
  db().execute("UPDATE settings SET company_name = 'Mercado Teste', nif = '123456789' WHERE id = 1");
  auto reply = post("/api/efatura/export-pdf", period);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json answer = reply.json();
  EXPECT_EQ(answer["filename"], "Efatura_Compras_2025-03-01_2025-03-31.pdf");
  std::string encoded = answer["base64"];
  // Four base64 characters carry at most three bytes, so the encoded size is room enough; the real
  // length is set after decoding.
  std::string pdf(encoded.size(), '\0');
  size_t length = 0;
  // With no end pointer given, libsodium fails on leftover characters, so a zero result means the
  // whole string was valid.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(pdf.data()), pdf.size(), encoded.data(), encoded.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  pdf.resize(length);
  auto reading = read_pdf(pdf);
  // Suppliers count from 0, so Fornecedor 6 is the seventh and last row of the sheet.
  for (const char* expected : {"Mercado Teste — 电子采购单 (e-Fatura)", "共 7 条", "Fornecedor 6", "笔数: 7", "总金额: 700 CVE"})
    EXPECT_NE(reading.text.find(expected), std::string::npos) << expected << "\n" << reading.text;
  // The export asks without a type filter, and the server keeps no file.
  EXPECT_EQ(dfe.seen().targets.back().find("DocumentTypeCodes"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(server.home().data() / "efatura" / answer["filename"].get<std::string>()));
  expect_no_secret_in_answers();
}

TEST_F(EfaturaRoutes, OnlyHoldersOfTheSettingsPermissionGetIn) {
  server.create_user("ana", "cashier", "pw-ana");
  auto ana = server.sign_in("ana", "pw-ana");
  EXPECT_EQ(ana.get("/efatura-stats").status, 403);
  // An empty body would get 400 from these routes, so 403 shows that the permission is checked
  // before the input.
  for (const char* path : {"/api/efatura/config", "/api/efatura/test", "/api/efatura/fetch", "/api/efatura/export-pdf"})
    EXPECT_EQ(ana.post_json(path, json::object()).status, 403) << path;
  auto anonymous = server.client();
  EXPECT_EQ(anonymous.post_json("/api/efatura/fetch", json::object()).location(), "/login");
}

}  // namespace
}  // namespace lojix::testing
