// The home page's figures, on a database filled by hand around one fixed day.
#include <gtest/gtest.h>

#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "web/dashboard.h"

namespace lojix::testing {
namespace {

using nlohmann::json;

constexpr const char* TODAY = "2024-05-10";
// The last expiry date that still counts as expiring soon, ten days after TODAY.
constexpr const char* LIMIT = "2024-05-20";

// Each test gets its own database under a temporary home. `db_` is optional because the connection
// can open only after init_db() has run in SetUp, and it is declared after `home_` so that it
// closes before the home is destroyed.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    store::init_db();
    db_.emplace(store::get_db());
  }
  store::Db& db() { return *db_; }

  // Without a `qty` no stock row is written at all, which differs from a row holding 0. Stock goes
  // under variant 0, and the barcode is derived from the name so that tests can predict it.
  int64_t product(const std::string& name, double min_stock, std::optional<double> qty,
                  const std::string& expiry = "", int has_variants = 0, int active = 1) {
    db().execute("INSERT INTO products (name, min_stock, expiry_date, has_variants, active, unit, barcode) "
                 "VALUES (?, ?, ?, ?, ?, 'un', ?)",
                 {name, min_stock, expiry, has_variants, active, "bc-" + name});
    int64_t id = db().last_insert_id();
    if (qty) db().execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, ?)", {id, *qty});
    return id;
  }
  // The counter gives each sale of a test its own receipt number.
  int64_t sale(const std::string& created_at, double total, const std::string& doc_type = "talao",
               const std::string& status = "completed") {
    db().execute("INSERT INTO sales (receipt_no, total, doc_type, status, created_at) VALUES (?, ?, ?, ?, ?)",
                 {"N-" + std::to_string(++numbers_), total, doc_type, status, created_at});
    return db().last_insert_id();
  }
  // Adds a line without touching the sale's total, so tests of best sellers can leave sale totals
  // at 0.
  void line(int64_t sale_id, int64_t product_id, double qty, double price) {
    db().execute("INSERT INTO sale_items (sale_id, product_id, qty, price) VALUES (?, ?, ?, ?)",
                 {sale_id, product_id, qty, price});
  }
  json values() { return web::dashboard_values(db(), TODAY, LIMIT); }

  TempHome home_;
  std::optional<store::Db> db_;
  int numbers_ = 0;
};

// The two sales lie one second before the day and exactly at the following midnight, so both ends
// of the day's range are checked.
TEST_F(Dashboard, NoSalesToday) {
  sale("2024-05-09 23:59:59", 100);
  sale("2024-05-11 00:00:00", 100);
  auto v = values();
  EXPECT_EQ(v["counts"]["sales_today"], 0);
  EXPECT_EQ(v["counts"]["total_today"], 0.0);
  EXPECT_TRUE(v["top_products"].empty());
  EXPECT_FALSE(v["has_top_products"]);
}

// The first and last second of the day both count. The total is 100 + 50 + 80 - 30 = 200: the
// voided sale and the quotation add their amounts, and the credit note lowers the sum through its
// negative total.
TEST_F(Dashboard, EveryDocumentOfTheDayCountsVoidedAndCreditNotesIncluded) {
  sale("2024-05-10 00:00:00", 100);
  sale("2024-05-10 12:30:00", 50, "talao", "voided");
  sale("2024-05-10 13:00:00", 80, "orcamento");
  sale("2024-05-10 23:59:59", -30, "nota_credito");
  sale("2024-05-09 18:00:00", 999);
  auto v = values();
  EXPECT_EQ(v["counts"]["sales_today"], 4);
  EXPECT_DOUBLE_EQ(v["counts"]["total_today"].get<double>(), 200.0);
  EXPECT_EQ(v["total_today_text"], "200 CVE");
}

TEST_F(Dashboard, ExpiringProducts) {
  product("yesterday", 0, 5, "2024-05-09");
  product("in ten days", 0, 5, "2024-05-20");
  product("in eleven days", 0, 5, "2024-05-21");
  product("no date", 0, 5, "");
  product("inactive", 0, 5, "2024-05-01", 0, 0);
  auto v = values();
  // Products already expired stay in the list and the limit date itself is included, while one day
  // later, an empty date or an inactive product is left out. The earliest date comes first.
  ASSERT_EQ(v["exp_soon"].size(), 2u);
  EXPECT_EQ(v["exp_soon"][0]["name"], "yesterday");
  EXPECT_EQ(v["exp_soon"][1]["name"], "in ten days");
  EXPECT_EQ(v["exp_soon"][0]["qty"], 5.0);
  EXPECT_EQ(v["exp_soon"][0]["qty_text"], "5");
  // Twelve more products dated from the 1st to the 9th make fourteen candidates, so the list has
  // to stop at ten.
  for (int i = 0; i < 12; ++i) product("exp" + std::to_string(i), 0, 1, "2024-05-0" + std::to_string(1 + i % 9));
  EXPECT_EQ(values()["exp_soon"].size(), 10u);
}

// A product is low when its quantity is at or below its minimum. A missing stock row counts as 0,
// so it is low even with a minimum of 0, while 4.5 against 4 is not. A product with variants stays
// out although its own stock is 0.
TEST_F(Dashboard, LowStock) {
  product("no stock row", 0, std::nullopt);
  product("at minimum", 4, 4);
  product("above", 4, 4.5);
  product("with variants", 10, 0, "", 1);
  auto v = values();
  ASSERT_EQ(v["low_stock"].size(), 2u);
  EXPECT_EQ(v["low_stock"][1]["qty_text"], "4");
  EXPECT_EQ(v["low_stock"][1]["min_stock_text"], "4");
  EXPECT_EQ(v["low_stock"][0]["name"], "no stock row");
  EXPECT_EQ(v["low_stock"][0]["qty"], 0);
  EXPECT_EQ(v["low_stock"][1]["name"], "at minimum");
  EXPECT_EQ(v["low_stock"][1]["barcode"], "bc-at minimum");
  EXPECT_EQ(v["counts"]["low_stock"], 2);

  // Quantities 0 to 10 are at or below the minimum of 10 and 11 is not, so eleven products join
  // the earlier two. Of these thirteen the list shows eight, and the count reports the eight
  // shown, not the thirteen found.
  for (int i = 0; i < 12; ++i) product("short" + std::to_string(i), 10, i);
  v = values();
  EXPECT_EQ(v["low_stock"].size(), 8u);
  EXPECT_EQ(v["counts"]["low_stock"], 8);
}

// Quantities show as pages show them: no floating-point noise, "6" rather than "6.0".
TEST_F(Dashboard, QuantitiesShowWithAtMostThreeDecimals) {
  product("weighed", 25, 24.799999999999997);   // what adding up weights leaves behind
  product("whole", 6.5, 6.0);
  json v = values();
  ASSERT_EQ(v["low_stock"].size(), 2u);
  // The product with 6 comes before the one with 24.8 although it was inserted later.
  EXPECT_EQ(v["low_stock"][0]["qty_text"], "6");
  EXPECT_EQ(v["low_stock"][0]["min_stock_text"], "6.5");
  EXPECT_EQ(v["low_stock"][1]["qty_text"], "24.8");
}

TEST_F(Dashboard, BestSellersOfTheDay) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(product("p" + std::to_string(i), 0, 100));
  int64_t today = sale("2024-05-10 09:00:00", 0);
  int64_t voided = sale("2024-05-10 10:00:00", 0, "talao", "voided");
  int64_t yesterday = sale("2024-05-09 10:00:00", 0);
  // Product p0 takes 10, p1 takes 20, and so on up to 70 for p6.
  for (int i = 0; i < 7; ++i) line(today, ids[i], 1, 10.0 * (i + 1));
  line(voided, ids[0], 10, 10);         // p0: 10 + 100 = 110, now the best seller
  line(yesterday, ids[1], 1000, 1000);  // another day: not counted
  line(today, 9999, 50, 50);            // a product that no longer exists
  auto top = values()["top_products"];
  // Ranking goes by quantity times price, voided sales included: p0 with 110, then p6 70, p5 60,
  // p4 50 and p3 40. The missing product would lead with 2500 if its line were not dropped.
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0]["name"], "p0");
  EXPECT_EQ(top[0]["qty"], 11.0);
  EXPECT_EQ(top[0]["total"], 110.0);
  EXPECT_EQ(top[1]["name"], "p6");
  EXPECT_EQ(top[4]["name"], "p3");
}

// The dates are stored as text that sorts in time order, so a half-open range on the bare column
// can use the index. Wrapping created_at in a date function would lose that and scan the table as
// sales grow.
TEST_F(Dashboard, DayFiltersUseTheCreatedAtIndex) {
  auto plan = db().query("EXPLAIN QUERY PLAN SELECT COUNT(*) AS n, COALESCE(SUM(total), 0) AS total FROM sales "
                         "WHERE created_at >= ? AND created_at < ?",
                         {TODAY, "2024-05-11"});
  std::string detail;
  for (const auto& row : plan) detail += row.text("detail") + "\n";
  EXPECT_NE(detail.find("idx_sales_created_at"), std::string::npos) << detail;
}

TEST(DashboardPage, RendersForAnySignedInUser) {
  TestServer server;
  // The stored list "[]" means no permissions at all, which shows that the home page needs only a
  // sign-in.
  server.create_user("nobody", "cashier", "pw", "[]");
  auto client = server.sign_in("nobody", "pw");
  auto page = client.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("今日单据"), std::string::npos);
  // The navigation offers only what this user may open.
  EXPECT_EQ(page.body.find("href=\"/settings\""), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"/pos\""), std::string::npos);
  // The admin page does contain the settings link, so its absence above comes from the missing
  // permission and not from a change in the markup.
  auto admin = server.admin().get("/");
  EXPECT_NE(admin.body.find("href=\"/settings\""), std::string::npos);
}

}  // namespace
}  // namespace lojix::testing
