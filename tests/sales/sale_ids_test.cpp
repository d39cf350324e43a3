// A deleted sale's id is never given to a later sale: its stock movements, a slip converted into
// it and the hub's delivered id keep meaning the deleted document, not the next one.
#include <gtest/gtest.h>

#include <string>

#include "sales/checkout.h"
#include "sales/register.h"
#include "sales/takeback.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

class SaleIds : public DomainTest {
 protected:
  int64_t rice = 0;
  void SetUp() override {
    rice = add_product("Arroz 5kg", 150, 1000);
    add_customer("Maria Tavares", "123456789");
  }
  int64_t sell() {
    Outcome sold = sales::checkout(db, {{"items", {line(rice, 2, 150)}}}, cashier());
    EXPECT_EQ(sold.status, 200) << sold.body.dump();
    return sold.body["sale_id"].get<int64_t>();
  }
  const Actor owner = actor_with({"sale_void", "sale_convert", "doc_fatura"});
};

TEST_F(SaleIds, TheNewestSaleDeletedLeavesItsIdToNobody) {
  sell();
  int64_t newest = sell();
  ASSERT_EQ(sales::delete_sale(db, newest, owner).status, 200);
  int64_t next = sell();
  EXPECT_GT(next, newest);
  // The deleted sale's movements still name it alone.
  EXPECT_EQ(db.scalar("SELECT group_concat(type) FROM stock_movements WHERE ref_id = ? ORDER BY id", {newest}).as_text(),
            "sale,sale_delete");
  EXPECT_EQ(db.scalar("SELECT group_concat(type) FROM stock_movements WHERE ref_id = ?", {next}).as_text(), "sale");
}

TEST_F(SaleIds, ASlipWhoseFormalDocumentWasDeletedPointsAtNoOtherDocument) {
  int64_t slip = sell();
  Outcome made = sales::convert_sale(
      db, slip, {{"to_type", "fatura"}, {"nif", "123456789"}, {"customer_name", "Maria Tavares"}, {"phone", "9911223"}}, owner);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  int64_t formal = made.body["new_sale_id"].get<int64_t>();
  ASSERT_EQ(sales::delete_sale(db, formal, owner).status, 200);
  int64_t next = sell();
  EXPECT_NE(next, formal);
  for (const store::Row& row : sales::sales_register_rows(db)) {
    if (row.integer("id") != slip) continue;
    EXPECT_EQ(row.integer("converted_to"), formal);
    EXPECT_TRUE(row.is_null("converted_no")) << row.text("converted_no");
  }
}

}  // namespace
}  // namespace lojix::testing
