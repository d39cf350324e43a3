// Conversion of a slip into a formal document, the register's rows, and the tax queue.
#include <gtest/gtest.h>

#include <string>

#include "sales/checkout.h"
#include "sales/register.h"
#include "sales/takeback.h"
#include "sales/tax_queue.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

// Every test starts with 1000 of one product in stock and one customer on file, whose NIF and name
// the formal documents are checked against.
class Conversion : public DomainTest {
 protected:
  int64_t rice = 0;
  int64_t maria = 0;
  void SetUp() override {
    rice = add_product("Arroz 5kg", 150, 1000);
    maria = add_customer("Maria Tavares", "123456789");
  }
  // Sells a slip of 2 x 150 = 300, paid 200 in cash and 100 by card, unless extra says otherwise.
  // The update replaces whole top-level keys, so passing items or payments drops the defaults
  // instead of merging with them.
  int64_t sell(json extra = json::object()) {
    json cart = {{"items", {line(rice, 2, 150)}},
                 {"payments", {{{"method", "cash"}, {"amount", 200}}, {{"method", "card"}, {"amount", 100}}}}};
    cart.update(extra);
    Outcome sold = sales::checkout(db, cart, cashier());
    EXPECT_EQ(sold.status, 200) << sold.body.dump();
    return sold.body["sale_id"].get<int64_t>();
  }
};

TEST_F(Conversion, TheSlipsCustomerOrTheFlatFieldsMakeTheFormalDocument) {
  set_setting("auto_upload", 1);
  int64_t slip = sell({{"customer_id", maria}});
  // Puts the slip in a known tax state whatever checkout wrote with automatic upload on. The copy
  // in before is read after this, so it holds the slip exactly as the conversion finds it.
  db.execute("UPDATE sales SET tax_status = 'pending' WHERE id = ?", {slip});
  auto before = db.query_one("SELECT * FROM sales WHERE id = ?", {slip});
  // The body names no customer, so the data must come from the slip's customer_id. User 3
  // converts, and the new document must carry that user.
  Outcome made = sales::convert_sale(db, slip, {{"to_type", "fatura_recibo"}}, cashier(3));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  int64_t id = made.body["new_sale_id"].get<int64_t>();
  auto formal = db.query_one("SELECT * FROM sales WHERE id = ?", {id});
  ASSERT_TRUE(formal);
  EXPECT_EQ(made.body["doc_type"], "fatura_recibo");
  EXPECT_EQ(made.body["receipt_no"], formal->text("receipt_no"));
  EXPECT_EQ(formal->text("receipt_no").substr(0, 3), "FR-");
  // The slip's amounts, terminal, shift and payment method; the verified snapshot; pending even
  // under automatic upload; no payments and no stock moved.
  for (const char* column : {"subtotal", "discount", "vat_amount", "total", "terminal_id", "payment_method", "shift_id"})
    EXPECT_EQ(formal->text(column), before->text(column)) << column;
  EXPECT_EQ(formal->text("customer_nif"), "123456789");
  EXPECT_EQ(formal->text("customer_name"), "Maria Tavares");
  EXPECT_EQ(formal->integer("customer_id"), maria);
  EXPECT_EQ(formal->integer("nif_verified"), 1);
  EXPECT_EQ(formal->integer("user_id"), 3);
  EXPECT_EQ(formal->text("tax_status"), "pending");
  EXPECT_EQ(formal->text("status"), "completed");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", {id}).as_int(), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", {id}).as_int(), 1);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM stock_movements WHERE ref_id = ?", {id}).as_int(), 0);
  // Only the slip's own sale of 2 has left the stock: 1000 - 2 = 998.
  EXPECT_EQ(stock_of(rice), 998);
  auto slip_after = db.query_one("SELECT * FROM sales WHERE id = ?", {slip});
  // The link is kept on the slip, which stays completed; the conversion does not void it.
  EXPECT_EQ(slip_after->integer("converted_to"), id);
  EXPECT_EQ(slip_after->text("status"), "completed");

  // Flat fields of a customer in the file; a NIF the file does not know is refused.
  int64_t anonymous = sell();
  // Accepted although the NIF has spaces around it and the name is in lower case, while the file
  // holds "Maria Tavares".
  Outcome flat = sales::convert_sale(db, anonymous,
                                     {{"to_type", "recibo"}, {"nif", " 123456789 "}, {"customer_name", "maria tavares"},
                                      {"phone", "9911223"}},
                                     cashier());
  EXPECT_EQ(flat.status, 200) << flat.body.dump();
  int64_t stranger = sell();
  // The snapshot has to follow the sale, because selling writes rows itself.
  std::string untouched = nothing_written();
  Outcome unknown = sales::convert_sale(
      db, stranger, {{"to_type", "fatura"}, {"nif", "987654321"}, {"customer_name", "João"}, {"phone", "1"}}, cashier());
  EXPECT_EQ(unknown.status, 400);
  // Only the start of the message is compared; rfind with position 0 matches nowhere else.
  EXPECT_EQ(unknown.body["error"].get<std::string>().rfind("开票前必须核验客户 NIF+姓名：", 0), 0u);
  EXPECT_EQ(nothing_written(), untouched);
}

TEST_F(Conversion, RefusalsInOrderAndNothingWritten) {
  int64_t slip = sell();
  int64_t invoice = sell({{"doc_type", "fatura"},
                          {"customer", {{"nif", "123456789"}, {"name", "Maria Tavares"}, {"phone", "9911223"}}}});
  int64_t voided = sell();
  ASSERT_TRUE(sales::void_sale(db, voided, cashier()).ok());
  // A body that would succeed on a fresh slip, so the cases using it can fail only because of the
  // sale they name.
  json good = {{"to_type", "fatura"}, {"customer_id", maria}};
  // One refused request with the exact status and message expected; what only labels a failure.
  struct Refused {
    const char* what;
    int64_t sale_id;
    json body;
    Actor actor;
    int status;
    std::string error;
  };
  // The permission is checked before the sale is looked up: id 999999 gives 403 without the
  // permission and 404 with it. The last case shows that a customer object must bring its own
  // phone, even when its NIF and name are on file.
  const Refused cases[] = {
      {"no target type", slip, json::object(), cashier(), 400, "目标类型必须是 发票/收据/发票·收据"},
      {"a slip is no target", slip, {{"to_type", "talao"}}, cashier(), 400, "目标类型必须是 发票/收据/发票·收据"},
      {"target type not text", slip, {{"to_type", 2}}, cashier(), 400, "目标类型必须是 发票/收据/发票·收据"},
      {"body not an object", slip, json::array({"fatura"}), cashier(), 400, "目标类型必须是 发票/收据/发票·收据"},
      {"no permission, even for a missing sale", 999999, {{"to_type", "recibo"}}, cashier_without("doc_recibo"), 403,
       "没有开该票据类型的权限"},
      {"missing sale", 999999, good, cashier(), 404, "原票据不存在"},
      {"an invoice", invoice, good, cashier(), 400, "只有小票可以转为正式票据"},
      {"a voided slip", voided, good, cashier(), 400, "已退回的票据不能转换"},
      {"no customer at all", slip, {{"to_type", "fatura"}}, cashier(), 400, "开票必须填写客户 NIF（9 位数字）"},
      {"a customer object without phone", slip,
       {{"to_type", "fatura"}, {"customer", {{"nif", "123456789"}, {"name", "Maria Tavares"}}}}, cashier(), 400,
       "开票必须填写客户电话"},
  };
  // One snapshot covers the whole table and the two throwing calls after it, so a single stray
  // write in any of them shows up.
  std::string untouched = nothing_written();
  for (const Refused& c : cases) {
    Outcome outcome = sales::convert_sale(db, c.sale_id, c.body, c.actor);
    EXPECT_EQ(outcome.status, c.status) << c.what << ": " << outcome.body.dump();
    EXPECT_EQ(outcome.body["error"], c.error) << c.what;
  }
  // A value of the wrong type ends the request before anything is written.
  EXPECT_THROW(sales::convert_sale(db, slip, {{"to_type", "fatura"}, {"customer", "Maria"}}, cashier()), BadValue);
  EXPECT_THROW(sales::convert_sale(db, slip, {{"to_type", "fatura"}, {"customer_id", "x"}}, cashier()), BadValue);
  EXPECT_EQ(nothing_written(), untouched);

  // The same slip went through the refusals above and still converts, so none of them left a mark
  // on it. A converted slip stays completed, which is why the repeat needs a refusal of its own.
  ASSERT_EQ(sales::convert_sale(db, slip, good, cashier()).status, 200);
  Outcome again = sales::convert_sale(db, slip, good, cashier());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "该小票已转换过");
}

TEST_F(Conversion, TheRegisterShowsPaymentsAndLinks) {
  int64_t slip = sell();
  int64_t quote = sell({{"doc_type", "orcamento"}});
  Outcome made = sales::convert_sale(db, slip, {{"to_type", "fatura"}, {"customer_id", maria}}, cashier());
  int64_t invoice = made.body["new_sale_id"].get<int64_t>();
  // The invoice is marked as uploaded before it is credited, the same order the tax queue test
  // uses.
  ASSERT_TRUE(sales::mark_uploaded(db, invoice).ok());
  Outcome note = sales::issue_credit_note(db, invoice, cashier());
  ASSERT_TRUE(note.ok());

  std::vector<store::Row> rows = sales::sales_register_rows(db);
  // The slip, the quotation, the invoice and the credit note, which was issued last and so has the
  // highest id.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].integer("id"), note.body["nc_id"].get<int64_t>());  // highest id first
  // Returns a copy of the row and throws when the id is absent, so a missing row fails the test
  // instead of passing for one with null columns.
  auto by_id = [&](int64_t id) {
    for (const auto& row : rows)
      if (row.integer("id") == id) return row;
    throw std::out_of_range("no row");
  };
  // Each payment is written as method:amount with one decimal, joined by " + ".
  EXPECT_EQ(by_id(slip).text("pay_detail"), "cash:200.0 + card:100.0");
  EXPECT_EQ(by_id(slip).text("converted_no"), made.body["receipt_no"].get<std::string>());
  EXPECT_TRUE(by_id(slip).is_null("nc_no"));
  EXPECT_EQ(by_id(invoice).text("nc_no"), note.body["nc_no"].get<std::string>());
  // A converted invoice has no payments of its own; they stay with the slip.
  EXPECT_TRUE(by_id(invoice).is_null("pay_detail"));
  // Null even though sell passed payments along with the quotation.
  EXPECT_TRUE(by_id(quote).is_null("pay_detail"));
  EXPECT_EQ(by_id(slip).text("terminal"), db.scalar("SELECT name FROM terminals WHERE id = 1").as_text());
  EXPECT_EQ(by_id(slip).text("cashier"), "admin");

  // The page's actions follow the state and the permissions.
  json values = sales::sales_register_values(db, cashier());
  // A missing row comes back as null JSON, whose flags are null and equal neither true nor false,
  // so the expectations below would fail.
  auto row_of = [&](int64_t id) {
    for (const auto& row : values["rows"])
      if (row["id"] == id) return row;
    return json();
  };
  // Once converted, the slip can be neither converted again nor voided. The invoice likewise
  // offers no second credit note.
  EXPECT_EQ(row_of(slip)["can_convert"], false);
  EXPECT_EQ(row_of(slip)["can_void"], false);
  EXPECT_EQ(row_of(quote)["can_void"], true);
  EXPECT_EQ(row_of(quote)["can_mark"], false);
  EXPECT_EQ(row_of(invoice)["can_credit"], false);
  EXPECT_EQ(row_of(note.body["nc_id"].get<int64_t>())["can_delete"], false);
  // With sales_view alone the rows are still listed, but every action flag must be off.
  json viewer = sales::sales_register_values(db, actor_with({"sales_view"}));
  for (const auto& row : viewer["rows"])
    for (const char* flag : {"can_open", "can_convert", "can_void", "can_delete", "can_mark", "can_credit"})
      EXPECT_EQ(row[flag], false) << flag;
  EXPECT_EQ(values["customers"].size(), static_cast<size_t>(count("customers")));
}

TEST_F(Conversion, TheTaxQueueCountsWhatWaits) {
  json empty = sales::tax_queue_values(db);
  // With no sales the totals must be the number 0, not null as an SQL sum over no rows would be.
  EXPECT_EQ(empty["totals"]["n"], 0);
  EXPECT_EQ(empty["totals"]["total"], 0);
  EXPECT_EQ(empty["totals"]["nc_n"], 0);
  EXPECT_EQ(sales::upload_all(db).body["uploaded"], 0);

  int64_t invoice = sell({{"doc_type", "fatura"},
                          {"customer", {{"nif", "123456789"}, {"name", "Maria Tavares"}, {"phone", "9911223"}}}});
  // Marking takes the invoice out of the queue, so only its credit note waits.
  ASSERT_TRUE(sales::mark_uploaded(db, invoice).ok());
  ASSERT_TRUE(sales::issue_credit_note(db, invoice, cashier()).ok());  // -300 waits
  int64_t voided = sell();
  ASSERT_TRUE(sales::void_sale(db, voided, cashier()).ok());            // waits, never marked
  sell({{"doc_type", "orcamento"}});                                    // never listed
  // The first quotation gets another tax status and the one sold next keeps what checkout gave it;
  // neither may be listed.
  db.execute("UPDATE sales SET tax_status = 'authorized' WHERE doc_type = 'orcamento'");
  sell({{"doc_type", "orcamento"}});
  for (int i = 0; i < 3; ++i) sell();                                   // 3 x 300 wait

  json queue = sales::tax_queue_values(db);
  // One credit note, one voided slip and three slips make 5. In the total the voided slip's 300
  // and the note's -300 cancel out, leaving 900.
  EXPECT_EQ(queue["totals"]["n"], 5);
  EXPECT_EQ(queue["totals"]["nc_n"], 1);
  EXPECT_DOUBLE_EQ(queue["totals"]["total"].get<double>(), 3 * 300 + 300 - 300);
  for (const auto& row : queue["rows"]) EXPECT_NE(row["doc_type"], "orcamento");
  EXPECT_EQ(sales::set_auto_upload(db, {{"auto_upload", true}}).status, 200);
  EXPECT_EQ(sales::tax_queue_values(db)["totals"]["n"], 5);  // switching on empties nothing
  EXPECT_EQ(sales::tax_queue_values(db)["auto_upload"], true);
  // The note and the three slips are marked. The voided slip is passed over and stays as the only
  // row.
  EXPECT_EQ(sales::upload_all(db).body["uploaded"], 4);
  json after = sales::tax_queue_values(db);
  EXPECT_EQ(after["totals"]["n"], 1);
  EXPECT_EQ(after["rows"][0]["id"], voided);
  // The switch: a flag, a number or a text; anything else (or no body) turns it off.
  const std::pair<json, int> switches[] = {{{{"auto_upload", 1}}, 1},      {{{"auto_upload", "1"}}, 1},
                                           {{{"auto_upload", false}}, 0},  {{{"auto_upload", 0}}, 0},
                                           {{{"auto_upload", ""}}, 0},     {json::object(), 0},
                                           {{{"auto_upload", "yes"}}, 1},  {{{"auto_upload", nullptr}}, 0}};
  // The bodies run in turn on the same settings row, so each one starts from what the last one
  // stored. The column holds 0 or 1 whatever type was sent: "yes" is stored as 1.
  for (const auto& [body, expected] : switches) {
    sales::set_auto_upload(db, body);
    EXPECT_EQ(db.scalar("SELECT auto_upload FROM settings WHERE id = 1").as_int(), expected) << body.dump();
  }
}

TEST_F(Conversion, TheQueueListsTheNewest200AndCountsAll) {
  // 250 sales of 2 use 500 of the 1000 in stock, so the default stock is enough.
  for (int i = 0; i < 250; ++i) sell();
  json queue = sales::tax_queue_values(db);
  EXPECT_EQ(queue["rows"].size(), 200u);
  EXPECT_EQ(queue["totals"]["n"], 250);
  int64_t newest = db.scalar("SELECT MAX(id) FROM sales").as_int();
  EXPECT_EQ(queue["rows"][0]["id"], newest);
  // Nothing else is sold in this test, so the ids run without gaps and row 199 is the newest id
  // minus 199. The 50 oldest sales are missing from the rows but still counted in n.
  EXPECT_EQ(queue["rows"][199]["id"], newest - 199);
}

}  // namespace
}  // namespace lojix::testing
