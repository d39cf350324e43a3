// /export/<key> through the live server: guards, answers and file names.
#include <string>

#include <gtest/gtest.h>

#include "common/time.h"
#include "store/db.h"
#include "support/test_server.h"

namespace lojix {
namespace {

using lojix::testing::HttpResult;
using lojix::testing::TestServer;

// Each test starts its own server, signs in over HTTP and compares status, headers and body of the
// answers. The fixture fixes the clock before the test body runs, so the date inside the file
// names is known. Together the tests cover the choice of format, the queries behind the export
// keys, and the order of the checks: sign-in first, then the key, then the permission.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

class ExportRoutes : public ::testing::Test {
 protected:
  // 1738328400 is 13:00 UTC, so the local date is 2025-01-31 and the file names must carry
  // 20250131.
  void SetUp() override {
    // 2025-01-31 12:00 at Cape Verde (UTC-1).
    set_test_clock([] { return std::time_t{1738328400}; });
  }
  // The clock is process-wide state, so the fixed one must not stay behind for tests that run
  // later.
  void TearDown() override { set_test_clock({}); }
};

TEST_F(ExportRoutes, CsvAndPdfAnswers) {
  TestServer server;
  store::get_db().execute(
      "INSERT INTO customers (name, nif, phone, type, discount_rate) VALUES ('Silva, Lda', '123456789', '', 'vip', 5)");
  auto admin = server.admin();

  HttpResult csv = admin.get("/export/customers");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv;charset=utf-8");
  EXPECT_TRUE(csv.header("Content-Disposition").starts_with("attachment; filename=\"customers_20250131.csv\""))
      << csv.header("Content-Disposition");
  EXPECT_TRUE(csv.body.starts_with(std::string(BOM) + "名称,NIF,电话,邮箱,地址,类型,折扣%\r\n")) << csv.body;
  // The comma in the name forces quotes. Phone, email and address come out as three empty fields,
  // and the rate inserted as 5 is written as the real 5.0.
  EXPECT_NE(csv.body.find("\"Silva, Lda\",123456789,,,,vip,5.0\r\n"), std::string::npos) << csv.body;

  // An unknown format, an empty one, upper-case CSV and no parameter at all give CSV.
  for (const char* format : {"?format=xlsx", "?format=", "?format=CSV", ""}) {
    HttpResult other = admin.get(std::string("/export/products") + format);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.header("Content-Type"), "text/csv;charset=utf-8") << format;
  }

  HttpResult pdf = admin.get("/export/products?format=pdf");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_TRUE(pdf.header("Content-Disposition").starts_with("inline; filename=\"products_20250131.pdf\""));
  EXPECT_TRUE(pdf.body.starts_with("%PDF-"));
  EXPECT_FALSE(pdf.has_header("Cache-Control"));
}

TEST_F(ExportRoutes, EveryExportAnswersOnTheInstalledSchema) {
  TestServer server;
  auto admin = server.admin();
  for (const char* key : {"products", "stock", "sales", "purchases", "customers", "employees", "daily", "payroll",
                          "wastage", "tax_queue", "users"}) {
    EXPECT_EQ(admin.get(std::string("/export/") + key).status, 200) << key;
    EXPECT_EQ(admin.get(std::string("/export/") + key + "?format=pdf").status, 200) << key;
  }
  HttpResult users = admin.get("/export/users");
  // The line break before the name ties the match to the start of a row, not to text inside
  // another column.
  EXPECT_NE(users.body.find("\r\nadmin,"), std::string::npos);
  // Encoded Argon2 hashes start with this prefix, so finding it would mean that password hashes
  // are exported.
  EXPECT_EQ(users.body.find("$argon2"), std::string::npos);
}

TEST_F(ExportRoutes, GuardsPerExport) {
  TestServer server;
  server.create_user("ana", "cashier", "pw-ana");
  // Same role as ana, but created with an empty list; that difference turns /export/sales from 200
  // into 403.
  server.create_user("nobody", "cashier", "pw-no", "[]");
  auto ana = server.sign_in("ana", "pw-ana");
  for (const char* key : {"sales", "daily", "tax_queue"}) EXPECT_EQ(ana.get(std::string("/export/") + key).status, 200) << key;
  for (const char* key : {"payroll", "employees", "users", "products", "stock", "purchases", "customers", "wastage"})
    EXPECT_EQ(ana.get(std::string("/export/") + key + "?format=pdf").status, 403) << key;

  // An unknown key is 404 for everyone signed in, whatever they hold.
  auto admin = server.admin();
  auto nobody = server.sign_in("nobody", "pw-no");
  // nobody gets 404 here, not 403, so the key is looked up before the permission. Keys are
  // case-sensitive.
  for (auto* client : {&admin, &ana, &nobody}) {
    EXPECT_EQ(client->get("/export/nothing").status, 404);
    EXPECT_EQ(client->get("/export/nothing?format=pdf").status, 404);
    EXPECT_EQ(client->get("/export/PRODUCTS").status, 404);
  }
  EXPECT_EQ(nobody.get("/export/sales").status, 403);

  HttpResult anonymous = server.client().get("/export/products");
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.location(), "/login");
  // Without a session even an unknown key redirects, so the answer does not reveal which keys
  // exist.
  EXPECT_EQ(server.client().get("/export/nothing").status, 302);
}

}  // namespace
}  // namespace lojix
