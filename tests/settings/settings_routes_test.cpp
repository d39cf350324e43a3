// The settings page, the logo and the terminals' default opening cash, through the live server.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/secrets.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/test_server.h"
#include "web/settings.h"
#include "settings/page_text.h"

namespace lojix {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using lojix::testing::HttpResult;
using lojix::testing::TestServer;

// Drives the settings page, the logo routes and the terminal update through HTTP requests and then
// reads the database and the upload directory to see what was kept. Every test starts its own
// server, so no test relies on what another one saved. Within a test the order matters, because
// later requests build on the row and files that earlier ones left. settings_row and opening_cash
// query the database at each call, so they have to be called again after a request to see its
// effect.
store::Row settings_row() { return *store::get_db().query_one("SELECT * FROM settings WHERE id = 1"); }

// A form that saves as it stands, with some values chosen to show a rule: outer spaces to be
// trimmed, a lower-case paper size, a header of two lines. Tests take a copy and change single
// fields, so a value that is not valid here would break the saves that expect 302.
Fields full_form() {
  return {{"company_name", "  Loja Central  "},
          {"nif", " 123456789 "},
          {"address", "Rua 1, Praia"},
          {"phone", "2601234"},
          {"email", "loja@example.cv"},
          {"vat_rate", "15.5"},
          {"paper_size", "a5"},
          {"receipt_footer", "Obrigado!"},
          {"receipt_header", "Linha 1\nLinha 2"},
          {"efatura_client_id", "client-1"},
          {"efatura_client_secret", "s3cret"},
          {"efatura_api_base", " https://dfe.example.cv "},
          {"efatura_login", "123456789"},
          {"efatura_password", "  pass word  "},
          {"vip_discount_rate", "5"},
          {"wholesale_discount_rate", "12.5"},
          {"lang", "pt"},
          {"receipt_printer", "EPSON TM-T20"},
          {"a4_printer", "HP"},
          {"auto_print_talao", "on"}};
}

TEST(SettingsPage, SaveAppliesEveryFieldRule) {
  TestServer server;
  auto admin = server.admin();
  HttpResult saved = admin.post_form("/settings", full_form());
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), "/settings");
  store::Row row = settings_row();
  EXPECT_EQ(row.text("company_name"), "Loja Central");
  EXPECT_EQ(row.text("nif"), "123456789");
  EXPECT_EQ(row.real("vat_rate"), 15.5);
  EXPECT_EQ(row.text("paper_size"), "A5");
  EXPECT_EQ(row.text("receipt_header"), "Linha 1\nLinha 2");
  EXPECT_EQ(row.text("efatura_api_base"), "https://dfe.example.cv");
  EXPECT_EQ(row.real("vip_discount_rate"), 5);
  EXPECT_EQ(row.real("wholesale_discount_rate"), 12.5);
  EXPECT_EQ(row.text("lang"), "pt");
  EXPECT_EQ(row.integer("auto_print_talao"), 1);
  // Credentials are stored encrypted; the password without its surrounding spaces.
  EXPECT_TRUE(row.text("efatura_password").starts_with(SECRET_PREFIX));
  EXPECT_EQ(decrypt_pwd(row.text("efatura_password")), "pass word");
  EXPECT_TRUE(row.text("efatura_client_secret").starts_with(SECRET_PREFIX));
  EXPECT_EQ(decrypt_pwd(row.text("efatura_client_secret")), "s3cret");

  // Empty and absent fields take their defaults; the empty credential fields keep what is stored.
  std::string stored_password = row.text("efatura_password");
  std::string stored_secret = row.text("efatura_client_secret");
  // Among the fields left out are the wholesale rate and the printing box; the first save set them
  // to 12.5 and 1, so the zeros below can only come from this one.
  EXPECT_EQ(admin.post_form("/settings", {{"company_name", "X"}, {"vat_rate", ""}, {"paper_size", ""},
                                          {"efatura_password", ""}, {"efatura_client_secret", ""},
                                          {"lang", ""}, {"vip_discount_rate", ""}})
                .status,
            302);
  row = settings_row();
  EXPECT_EQ(row.real("vat_rate"), 15);
  EXPECT_EQ(row.text("paper_size"), "A4");
  EXPECT_EQ(row.text("lang"), "zh");
  EXPECT_EQ(row.real("vip_discount_rate"), 0);
  EXPECT_EQ(row.real("wholesale_discount_rate"), 0);
  EXPECT_EQ(row.integer("auto_print_talao"), 0);
  EXPECT_EQ(row.text("efatura_api_base"), store::DEFAULT_EFATURA_API_BASE) << "absent field: the default address";
  // Compares the encrypted text itself: a fresh nonce goes into every encryption, so equal text
  // means that the password was not encrypted again, not even with the same value.
  EXPECT_EQ(row.text("efatura_password"), stored_password);
  EXPECT_EQ(row.text("efatura_client_secret"), stored_secret);

  EXPECT_EQ(admin.post_form("/settings", {{"efatura_api_base", ""}, {"efatura_password", "nova"}}).status, 302);
  row = settings_row();
  EXPECT_EQ(row.text("efatura_api_base"), "") << "present and empty stays empty";
  EXPECT_EQ(decrypt_pwd(row.text("efatura_password")), "nova");
}

// Rates are read as the pages read them (a decimal comma is one); a value that is still no number
// answers the form again, as typed, with a message in the user's language, and stores nothing.
TEST(SettingsPage, NumberThatDoesNotParseStoresNothing) {
  TestServer server;
  auto admin = server.admin();
  std::string before = settings_row().text("company_name");
  for (const char* field : {"vat_rate", "vip_discount_rate", "wholesale_discount_rate"}) {
    // All but abc could get past a lenient parser: 1e, 1,2,3 and 15% start with digits, and strtod
    // reads nan and inf as numbers. With three fields this makes 18 refused posts.
    for (const char* junk : {"abc", "1e", "nan", "inf", "1,2,3", "15%"}) {
      Fields form = full_form();
      for (auto& [name, value] : form)
        if (name == field) value = junk;
      auto reply = admin.post_form("/settings", form);
      EXPECT_EQ(reply.status, 400) << field << "=" << junk;
      EXPECT_NE(reply.body.find("请输入有效的数字"), std::string::npos) << field << "=" << junk;
      EXPECT_NE(reply.body.find(std::string("value=\"") + junk + "\""), std::string::npos) << "the typed value stays";
      // The spaces are still there, so the form is filled from what was sent and not from trimmed
      // values.
      EXPECT_NE(reply.body.find("value=\"  Loja Central  \""), std::string::npos) << "so do the other fields";
    }
  }
  store::Row row = settings_row();
  EXPECT_EQ(row.text("company_name"), before);
  EXPECT_EQ(row.text("efatura_password"), "");
  // Fails only when a key file and a stored client secret are both found; a key file alone is
  // allowed.
  EXPECT_FALSE(std::filesystem::exists(server.home().data() / "credentials.key") &&
               !row.text("efatura_client_secret").empty());

  // In Portuguese the message is Portuguese; "12,5" is a rate of 12.5.
  admin.get("/lang/pt");
  Fields form = full_form();
  for (auto& [name, value] : form)
    if (name == "vat_rate") value = "doze";
  auto reply = admin.post_form("/settings", form);
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("indique um número válido"), std::string::npos);
  for (auto& [name, value] : form)
    if (name == "vat_rate") value = "12,5";
  EXPECT_EQ(admin.post_form("/settings", form).status, 302);
  EXPECT_EQ(settings_row().real("vat_rate"), 12.5);
}

TEST(SettingsPage, PageNeverShowsTheStoredCredentials) {
  TestServer server;
  auto admin = server.admin();
  ASSERT_EQ(admin.post_form("/settings", full_form()).status, 302);
  store::Row row = settings_row();
  HttpResult page = admin.get("/settings");
  ASSERT_EQ(page.status, 200);
  // Looks for the stored text as well as the plain one, so that neither the credentials nor their
  // encrypted form may reach the browser.
  for (const std::string& secret : {std::string("pass word"), std::string("s3cret"), row.text("efatura_password"),
                                    row.text("efatura_client_secret")})
    EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;
  EXPECT_NE(page.body.find("Loja Central"), std::string::npos);
  EXPECT_NE(page.body.find("client-1"), std::string::npos);
}

TEST(SettingsPage, HeaderPreviewFollowsTheCompanyData) {
  TestServer server;
  auto admin = server.admin();
  ASSERT_EQ(admin.post_form("/settings", {{"company_name", "Loja & Filhos"}, {"nif", "123"}, {"phone", "99"}}).status,
            302);
  // The address was not sent, and its line is left out rather than printed empty. This is the raw
  // text, with the bare ampersand; escaping is left to the page.
  EXPECT_EQ(web::auto_receipt_header(settings_row()), "Loja & Filhos\nNIF: 123\nTel: 99");
  HttpResult page = admin.get("/settings");
  EXPECT_NE(page.body.find("Loja &amp; Filhos\nNIF: 123\nTel: 99</pre>"), std::string::npos);
}

TEST(SettingsPage, PersonalLanguageAndTheSession) {
  TestServer server;
  auto admin = server.admin();
  auto user_lang = [] { return store::get_db().scalar("SELECT lang FROM users WHERE username = 'admin'").as_text(); };
  // Shop and personal language differ on purpose, and neither is the default Chinese, so the
  // language of the page tells which setting won.
  Fields form = {{"company_name", "Loja"}, {"lang", "en"}, {"my_lang", " pt "}};
  ASSERT_EQ(admin.post_form("/settings", form).status, 302);
  EXPECT_EQ(user_lang(), "pt");
  HttpResult page = admin.get("/settings");
  EXPECT_NE(page.body.find("Definições"), std::string::npos) << "the session follows the personal choice";
  // The helper returns up to 140 bytes around the first Chinese character it finds, so a failure
  // prints the untranslated passage; an empty result means none was found.
  EXPECT_EQ(testing::chinese_outside_scripts(page.body), "");

  // No personal choice: the session follows the shop's language, the account keeps its own.
  ASSERT_EQ(admin.post_form("/settings", {{"company_name", "Loja"}, {"lang", "en"}, {"my_lang", ""}}).status, 302);
  EXPECT_EQ(user_lang(), "pt");
  page = admin.get("/settings");
  EXPECT_NE(page.body.find("System Settings"), std::string::npos);
  EXPECT_EQ(testing::chinese_outside_scripts(page.body), "");
  // A second sign-in is needed to see this: the first session was just switched to English and
  // would still show it.
  auto again = server.admin();
  EXPECT_NE(again.get("/settings").body.find("Definições"), std::string::npos) << "next sign-in: personal language";

  // A code that is not a language is not stored for the account.
  ASSERT_EQ(admin.post_form("/settings", {{"lang", "en"}, {"my_lang", "xx"}}).status, 302);
  EXPECT_EQ(user_lang(), "pt");
}

TEST(SettingsPage, NeedsTheSettingsPermission) {
  TestServer server;
  server.create_user("ana", "cashier", "pw-ana");
  auto ana = server.sign_in("ana", "pw-ana");
  EXPECT_EQ(ana.get("/settings").status, 403);
  EXPECT_EQ(ana.post_form("/settings", {{"company_name", "Hacked"}}).status, 403);
  EXPECT_EQ(ana.post_json("/api/terminals/update", {{"terminals", {{{"id", 1}, {"opening_cash", 5}}}}}).status, 403);
  EXPECT_NE(settings_row().text("company_name"), "Hacked");
  // A visitor without a session is redirected, unlike the signed-in cashier, who gets 403.
  EXPECT_EQ(server.client().get("/settings").status, 302);
}

// ---- logo -------------------------------------------------------------------------------------

httplib::MultipartFormDataItems logo_part(const std::string& filename, const std::string& content,
                                          const std::string& type = "application/octet-stream") {
  return {{"logo", content, filename, type}};
}

TEST(SettingsLogo, UploadReplaceAndRemove) {
  TestServer server;
  auto admin = server.admin();
  std::filesystem::path uploads = server.home().data() / "uploads";

  HttpResult first = admin.post_multipart("/settings/upload-logo", logo_part("Logo.PNG", "png-bytes", "image/png"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["ok"], true);
  std::string address = first.json()["logo"];
  EXPECT_TRUE(address.starts_with("/logo?t=")) << address;
  // The prefix has 8 characters, so substr(8) leaves what follows t=; stoll throws if no number
  // stands there.
  EXPECT_GT(std::stoll(address.substr(8)), 1600000000);
  // The sent name survives only as its lower-cased extension: Logo.PNG becomes logo.png.
  EXPECT_EQ(settings_row().text("logo"), "logo.png");
  EXPECT_EQ(*read_file(uploads / "logo.png"), "png-bytes");

  HttpResult open = server.client().get("/logo");
  EXPECT_EQ(open.status, 200) << "the logo needs no sign-in";
  EXPECT_EQ(open.body, "png-bytes");
  EXPECT_EQ(open.header("Content-Type"), "image/png");

  ASSERT_EQ(admin.post_multipart("/settings/upload-logo", logo_part("brand.jpeg", "jpeg-bytes")).status, 200);
  EXPECT_EQ(settings_row().text("logo"), "logo.jpeg");
  // The new file has another name and does not overwrite the old one, so the upload has to delete
  // it.
  EXPECT_FALSE(std::filesystem::exists(uploads / "logo.png")) << "the old file is deleted";
  // logo_part declared application/octet-stream for this file, so the type served cannot be the
  // one sent with the upload; it goes with the extension.
  EXPECT_EQ(server.client().get("/logo").header("Content-Type"), "image/jpeg");

  HttpResult removed = admin.request("POST", "/settings/remove-logo");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(settings_row().text("logo"), "");
  EXPECT_FALSE(std::filesystem::exists(uploads / "logo.jpeg"));
  EXPECT_EQ(server.client().get("/logo").status, 404);
  EXPECT_EQ(admin.request("POST", "/settings/remove-logo").json()["ok"], true) << "removing nothing is fine";
}

TEST(SettingsLogo, RefusedUploadsKeepTheCurrentLogo) {
  TestServer server;
  auto admin = server.admin();
  std::filesystem::path uploads = server.home().data() / "uploads";
  ASSERT_EQ(admin.post_multipart("/settings/upload-logo", logo_part("shop.webp", "webp-bytes")).status, 200);

  // For x.png/../y the text after the last dot is /y, so the earlier .png does not count. The last
  // three cases offer no usable file at all and get the other message, even where the content type
  // or another field's file name says png.
  struct Case {
    httplib::MultipartFormDataItems items;
    int status;
    const char* error;
  } cases[] = {
      {logo_part("logo.gif", "gif"), 400, "仅支持 PNG / JPG / WebP"},
      {logo_part("png", "x"), 400, "仅支持 PNG / JPG / WebP"},           // no dot, no extension
      {logo_part("logo.png.exe", "x"), 400, "仅支持 PNG / JPG / WebP"},  // the last dot counts
      {logo_part("x.png/../y", "x"), 400, "仅支持 PNG / JPG / WebP"},
      {logo_part("", "bytes", "image/png"), 400, "未选择文件"},          // a file without a name
      {{{"other", "bytes", "a.png", "image/png"}}, 400, "未选择文件"},   // no logo part
      {{{"logo", "not a file", "", ""}}, 400, "未选择文件"},             // a plain field
  };
  for (const Case& c : cases) {
    HttpResult answer = admin.post_multipart("/settings/upload-logo", c.items);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json(), nlohmann::json({{"ok", false}, {"error", c.error}}));
  }
  // One byte over 3 MiB, 3,145,729 in all. The answer is 413 instead of the 400 with a JSON error,
  // and only the status is checked.
  HttpResult too_large =
      admin.post_multipart("/settings/upload-logo", logo_part("big.png", std::string(3 * 1024 * 1024 + 1, 'x')));
  EXPECT_EQ(too_large.status, 413);

  EXPECT_EQ(settings_row().text("logo"), "logo.webp");
  EXPECT_EQ(*read_file(uploads / "logo.webp"), "webp-bytes");
  // Counts the directory's entries: a single one means that no refused upload left a file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(uploads), std::filesystem::directory_iterator()), 1);
}

TEST(SettingsLogo, OnlyTheExtensionOfTheNameIsUsed) {
  TestServer server;
  auto admin = server.admin();
  // Relative with slashes, relative with backslashes, and absolute; each ends in png in some case,
  // so each lands in the same logo.png.
  for (const char* name : {"../../x.png", "..\\..\\x.PNG", "/etc/passwd.png"}) {
    HttpResult answer = admin.post_multipart("/settings/upload-logo", logo_part(name, "image"));
    ASSERT_EQ(answer.status, 200) << name;
    EXPECT_EQ(settings_row().text("logo"), "logo.png");
    EXPECT_EQ(*read_file(server.home().data() / "uploads" / "logo.png"), "image");
  }
  EXPECT_FALSE(std::filesystem::exists(server.home().path() / "x.png"));
  EXPECT_FALSE(std::filesystem::exists(server.home().path().parent_path() / "x.png"));
}

TEST(SettingsLogo, StoredNameOutsideUploadsIsNeverServedOrDeleted) {
  TestServer server;
  auto admin = server.admin();
  // Written beside the uploads directory, so ../secret.txt leads to a file that does exist; the
  // 404 then comes from the name being refused and not from a missing file.
  write_file_atomic(server.home().data() / "secret.txt", "keep me");
  store::get_db().execute("UPDATE settings SET logo = '../secret.txt' WHERE id = 1");
  EXPECT_EQ(server.client().get("/logo").status, 404);
  EXPECT_EQ(admin.request("POST", "/settings/remove-logo").status, 200);
  EXPECT_TRUE(std::filesystem::exists(server.home().data() / "secret.txt"));
}

// ---- terminals ----------------------------------------------------------------------------

double opening_cash(int id) {
  return store::get_db().scalar("SELECT opening_cash FROM terminals WHERE id = ?", {id}).as_double();
}

TEST(SettingsTerminals, UpdateSetsTheDefaultOpeningCash) {
  TestServer server;  // two terminals
  auto admin = server.admin();
  // In nlohmann's brace lists, a list whose items are all pairs starting with a string becomes an
  // object and any other list an array, so terminals holds an array of two objects here. Both id
  // and amount may be a number or text: "2" and "750.5" count as 2 and 750.5.
  auto answer = admin.post_json("/api/terminals/update",
                                {{"terminals", {{{"id", 1}, {"opening_cash", 2500}}, {{"id", "2"}, {"opening_cash", "750.5"}}}}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(opening_cash(1), 2500);
  EXPECT_EQ(opening_cash(2), 750.5);

  EXPECT_EQ(admin.post_json("/api/terminals/update", {{"terminals", {{{"id", 2}, {"opening_cash", ""}}}}}).status, 200);
  EXPECT_EQ(opening_cash(2), 0);
  // Leaving the amount out resets it from 2500 to 0; a caller that wants to keep an amount has to
  // send it again.
  EXPECT_EQ(admin.post_json("/api/terminals/update", {{"terminals", {{{"id", 1}}}}}).status, 200);
  EXPECT_EQ(opening_cash(1), 0) << "absent: 0";
  EXPECT_EQ(admin.post_json("/api/terminals/update", {{"terminals", {{{"id", 99}, {"opening_cash", 5}}}}}).status, 200);
  // A body that is no JSON is treated like an empty list, with nothing to update and no error.
  for (const char* body : {"{}", "", "not json", "{\"terminals\": []}"})
    EXPECT_EQ(admin.post_raw("/api/terminals/update", body, "application/json").status, 200) << body;
}

TEST(SettingsTerminals, BadEntryChangesNoTerminal) {
  TestServer server;
  auto admin = server.admin();
  ASSERT_EQ(admin.post_json("/api/terminals/update", {{"terminals", {{{"id", 1}, {"opening_cash", 100}}}}}).status, 200);
  for (const nlohmann::json& bad : {
           nlohmann::json{{"opening_cash", 5}},             // no id
           nlohmann::json{{"id", "um"}, {"opening_cash", 5}},  // id not a whole number
           nlohmann::json{{"id", nullptr}, {"opening_cash", 5}},
           nlohmann::json{{"id", 2}, {"opening_cash", "muito"}},  // cash does not parse
           nlohmann::json{{"id", 2}, {"opening_cash", {1, 2}}},
       }) {
    // The good entry comes first on purpose. If entries were stored one by one, terminal 1 would
    // hold 999 by the time the bad one failed; the 100 shows that a request is applied as a whole
    // or not at all.
    nlohmann::json body = {{"terminals", {{{"id", 1}, {"opening_cash", 999}}, bad}}};
    EXPECT_EQ(admin.post_json("/api/terminals/update", body).status, 500) << bad.dump();
    EXPECT_EQ(opening_cash(1), 100) << bad.dump();
  }
}

}  // namespace
}  // namespace lojix
