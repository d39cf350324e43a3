// The day close and payroll routes on a real server: guards, pages in every language, the sheets
// archived and sent inline, and bad input that writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>

#include "common/paths.h"
#include "common/time.h"
#include "i18n/i18n.h"
#include "settings/page_text.h"
#include "store/db.h"
#include "support/digest.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

using nlohmann::json;

// The tests act through HTTP and check the result in two ways: in the answer, and directly in the
// server's database and data folder. make_data() is called by the tests that need records; the
// others start without it.
class StaffHttp : public ::testing::Test {
 protected:
  TestServer server;
  // Declared after server because members are built in that order, and this one needs the running
  // server.
  TestClient admin = server.admin();

  // Opens a new connection to the server's database file on each call, so a test sees what the
  // server has committed.
  store::Db db() { return store::Db::open(server.home().data() / "demo.db"); }
  // A digest of the database and the data folder. Tests take it before and after a refused request
  // and compare the two.
  std::string written() {
    store::Db connection = db();
    return nothing_written_digest(connection, server.home().data());
  }
  // A day with two tills' shifts closed, one sale each, settled; employees with a payroll month.
  void make_data() {
    store::Db connection = db();
    // The product is sold at its own price and the payment is that same price, so the sale is paid
    // exactly whatever the demo data holds.
    int64_t product = connection.scalar("SELECT id FROM products WHERE active = 1 ORDER BY id LIMIT 1").as_int();
    double price = connection.scalar("SELECT price FROM products WHERE id = ?", {product}).as_double();
    for (int terminal : {1, 2}) {
      ASSERT_EQ(admin.post_json("/api/shifts/open", {{"terminal_id", terminal}, {"opening_cash", 1000}}).status, 200);
      json sale = {{"terminal_id", terminal},
                   {"items", {{{"product_id", product}, {"qty", 1}, {"price", price}}}},
                   {"payments", {{{"method", terminal == 1 ? "cash" : "card"}, {"amount", price}}}}};
      ASSERT_EQ(admin.post_json("/api/pos/checkout", sale).status, 200);
      // Only the opening cash is declared, so till 1 leaves its cash sale out. The close is
      // accepted all the same; a difference is recorded, not refused.
      ASSERT_EQ(admin.post_json("/api/shifts/close", {{"terminal_id", terminal}, {"declared_cash", 1000}}).status, 200);
    }
    ASSERT_EQ(admin.post_json("/api/daily/settle", json::object()).status, 200);
    // The form answers a stored employee with a redirect, hence 302 here where the JSON routes
    // give 200.
    ASSERT_EQ(admin.post_form("/employees", {{"name", "Ana Lopes"}, {"base_salary", "30000"}, {"nif", ""}}).status, 302);
    ASSERT_EQ(admin.post_form("/employees", {{"name", "Rui"}, {"base_salary", "1500.5"}}).status, 302);
    // Relies on Ana having been posted first and so having id 1; Rui gets no advance.
    ASSERT_EQ(admin.post_json("/api/advances/create", {{"employee_id", 1}, {"amount", 5000}, {"note", "vale"}}).status, 200);
    ASSERT_EQ(admin.post_json("/api/payroll/generate", json::object()).status, 200);
  }
};

TEST_F(StaffHttp, PagesInEveryLanguage) {
  make_data();
  for (const char* lang : {"zh", "pt", "en"}) {
    // The choice of language holds for the later requests of the same client, so it is made once
    // before the pages are fetched.
    admin.get(std::string("/lang/") + lang);
    for (const char* path : {"/daily", "/employees", "/payroll", "/payroll?month=2020-01", "/daily?day=2020-01-01"}) {
      HttpResult page = admin.get(path);
      ASSERT_EQ(page.status, 200) << path << " " << page.body.substr(0, 400);
      // Chinese is the language of the source texts, so leftovers can only be told apart on the
      // Portuguese and English pages.
      if (std::string(lang) != "zh") {
        EXPECT_EQ(chinese_outside_scripts(page.body), "") << lang << " " << path;
      }
    }
  }
  admin.get("/lang/pt");
  HttpResult daily = admin.get("/daily");
  EXPECT_NE(daily.body.find("DS-" + today_compact() + "-0001"), std::string::npos);
  EXPECT_NE(daily.body.find("Fecho do dia"), std::string::npos);
  HttpResult payroll = admin.get("/payroll");
  // The month loses its dash in the number: 2025-03 gives PY-202503-001.
  EXPECT_NE(payroll.body.find("PY-" + this_month().substr(0, 4) + this_month().substr(5, 2) + "-001"), std::string::npos);
  EXPECT_NE(payroll.body.find("30,000 CVE"), std::string::npos);
  EXPECT_NE(admin.get("/employees").body.find("1,500 CVE"), std::string::npos);  // 1500.5, half to even
}

// Reads the scripts as plain text and looks up each key they translate, so a text added to a
// script without its translations fails here.
TEST_F(StaffHttp, EveryTextOfThePageScriptsIsTranslated) {
  for (const char* script : {"daily.js", "employees.js", "payroll.js"}) {
    std::ifstream file(resource_folder() / "static" / "js" / script);
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    // A missing file reads as empty text, which would otherwise pass with no key checked.
    ASSERT_FALSE(text.empty()) << script;
    // Every t("...") call of the script (not closest("...") and the like).
    for (size_t at = text.find("t(\""); at != std::string::npos; at = text.find("t(\"", at + 3)) {
      // In closest("...") the match is preceded by an s, so it is skipped; a call at the very
      // start of the file has nothing before it and counts as preceded by a space.
      char before = at == 0 ? ' ' : text[at - 1];
      // The cast is needed because isalnum is undefined for negative values, and the bytes of
      // UTF-8 text can be negative as plain char.
      if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '.') continue;
      // The key ends at the first quote followed by a closing parenthesis, so the loop reads calls
      // with one literal argument. A match at 10 with its end at 18 gives the 5 bytes from 13.
      size_t end = text.find("\")", at + 3);
      ASSERT_NE(end, std::string::npos) << script;
      std::string key = text.substr(at + 3, end - at - 3);
      for (const char* lang : {"pt", "en"}) {
        EXPECT_TRUE(i18n::i18n_dict(lang).contains(key)) << script << ": " << key << " (" << lang << ")";
      }
    }
  }
}

// Three levels: a cashier may open the daily page, is refused employees and payroll with 403, and
// a client that has not signed in is redirected with 302.
TEST_F(StaffHttp, Guards) {
  server.create_user("caixa", "cashier", "pw-caixa");
  TestClient cashier = server.sign_in("caixa", "pw-caixa");
  EXPECT_EQ(cashier.get("/daily").status, 200);  // sales_view
  // make_data() is not called, so the test has generated no payroll. Getting 403 and not 404 for
  // id 1 shows that the right is checked before the row is looked up.
  for (const char* path : {"/employees", "/payroll", "/payroll/pdf/1", "/payroll/receipt/1"}) {
    EXPECT_EQ(cashier.get(path).status, 403) << path;
  }
  EXPECT_EQ(cashier.post_json("/api/payroll/generate", json::object()).status, 403);
  EXPECT_EQ(cashier.post_json("/api/advances/create", {{"employee_id", 1}, {"amount", 5}}).status, 403);
  TestClient nobody = server.client();
  EXPECT_EQ(nobody.post_json("/api/daily/settle", json::object()).status, 302);
}

TEST_F(StaffHttp, SheetsAreArchivedAndSentInline) {
  make_data();
  std::filesystem::path data = server.home().data();
  // make_data() settles one day, so the query needs no condition.
  int64_t settlement = db().scalar("SELECT id FROM daily_settlements").as_int();
  std::string number = db().scalar("SELECT doc_no FROM daily_settlements").as_text();
  HttpResult sheet = admin.get("/daily/pdf/" + std::to_string(settlement));
  ASSERT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.header("Content-Type"), "application/pdf");
  // Compared as a prefix, since the header may carry more after the quoted file name.
  EXPECT_EQ(sheet.header("Content-Disposition").rfind("inline; filename=\"" + number + ".pdf\"", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(data / "daily" / (number + ".pdf")));
  EXPECT_EQ(admin.get("/daily/pdf/999").status, 404);

  int64_t row = db().scalar("SELECT id FROM payroll ORDER BY id LIMIT 1").as_int();
  std::string pay_number = db().scalar("SELECT doc_no FROM payroll WHERE id = ?", {row}).as_text();
  // Both sheets come from the same payroll row and go into the same folder, so the suffix is what
  // keeps one from replacing the other.
  for (const auto& [route, suffix] : {std::pair{"/payroll/pdf/", "_contracheque.pdf"}, std::pair{"/payroll/receipt/", "_recibo.pdf"}}) {
    HttpResult pdf = admin.get(route + std::to_string(row));
    ASSERT_EQ(pdf.status, 200) << route;
    EXPECT_EQ(pdf.body.substr(0, 5), "%PDF-");
    EXPECT_EQ(pdf.header("Content-Disposition").rfind("inline; filename=\"" + pay_number + suffix + "\"", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(data / "payroll" / (pay_number + suffix)));
    EXPECT_EQ(admin.get(route + std::string("424242")).status, 404);
  }

  // The archived PDF disappears together with the record, and repeating the request finds nothing
  // to delete.
  HttpResult removed = admin.post_json("/daily/delete/" + std::to_string(settlement), json::object());
  EXPECT_EQ(removed.status, 200);
  EXPECT_FALSE(std::filesystem::exists(data / "daily" / (number + ".pdf")));
  HttpResult again = admin.post_json("/daily/delete/" + std::to_string(settlement), json::object());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "不存在");
}

TEST_F(StaffHttp, BadInputWritesNothing) {
  make_data();
  // Taken after make_data(), so the digest covers the records that the bad requests could have
  // changed.
  std::string before = written();
  struct Bad {
    const char* path;
    json body;
    int status;
  };
  // Text where a number is expected gives 500; a missing amount, an impossible date or a day
  // already settled gives 400; an unknown row gives 404. Whatever the status, nothing may be
  // stored.
  const Bad cases[] = {
      {"/api/payroll/update", {{"id", 1}, {"bonus", "muito"}}, 500},
      {"/api/payroll/update", {{"id", 999}, {"bonus", 5}}, 404},
      {"/api/payroll/settings", {{"absence_base_days", "22.5"}}, 500},
      {"/api/advances/create", {{"employee_id", 1}, {"amount", "x"}}, 500},
      {"/api/advances/create", {{"employee_id", 1}}, 400},
      {"/api/advances/create", {{"employee_id", 1}, {"amount", 10}, {"advance_date", "2025-13-01"}}, 400},
      {"/api/daily/settle", json::object(), 400},  // already settled
      {"/api/daily/settle", {{"day", "hoje"}}, 400},
  };
  for (const Bad& bad : cases) {
    EXPECT_EQ(admin.post_json(bad.path, bad.body).status, bad.status) << bad.path << " " << bad.body.dump();
  }
  // The form handles a bad salary itself and answers 400, while an employee id that is not a
  // number ends in 500.
  EXPECT_EQ(admin.post_form("/employees", {{"name", "X"}, {"base_salary", "trinta"}}).status, 400);
  EXPECT_EQ(admin.post_form("/employees", {{"employee_id", "um"}, {"name", "X"}}).status, 500);
  // Compared before the last request, which is accepted and does write.
  EXPECT_EQ(written(), before);
  // A body that is not JSON counts as an empty object.
  EXPECT_EQ(admin.post_raw("/api/payroll/generate", "{not json", "application/json").json()["updated"], 2);
}

// The salary is money as the pages show it; one that is not an amount answers the page again
// (400) with the message and the form that was sent open as typed, and nothing is stored.
TEST_F(StaffHttp, EmployeeFormReadsTheSalaryAsMoney) {
  struct Case {
    const char* typed;
    double stored;
  };
  // A comma is read by what follows it: "30,000" groups thousands and gives 30000, while "12,5" is
  // a decimal and gives 12.5. An empty field is stored as 0.
  for (const Case& c : {Case{"30,000", 30000}, Case{"1,500.50", 1500.5}, Case{"12,5", 12.5}, Case{"", 0}}) {
    // The typed text is part of the name, which makes each employee unique and lets the query
    // below find the right one.
    std::string name = std::string("Salário ") + c.typed;
    ASSERT_EQ(admin.post_form("/employees", {{"name", name}, {"base_salary", c.typed}}).status, 302) << c.typed;
    store::Db connection = db();
    EXPECT_DOUBLE_EQ(connection.scalar("SELECT base_salary FROM employees WHERE name = ?", {name}).as_double(), c.stored)
        << c.typed;
  }
  std::string before = written();
  // Points as thousands marks, several commas without proper groups, and exponents are all refused
  // instead of being guessed at.
  for (const char* junk : {"trinta", "30.000,00", "1,2,3", "1e4"}) {
    // The new-employee form.
    auto reply = admin.post_form("/employees", {{"employee_id", ""}, {"name", "Ana <Lopes>"}, {"nif", "123456789"},
                                                {"position", "Caixa"}, {"base_salary", junk}});
    EXPECT_EQ(reply.status, 400) << junk;
    EXPECT_NE(reply.body.find("基本工资: 请输入有效的数字"), std::string::npos) << junk;
    EXPECT_NE(reply.body.find(std::string("name=\"base_salary\" value=\"") + junk + "\""), std::string::npos) << junk;
    // The name is given back escaped, so its angle brackets show as text and do not become a tag.
    EXPECT_NE(reply.body.find("name=\"name\" value=\"Ana &lt;Lopes&gt;\""), std::string::npos) << junk;
    EXPECT_NE(reply.body.find("name=\"position\" value=\"Caixa\""), std::string::npos) << junk;
    // A row's edit form: shown open with what was typed, the row's own cells unchanged.
    reply = admin.post_form("/employees", {{"employee_id", "1"}, {"name", "Novo nome"}, {"base_salary", junk}});
    EXPECT_EQ(reply.status, 400) << junk;
    // The tag closing right after the id means that the hidden attribute is absent. Rows 1 and 2
    // come from the accepted salaries above.
    EXPECT_NE(reply.body.find("id=\"emp-edit-1\">"), std::string::npos) << "the edit form is open";
    EXPECT_NE(reply.body.find("name=\"name\" value=\"Novo nome\""), std::string::npos) << junk;
    EXPECT_NE(reply.body.find("id=\"emp-edit-2\" hidden>"), std::string::npos) << "the others stay closed";
  }
  EXPECT_EQ(written(), before);
  admin.get("/lang/pt");
  // The same refusal without an employee_id field, now with the field name and message in the
  // language just chosen.
  auto reply = admin.post_form("/employees", {{"name", "X"}, {"base_salary", "trinta"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Salário base: indique um número válido"), std::string::npos);
  EXPECT_EQ(written(), before);
}

}  // namespace
}  // namespace lojix::testing
