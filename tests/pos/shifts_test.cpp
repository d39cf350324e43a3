/*
 * Checks the cash shift of one terminal from opening to the closing count. Sales are booked
 * through checkout while the shift is open, so the live figures, the closing answer and the stored
 * row can be compared over the same payments. Terminals are kept apart: a shift or sale on one
 * must not change another's figures. Refusals come back as an Outcome with status 400, while
 * amounts of the wrong type throw.
 */
#include <gtest/gtest.h>

#include "support/domain_fixture.h"
#include "sales/checkout.h"
#include "sales/shifts.h"

namespace lojix::testing {
namespace {

using namespace sales;

class Shifts : public PosTest {
 protected:
  int64_t product = 0;
  void SetUp() override { product = add_product("Refrigerante", 100, 100000); }
  // The amount is the price of a single line, and the caller must supply payments that match it. A
  // refused checkout is reported but does not stop the test; the id then falls back to 0.
  int64_t sell(int64_t terminal, double amount, json payments, const char* doc_type = "talao") {
    Outcome answer = checkout(db,
                             {{"items", {line(product, 1, amount)}},
                              {"terminal_id", terminal},
                              {"doc_type", doc_type},
                              {"payments", payments}},
                             cashier());
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body.value("sale_id", int64_t{0});
  }
};

TEST_F(Shifts, OpenTwiceIsRefusedPerTerminal) {
  // No terminal is given, so the shift lands on terminal 1, as the row shows.
  Outcome first = open_shift(db, {{"opening_cash", 2000}}, cashier(3));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["opening_cash"].get<double>(), 2000);
  auto row = db.query_one("SELECT * FROM shifts WHERE id = ?", {first.body["shift_id"].get<int64_t>()});
  EXPECT_EQ(row->integer("terminal_id"), 1);
  EXPECT_EQ(row->integer("user_id"), 3);
  EXPECT_EQ(row->text("status"), "open");

  Outcome twice = open_shift(db, {{"terminal_id", 1}}, cashier());
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body["error"], "该收银台已有进行中的班次");
  EXPECT_EQ(open_shift(db, {{"terminal_id", 2}}, cashier()).status, 200);
  EXPECT_EQ(count("shifts"), 2);
  // The throw must leave no half-opened shift behind, hence the count again.
  EXPECT_ANY_THROW(open_shift(db, {{"terminal_id", 3}, {"opening_cash", "lots"}}, cashier()));
  EXPECT_EQ(count("shifts"), 2);
}

TEST_F(Shifts, CloseFigures) {
  Outcome none = close_shift(db, {{"terminal_id", 2}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["error"], "没有进行中的班次");

  Outcome opened = open_shift(db, {{"terminal_id", 2}, {"opening_cash", 2000}}, cashier());
  int64_t shift_id = opened.body["shift_id"];
  sell(2, 3000, {{{"method", "cash"}, {"amount", 3000}}});
  sell(2, 1200, {{{"method", "cash"}, {"amount", 500}}, {{"method", "card"}, {"amount", 700}}});
  sell(2, 500, {{{"method", "transfer"}, {"amount", 500}}});
  int64_t voided = sell(2, 999, {{{"method", "cash"}, {"amount", 999}}});
  // Only the status changes and the payment row stays, so the 999 must drop out of the figures
  // through the status alone.
  db.execute("UPDATE sales SET status = 'voided' WHERE id = ?", {voided});
  int64_t credited = sell(2, 50, {{{"method", "card"}, {"amount", 50}}});
  db.execute("UPDATE sales SET status = 'refunded' WHERE id = ?", {credited});
  sell(2, 777, json::array(), "orcamento");
  sell(1, 400, {{{"method", "cash"}, {"amount", 400}}});  // another terminal, no shift

  Outcome live = current_shift(db, 2);
  EXPECT_EQ(live.body["open"], true);
  EXPECT_EQ(live.body["shift"]["id"], shift_id);
  EXPECT_EQ(live.body["cash_sales"].get<double>(), 3500);
  // Transfers count with the cards, and the refunded sale still counts: 700 + 500 + 50 = 1250.
  EXPECT_EQ(live.body["card_sales"].get<double>(), 1250);
  EXPECT_EQ(live.body["sales_total"].get<double>(), 3000 + 1200 + 500 + 50 + 777);  // quotation included

  Outcome closed = close_shift(db, {{"terminal_id", 2}, {"declared_cash", 5400}, {"declared_card", 1250}});
  ASSERT_EQ(closed.status, 200);
  // Opening cash plus cash sales: 2000 + 3500 = 5500. The difference is declared minus expected,
  // so 5400 gives -100 and a shortage is negative.
  EXPECT_EQ(closed.body["expected_cash"].get<double>(), 5500);
  EXPECT_EQ(closed.body["diff"].get<double>(), -100);
  EXPECT_EQ(closed.body["expected_card"].get<double>(), 1250);
  EXPECT_EQ(closed.body["diff_card"].get<double>(), 0);
  EXPECT_EQ(closed.body["sales_total"].get<double>(), 4750);  // payments only: no quotation
  EXPECT_EQ(closed.body["shift_id"], shift_id);
  auto row = db.query_one("SELECT * FROM shifts WHERE id = ?", {shift_id});
  EXPECT_EQ(row->text("status"), "closed");
  EXPECT_EQ(row->real("cash_sales"), 3500);
  EXPECT_EQ(row->real("card_sales"), 1250);
  EXPECT_EQ(row->real("declared_cash"), 5400);
  EXPECT_EQ(row->real("sales_total"), 4750);
  EXPECT_EQ(row->text("closed_at").size(), 19u);

  Outcome after = current_shift(db, 2);
  EXPECT_EQ(after.status, 200);
  // Asking about a terminal without a shift is still status 200, unlike closing one.
  EXPECT_EQ(after.body, json({{"ok", false}, {"open", false}}));
  EXPECT_EQ(open_shift(db, {{"terminal_id", 2}}, cashier()).status, 200);  // a new one at once
}

TEST_F(Shifts, CloseWithoutDeclaredAmounts) {
  open_shift(db, {{"opening_cash", 1000}}, cashier());
  sell(1, 250, {{{"method", "cash"}, {"amount", 250}}});
  // An empty body closes terminal 1 with nothing declared, so the difference is 0 - (1000 + 250).
  Outcome closed = close_shift(db, json::object());
  EXPECT_EQ(closed.body["declared_cash"].get<double>(), 0);
  EXPECT_EQ(closed.body["diff"].get<double>(), -1250);
  // The shift is already closed here, so the bad amount throws ahead of the 400 for a missing
  // shift.
  EXPECT_ANY_THROW(close_shift(db, {{"declared_cash", "muito"}}));
}

}  // namespace
}  // namespace lojix::testing
