/*
 * Checks the day settlement against a database filled through the register's own actions: tests
 * open shifts, sell, void, credit and close, then staff::settle_day sums the day into one row of
 * daily_settlements. The tests read that row back, with its JSON detail, its archived sheet and
 * the values of the daily page. An open shift blocks a settlement, so a test that opens one has to
 * close it before it can settle. Later tests run the settlement beside other threads and look at
 * the query plans it depends on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/time.h"
#include "sales/checkout.h"
#include "sales/shifts.h"
#include "sales/takeback.h"
#include "staff/daily.h"
#include "staff/employees.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

// The helpers check their own answers. A failed ASSERT inside one leaves only that helper, so the
// test body goes on after it and may report further failures that follow from the first.
class Daily : public DomainTest {
 protected:
  // Id of the one product that sell() puts on its sales.
  int64_t product = 0;
  void SetUp() override {
    product = add_product("Refrigerante", 100, 100000);
    // Names that sort against the ids: the detail goes by till name.
    db.execute("UPDATE terminals SET name = 'Zeta' WHERE id = 1");
    // Till 1 is Zeta and till 2 is Alfa, so in name order till 2 comes first: detail[0] is till 2
    // and detail[1] is till 1.
    db.execute("UPDATE terminals SET name = 'Alfa' WHERE id = 2");
  }
  // Sells one unit at the given amount. The payments are passed separately and are not derived
  // from it, so a discounted sale must be given payments for the net sum. Returns 0 when the
  // answer carries no sale_id.
  int64_t sell(int64_t terminal, double amount, json payments, const char* doc_type = "talao", double discount = 0) {
    json body = {{"items", {line(product, 1, amount)}}, {"terminal_id", terminal}, {"doc_type", doc_type},
                 {"payments", payments}};
    if (discount) body["discount"] = discount;
    Outcome answer = sales::checkout(db, body, cashier());
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body.value("sale_id", int64_t{0});
  }
  // Voids and credit notes through the register's own actions.
  void void_sale(int64_t sale_id) {
    Outcome voided = sales::record_void(db, sale_id, cashier());
    ASSERT_EQ(voided.status, 200) << voided.body.dump();
  }
  // Marks the sale as uploaded before asking for its credit note, and returns the id of the note,
  // which is itself a row of the sales table.
  int64_t credit(int64_t sale_id) {
    EXPECT_EQ(sales::mark_uploaded(db, sale_id).status, 200);
    Outcome note = sales::issue_credit_note(db, sale_id, cashier());
    EXPECT_EQ(note.status, 200) << note.body.dump();
    return note.body.value("nc_id", int64_t{0});
  }
  void open(int64_t terminal, double cash) {
    ASSERT_EQ(sales::open_shift(db, {{"terminal_id", terminal}, {"opening_cash", cash}}, cashier()).status, 200);
  }
  // The declared amounts are what the cashier claims to have counted; their distance from the
  // expected ones becomes diff_cash and diff_card.
  void close(int64_t terminal, double cash, double card) {
    ASSERT_EQ(sales::close_shift(db, {{"terminal_id", terminal}, {"declared_cash", cash}, {"declared_card", card}}).status,
              200);
  }
  // Empty when the day has no settlement, so tests can use it both to read the row and to ask
  // whether there is one.
  std::optional<store::Row> settlement(const std::string& day) {
    return db.query_one("SELECT * FROM daily_settlements WHERE day = ?", {day});
  }
};

// One day with a case for each column: a split payment, a transfer, a void, a discounted sale with
// its credit note, and a quotation. Each till also closes with a known difference, one in cash and
// one on card.
TEST_F(Daily, FiguresFromTheDaysSales) {
  open(1, 1000);
  open(2, 500);
  sell(1, 1000, {{{"method", "cash"}, {"amount", 600}}, {{"method", "card"}, {"amount", 400}}});  // split payment
  sell(2, 700, {{{"method", "transfer"}, {"amount", 700}}});
  int64_t voided = sell(1, 300, {{{"method", "cash"}, {"amount", 300}}});
  void_sale(voided);
  int64_t credited = sell(2, 450, {{{"method", "card"}, {"amount", 400}}}, "talao", 50);  // 400 after discount
  int64_t note = credit(credited);
  // A quotation carries no payment: its 999 goes into sales_total but into none of the cash, card
  // and transfer totals.
  sell(1, 999, json::array(), "orcamento");
  // Expected cash is the opening 1000 plus 600 from the split sale, so 1600; declaring 1450 gives
  // -150. The voided 300 is no longer expected in the drawer.
  close(1, 1000 + 600 - 150, 400);  // 150 short in cash
  // Cash matches the opening 500. Expected card is 400 plus the 700 transfer, 1100 in all, so
  // declaring 1120 gives +20; the credit note does not lower what is expected.
  close(2, 500, 400 + 700 + 20);    // 20 over on card

  Outcome answer = staff::settle_day(db, {{"day", today_local()}}, cashier(7));
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  auto row = settlement(today_local());
  ASSERT_TRUE(row);
  EXPECT_EQ(answer.body["doc_no"], row->text("doc_no"));
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // running number open.
  EXPECT_EQ(row->text("doc_no").rfind("DS-" + today_compact() + "-", 0), 0u);
  EXPECT_EQ(row->integer("user_id"), 7);

  // Counted: the split sale, the transfer, the credited slip, its credit note, the quotation.
  double credited_total = db.scalar("SELECT total FROM sales WHERE id = ?", {credited}).as_double();
  double note_total = db.scalar("SELECT total FROM sales WHERE id = ?", {note}).as_double();
  EXPECT_EQ(note_total, -credited_total);
  EXPECT_EQ(row->integer("sales_count"), 5);
  // The credited sale and its note cancel out, which leaves 1000 + 700 + 999 = 2699.
  EXPECT_EQ(row->real("sales_total"), 1000 + 700 + credited_total + note_total + 999);
  EXPECT_EQ(row->real("cash_total"), 600);
  // 400 from the split sale and 400 from the credited one: the credit note takes nothing off the
  // card total, although it does lower sales_total.
  EXPECT_EQ(row->real("card_total"), 400 + 400);
  EXPECT_EQ(row->real("transfer_total"), 700);
  EXPECT_EQ(row->real("discount_total"), 50 - 50);  // the credit note gives its discount back
  // A voided sale is reported only here: its 300 is in neither sales_total nor cash_total, and it
  // is not among the five counted sales.
  EXPECT_EQ(row->integer("void_count"), 1);
  EXPECT_EQ(row->real("void_total"), 300);
  EXPECT_EQ(row->integer("terminal_count"), 2);
  EXPECT_EQ(row->integer("shifts_count"), 2);
  EXPECT_EQ(row->real("diff_cash"), -150);
  EXPECT_EQ(row->real("diff_card"), 20);
  EXPECT_EQ(answer.body["sales_total"].get<double>(), row->real("sales_total"));

  json detail = json::parse(row->text("detail_json"));
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0]["terminal"], "Alfa");
  EXPECT_EQ(detail[0]["shift_count"], 1);
  EXPECT_EQ(detail[0]["cash"].get<double>(), 0);
  EXPECT_EQ(detail[0]["card"].get<double>(), 700 + 400);  // card and transfer together, refunded still in
  EXPECT_EQ(detail[0]["total"].get<double>(), 700 + 400);
  EXPECT_EQ(detail[0]["diff_card"].get<double>(), 20);
  EXPECT_EQ(detail[1]["terminal"], "Zeta");
  // Takings only: the opening 1000 and the voided 300 are both left out.
  EXPECT_EQ(detail[1]["cash"].get<double>(), 600);
  EXPECT_EQ(detail[1]["diff_cash"].get<double>(), -150);
  // The stored keys in their order.
  std::string text = row->text("detail_json");
  // Reading the parsed value by key cannot show the order of the keys, so positions in the raw
  // text are compared.
  EXPECT_LT(text.find("\"terminal\""), text.find("\"shift_count\""));
  EXPECT_LT(text.find("\"shift_count\""), text.find("\"cash\""));
  EXPECT_LT(text.find("\"total\""), text.find("\"diff_cash\""));
}

TEST_F(Daily, RefusalsWriteNothing) {
  // The accented name must come through whole in the refusal, where the tills are listed by name:
  // Caixa Ção before Zeta.
  db.execute("UPDATE terminals SET name = 'Caixa Ção' WHERE id = 2");
  // A shift opened on an earlier day blocks the settlement of any day.
  open(2, 100);
  // The statement has no WHERE, so it has to run before till 1 opens; that way only till 2's shift
  // is moved to 2020.
  db.execute("UPDATE shifts SET opened_at = '2020-01-01 08:00:00'");
  open(1, 100);
  std::string before = nothing_written();
  // The refusal is the same for today, for a past day and for an empty day, and it names the tills
  // of both open shifts.
  for (const std::string& day : {today_local(), std::string("2024-05-01"), std::string("")}) {
    Outcome refused = staff::settle_day(db, {{"day", day}}, cashier());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"], "还有未结班次（Caixa Ção、Zeta），请先结班再日结");
  }
  // A day that is not a date.
  for (const char* day : {"2025-02-30", "ontem", "2025-3-1", "2025-03-01 00:00:00"}) {
    // Both shifts are still open here, yet the answer is about the date: the day is checked before
    // the shifts. 2025-02-30 has the right form but does not exist, and 2025-3-1 lacks its leading
    // zeros.
    Outcome refused = staff::settle_day(db, {{"day", day}}, cashier());
    EXPECT_EQ(refused.status, 400) << day;
    EXPECT_EQ(refused.body["error"], staff::INVALID_DATE) << day;
  }
  // A day sent as a number instead of text throws rather than giving a refusal to show.
  EXPECT_ANY_THROW(staff::settle_day(db, {{"day", 20250301}}, cashier()));
  EXPECT_EQ(nothing_written(), before);
}

TEST_F(Daily, OneSettlementPerDayAndRedo) {
  std::string yesterday = local_date_plus(-1);
  // The spaces around the day are dropped before it is stored: the row is found below under the
  // plain date.
  Outcome first = staff::settle_day(db, {{"day", "  " + yesterday + " "}}, cashier());
  ASSERT_EQ(first.status, 200);
  // Settling yesterday gives a number dated today; an empty day is all zeros.
  std::string number = first.body["doc_no"];
  EXPECT_EQ(number, "DS-" + today_compact() + "-0001");
  auto row = settlement(yesterday);
  for (const char* column : {"terminal_count", "shifts_count", "sales_count", "void_count"}) EXPECT_EQ(row->integer(column), 0);
  for (const char* column : {"sales_total", "cash_total", "card_total", "transfer_total", "discount_total", "void_total",
                             "diff_cash", "diff_card"})
    EXPECT_EQ(row->real(column), 0);
  EXPECT_EQ(row->text("detail_json"), "[]");

  std::string before = nothing_written();
  // The refusal quotes the number of the settlement already made, so the user knows which one to
  // delete first.
  Outcome again = staff::settle_day(db, {{"day", yesterday}}, cashier());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], yesterday + " 已日结（" + number + "），如需重做请先删除");
  EXPECT_EQ(nothing_written(), before);

  // Deleting a settlement whose sheet was never produced succeeds; the day can be settled again
  // under a new number.
  EXPECT_EQ(staff::delete_settlement(db, row->integer("id")).status, 200);
  // The row was read before the deletion and still holds the id, so the same id can be tried a
  // second time.
  Outcome missing = staff::delete_settlement(db, row->integer("id"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "不存在");
  Outcome redo = staff::settle_day(db, {{"day", yesterday}}, cashier());
  ASSERT_EQ(redo.status, 200);
  // The deleted settlement had 0001 and the new one gets 0002: a number is not given out again.
  EXPECT_EQ(redo.body["doc_no"], "DS-" + today_compact() + "-0002");
  // Today (empty day) is another day.
  EXPECT_EQ(staff::settle_day(db, json::object(), cashier()).status, 200);
  EXPECT_TRUE(settlement(today_local()));
}

TEST_F(Daily, TheSheetIsArchivedAndDeletedWithItsSettlement) {
  Outcome made = staff::settle_day(db, {}, cashier());
  int64_t id = made.body["id"];
  // The PDF is looked for only after this call, and its file name must be the settlement's number
  // with .pdf added.
  std::optional<staff::DailySheet> sheet = staff::daily_sheet(db, id);
  ASSERT_TRUE(sheet);
  std::filesystem::path file = home.data() / "daily" / (made.body["doc_no"].get<std::string>() + ".pdf");
  EXPECT_EQ(sheet->file_name, file.filename().string());
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(sheet->bytes.substr(0, 5), "%PDF-");
  EXPECT_FALSE(staff::daily_sheet(db, id + 100));
  EXPECT_EQ(staff::delete_settlement(db, id).status, 200);
  // Deleting the settlement takes the archived file with it, so no sheet is left behind for a
  // record that is gone.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Two threads settle the same day together. Each of the five rounds takes its own day, 2025-01-01
// to 2025-01-05, so a record from an earlier round cannot cause the refusal.
TEST_F(Daily, TwoSettlementsAtOnceGiveOneRecordAndOneRefusal) {
  for (int round = 0; round < 5; ++round) {
    std::string day = add_days("2025-01-01", round);
    std::atomic<int> ready{0};
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves under them.
    std::vector<int> statuses(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        store::Db own = store::get_db();
        // Each thread has opened its own connection by now and waits until both are counted, which
        // brings the two calls as close together as possible.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        statuses[i] = staff::settle_day(own, {{"day", day}}, cashier()).status;
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Either thread may win, so the statuses are compared as smaller and larger instead of by
    // thread.
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 400);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM daily_settlements WHERE day = ?", {day}).as_int(), 1);
  }
}

TEST_F(Daily, SalesMadeWhileSettlingAreInItOrAfterIt) {
  // Sales of distinct amounts keep coming while the day is settled: the settlement holds exactly
  // the sales committed before it, in their order, and no sale is half in it.
  std::atomic<bool> stop{false};
  // No shift is opened in this test, so there is none to block the settlement while the sales keep
  // coming.
  std::thread till([&] {
    store::Db own = store::get_db();
    // The amounts run 1, 2, 3 and so on, which makes a skipped or foreign sale change the sum. The
    // limit ends the loop after 399 sales even if stop is never set.
    for (int i = 1; !stop.load() && i < 400; ++i) {
      sales::checkout(own,
                      {{"items", {line(product, 1, i)}},
                       {"terminal_id", 1},
                       {"payments", {{{"method", "cash"}, {"amount", i}}}}},
                      cashier());
    }
  });
  while (count("sales") < 20) std::this_thread::yield();
  // At least 20 sales exist when this starts, which is why the count is checked against 20 below.
  Outcome made = staff::settle_day(db, {}, cashier());
  // The thread is stopped and joined before the first ASSERT: a failed one returns at once, and
  // destroying a thread that is still joinable ends the whole program.
  stop = true;
  till.join();
  ASSERT_EQ(made.status, 200);
  auto row = settlement(today_local());
  int64_t counted = row->integer("sales_count");
  EXPECT_GE(counted, 20);
  // Sums the first sales by id, as many as the settlement counted. With 20 counted that is 1 + 2 +
  // ... + 20 = 210, and any other choice of sales would have to match it by chance.
  double prefix = db.scalar("SELECT COALESCE(SUM(total), 0) FROM (SELECT total FROM sales ORDER BY id LIMIT ?)", {counted})
                      .as_double();
  EXPECT_EQ(row->real("sales_total"), prefix);
  // Each sale is paid fully in cash, so a sale counted without its payment would make this differ
  // from the total.
  EXPECT_EQ(row->real("cash_total"), prefix);
}

// Follows the page through one day: shift open, shift closed, day settled, and then another day
// chosen.
TEST_F(Daily, PageValues) {
  open(1, 1000);
  sell(1, 250, {{{"method", "cash"}, {"amount", 250}}});
  json page = staff::daily_page_values(db, "");
  EXPECT_EQ(page["day"], today_local());
  ASSERT_EQ(page["open_shifts"].size(), 1u);
  EXPECT_EQ(page["open_shifts"][0]["terminal"], "Zeta");
  EXPECT_TRUE(page["today_settle"].is_null());
  EXPECT_EQ(page["closed"]["n"], 0);
  // The preview already counts the sale while its shift is still open.
  EXPECT_EQ(page["preview"]["sales_count"], 1);
  close(1, 1250, 0);
  page = staff::daily_page_values(db, today_local());
  EXPECT_EQ(page["closed"]["n"], 1);
  // Closed cash is the takings alone, 250, whereas the expected cash of the shift below adds the
  // opening 1000 and gives 1250.
  EXPECT_EQ(page["closed"]["cash"].get<double>(), 250);
  ASSERT_EQ(page["closed_shifts"].size(), 1u);
  EXPECT_EQ(page["closed_shifts"][0]["expected_cash"].get<double>(), 1250);
  EXPECT_EQ(page["closed_shifts"][0]["expected_cash_fmt"], "1,250 CVE");
  ASSERT_EQ(page["tills"].size(), 1u);
  staff::settle_day(db, {}, cashier());
  // The page falls back to today for a day it cannot read, where settle_day refuses the same
  // input.
  page = staff::daily_page_values(db, "not a day");
  EXPECT_EQ(page["day"], today_local());
  EXPECT_EQ(page["today_settle"]["sales_total_fmt"], "250 CVE");
  ASSERT_EQ(page["history"].size(), 1u);
  // Another day shows none of today's shifts.
  page = staff::daily_page_values(db, "2020-01-01");
  EXPECT_EQ(page["closed"]["n"], 0);
  EXPECT_TRUE(page["today_settle"].is_null());
  // The history does not depend on the chosen day: today's settlement is still listed.
  EXPECT_EQ(page["history"].size(), 1u);
}

// Guards the speed of the settlement queries: changing their SQL so that the index no longer
// serves would fail here, though the figures stayed right.
TEST_F(Daily, TheDayIsFoundThroughTheTimeStampIndexes) {
  struct Query {
    std::string_view sql;
    const char* index;
  };
  for (const Query& query : {Query{staff::SQL_DAY_SALES, "idx_sales_created_at"},
                             Query{staff::SQL_DAY_PAYMENTS, "idx_sales_created_at"},
                             Query{staff::SQL_DAY_TILLS, "idx_shifts_closed_at"}}) {
    std::string plan;
    // SQLite answers with one row per step of its plan. The two dates are the bounds of one day,
    // the day itself and the next.
    for (const store::Row& step : db.query("EXPLAIN QUERY PLAN " + std::string(query.sql), {"2025-01-01", "2025-01-02"}))
      plan += step.text("detail") + "\n";
    EXPECT_NE(plan.find(query.index), std::string::npos) << plan;
    // SQLite words a walk over a whole table as SCAN and a lookup as SEARCH, so the sales table
    // must not appear with the former.
    EXPECT_EQ(plan.find("SCAN sales"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace lojix::testing
