/*
 * Runs sales::checkout on carts built as JSON and checks both sides of the result: the Outcome
 * handed back and the rows left in the sale, line, payment and stock tables. Successful sales are
 * read back by the sale_id in the answer. For refusals the tests compare a digest of the tables
 * taken before and after, so a partial write would show up. Business refusals come back as a
 * status with an error text, while values of the wrong JSON type end in an exception. Many tests
 * sell repeatedly from the same products, so the order of calls matters wherever a remaining
 * stock, a row count or a receipt counter is expected.
 */
#include <gtest/gtest.h>

#include "common/money.h"
#include "support/domain_fixture.h"
#include "sales/checkout.h"
#include "sales/shifts.h"

namespace lojix::testing {
namespace {



// Two shortcuts over the PosTest fixture: one sells, the other reads back the stored header. Both
// work on the fixture's db, so rows written by one sale stay visible to the later sales of the
// same test.
class Checkout : public PosTest {
 protected:
  // The default actor holds the discount permission, as the permission test below relies on. Tests
  // about a missing permission pass their own actor. An exception from checkout is not caught
  // here, so it reaches the calling test.
  Outcome sell(const json& body, const Actor& actor = cashier()) {
    return sales::checkout(db, body, actor);
  }
  // The query result is dereferenced without a check, so the id must belong to a stored sale.
  // Assert the status first where a refusal is possible, because a refused answer carries no sale
  // to read.
  store::Row sale(int64_t id) { return *db.query_one("SELECT * FROM sales WHERE id = ?", {id}); }
};

// The full trace of one plain slip: header, line, stock ledger and payment. With 2 x 115 = 230 and
// a discount of 15, the total is 215, and that figure must agree in the answer, the header and the
// payment row.
TEST_F(Checkout, SlipWritesSaleLinesLedgerAndPayment) {
  ProductSpec spec;
  spec.name = "Arroz";
  spec.price = 115;
  spec.stock = 5;
  spec.cost = 70;
  spec.vat_rate = 15;
  int64_t rice = add_product(spec);
  Outcome answer = sell({{"items", {line(rice, 2, 115)}}, {"discount", 15}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["ok"], true);
  EXPECT_EQ(answer.body["doc_type"], "talao");
  EXPECT_EQ(answer.body["total"].get<double>(), 215);
  EXPECT_TRUE(answer.body["customer"].is_null());
  std::string number = answer.body["receipt_no"];
  // Only the three-character prefix and the last five characters are pinned; the part between them
  // is left open. The counter ends in 0001 because no slip has been sold before in this test.
  EXPECT_EQ(number.substr(0, 3), "TL-");
  EXPECT_EQ(number.substr(number.size() - 5), "-0001");

  store::Row row = sale(answer.body["sale_id"]);
  EXPECT_EQ(row.text("receipt_no"), number);
  EXPECT_EQ(row.real("subtotal"), 230);
  EXPECT_EQ(row.real("discount"), 15);
  // Prices include VAT, so the tax is taken out of the gross amount: 230 x 15 / 115 = 30. The
  // discount of 15 does not lower it.
  EXPECT_EQ(row.real("vat_amount"), 30);  // contained in the undiscounted lines
  EXPECT_EQ(row.real("total"), 215);
  EXPECT_EQ(row.text("payment_method"), "cash");
  EXPECT_EQ(row.text("status"), "completed");
  EXPECT_EQ(row.text("tax_status"), "pending");
  EXPECT_TRUE(row.is_null("customer_id"));
  EXPECT_EQ(row.integer("terminal_id"), 1);
  EXPECT_EQ(row.integer("user_id"), 1);
  EXPECT_EQ(row.integer("nif_verified"), 0);
  // No shift was opened in this test, so the sale belongs to none and the column reads as 0.
  EXPECT_EQ(row.integer("shift_id"), 0);

  auto item = db.query_one("SELECT * FROM sale_items WHERE sale_id = ?", {row.integer("id")});
  EXPECT_EQ(item->real("qty"), 2);
  EXPECT_EQ(item->real("price"), 115);
  // The product's cost and VAT rate are stored on the line itself, next to the price. The discount
  // of 15 sits on the header alone, which is why the line's own discount stays 0.
  EXPECT_EQ(item->real("cost"), 70);
  EXPECT_EQ(item->real("vat_rate"), 15);
  EXPECT_EQ(item->real("discount"), 0);

  // 5 in stock less 2 sold leaves 3. The ledger row must tell the same story: a signed delta of -2
  // and the balance after the move, tied to the sale through ref_id.
  EXPECT_EQ(stock_of(rice), 3);
  auto move = db.query_one("SELECT * FROM stock_movements WHERE ref_id = ?", {row.integer("id")});
  EXPECT_EQ(move->text("type"), "sale");
  EXPECT_EQ(move->real("delta"), -2);
  EXPECT_EQ(move->real("qty_after"), 3);
  EXPECT_EQ(move->integer("user_id"), 1);

  auto payments = db.query("SELECT method, amount FROM sale_payments WHERE sale_id = ?", {row.integer("id")});
  // The request named no payments, so checkout writes a single row for the whole total.
  ASSERT_EQ(payments.size(), 1u);
  EXPECT_EQ(payments[0].real("amount"), 215);
}

// Covers how the automatic discount and the unit price are chosen from the customer. The automatic
// and the manual discount are never added together: the larger one counts. A wholesale customer
// gets the product's wholesale price where there is one, and otherwise the till's price stands.
TEST_F(Checkout, Pricing) {
  ProductSpec cement;
  cement.name = "Cimento";
  cement.price = 1000;
  cement.stock = 100;
  cement.wholesale_price = 880;
  int64_t with_wholesale = add_product(cement);
  int64_t plain = add_product("Areia", 500, 100);
  int64_t variant = add_variant(with_wholesale, R"({"size":"L"})", 10);
  // The rate of 10 applies to vip customers whose own rate is 0: 2 x 500 = 1000 gives 100 off. The
  // customer with an own rate of 5 gets 50 instead, although the type's rate is higher.
  set_setting("vip_discount_rate", 10.0);
  // With the wholesale rate at 0, the wholesale rows show the price replacement alone, without a
  // percentage mixed in.
  set_setting("wholesale_discount_rate", 0.0);
  int64_t vip = add_customer("VIP", "", "vip", 0);
  int64_t vip_own = add_customer("VIP Próprio", "", "vip", 5);
  int64_t wholesale = add_customer("Grossista", "", "wholesale", 0);
  int64_t normal = add_customer("Normal", "", "normal", 0);

  struct Case {
    const char* what;
    json items;
    int64_t customer_id;
    double manual_discount;
    double subtotal;
    double discount;
  };
  // The rows are sold one after another from the same stock of 100 each, so added rows have to
  // keep the quantities within what is left.
  const Case cases[] = {
      {"vip takes the settings' rate", {line(plain, 2, 500)}, vip, 0, 1000, 100},
      {"own rate wins over the type's", {line(plain, 2, 500)}, vip_own, 0, 1000, 50},
      {"larger manual discount replaces the automatic one", {line(plain, 2, 500)}, vip, 150, 1000, 150},
      {"smaller manual discount does not add up", {line(plain, 2, 500)}, vip, 30, 1000, 100},
      {"normal customer has no rate", {line(plain, 1, 500)}, normal, 0, 500, 0},
      {"wholesale price replaces the till's", {line(with_wholesale, 1, 1000)}, wholesale, 0, 880, 0},
      {"also for a variant", {line(with_wholesale, 1, 1234, variant)}, wholesale, 0, 880, 0},
      {"no wholesale price: the till's price", {line(plain, 1, 480)}, wholesale, 0, 480, 0},
      {"other customers pay the till's price", {line(with_wholesale, 1, 990)}, normal, 0, 990, 0},
      {"unknown customer id is no customer", {line(plain, 1, 500)}, 99999, 0, 500, 0},
  };
  for (const auto& c : cases) {
    json body = {{"items", c.items}, {"customer_id", c.customer_id}, {"discount", c.manual_discount}};
    Outcome answer = sell(body);
    ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body.dump();
    store::Row row = sale(answer.body["sale_id"]);
    EXPECT_EQ(row.real("subtotal"), c.subtotal) << c.what;
    EXPECT_EQ(row.real("discount"), c.discount) << c.what;
    EXPECT_EQ(row.real("total"), c.subtotal - c.discount) << c.what;
    // An id that matches no customer is not refused. The sale goes through at the till's price,
    // and the answer has null where the customer would be.
    if (c.customer_id == 99999) {
      EXPECT_TRUE(answer.body["customer"].is_null());
    } else {
      // The customer's discount in the answer is the amount taken off, not the percentage. For the
      // vip with a manual discount of 150 it is 150, not 10 and not 100.
      EXPECT_EQ(answer.body["customer"]["discount"].get<double>(), c.discount) << c.what;
    }
  }
  Outcome answer = sell({{"items", {line(with_wholesale, 1, 1000)}}, {"customer_id", wholesale}});
  EXPECT_EQ(answer.body["customer"]["type"], "wholesale");
  EXPECT_EQ(answer.body["customer"]["name"], "Grossista");
  // The replaced price must reach the stored line too: the till sent 1000 and the line keeps 880.
  // Checking the subtotal alone would not show what the line holds.
  auto price = db.scalar("SELECT price FROM sale_items WHERE sale_id = ?", {answer.body["sale_id"].get<int64_t>()});
  EXPECT_EQ(price.as_double(), 880);
}

// The customer's 10 percent of 1000 makes 100 the limit. A manual discount up to that amount
// grants nothing extra and needs no permission; one cent more does.
TEST_F(Checkout, ManualDiscountNeedsPermissionOnlyAboveTheAutomaticOne) {
  int64_t product = add_product("Óleo", 1000, 100);
  int64_t vip = add_customer("VIP", "", "vip", 10);
  auto no_discount = cashier_without("discount");

  Outcome equal = sell({{"items", {line(product, 1, 1000)}}, {"customer_id", vip}, {"discount", 100}}, no_discount);
  EXPECT_EQ(equal.status, 200) << equal.body.dump();

  // The digest is taken after the accepted sale, so it covers just the two refusals that follow.
  auto before = tables_digest();
  Outcome above = sell({{"items", {line(product, 1, 1000)}}, {"customer_id", vip}, {"discount", 100.01}}, no_discount);
  EXPECT_EQ(above.status, 403);
  EXPECT_EQ(above.body["error"], "没有折扣权限");
  // Without a customer the automatic discount is 0, so even a manual discount of 1 is above it and
  // needs the permission.
  Outcome plain = sell({{"items", {line(product, 1, 1000)}}, {"discount", 1}}, no_discount);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(tables_digest(), before);

  EXPECT_EQ(sell({{"items", {line(product, 1, 1000)}}, {"discount", 1}}).status, 200);
  // A negative discount is not above the automatic one, so it asks for no permission and the sale
  // is accepted.
  EXPECT_EQ(sell({{"items", {line(product, 1, 1000)}}, {"discount", -5}}, no_discount).status, 200);
}

// Prices with more than two decimals are multiplied as they are and the sums are rounded
// afterwards. Rounding 10.005 before multiplying could give a different subtotal, VAT and payment.
TEST_F(Checkout, VatAndRounding) {
  ProductSpec a;
  a.price = 10.005;
  a.vat_rate = 15;
  a.stock = 100;
  int64_t odd = add_product(a);
  ProductSpec b;
  b.price = 100;
  // A rate of 0 adds no tax, so the VAT of this cart comes from the other line alone: 30.015 x 15
  // / 115 = 3.915 before rounding. One rate applied to the whole cart would give another amount.
  b.vat_rate = 0;
  b.stock = 100;
  int64_t exempt = add_product(b);
  // 3 x 10.005 = 30.015 -> 30.01 or 30.02 by the exact binary value; VAT mixes rates per line.
  Outcome answer = sell({{"items", {line(odd, 3, 10.005), line(exempt, 1, 100)}},
                        {"payments", {{{"method", "cash"}, {"amount", 130.015}}}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  store::Row row = sale(answer.body["sale_id"]);
  // The expected values repeat the arithmetic in doubles and go through the same round2. Literals
  // would have to guess which way a half cent falls in binary.
  double subtotal = 3 * 10.005 + 100;
  EXPECT_EQ(row.real("subtotal"), lojix::round2(subtotal));
  EXPECT_EQ(row.real("vat_amount"), lojix::round2(3 * 10.005 * 15 / 115));
  auto price = db.scalar("SELECT price FROM sale_items WHERE product_id = ?", {odd});
  EXPECT_EQ(price.as_double(), 10.005);  // the unit price is kept unrounded
  EXPECT_EQ(db.scalar("SELECT amount FROM sale_payments WHERE sale_id = ?", {row.integer("id")}).as_double(),
            lojix::round2(130.015));
}

// The requested type decides the receipt prefix and the permission needed. An unknown type is
// issued as talao, and the permission is checked on that result: "whatever" without doc_talao is
// refused. The type nota_credito is refused here even for a cashier with no permission taken away.
TEST_F(Checkout, DocumentTypesAndPermissions) {
  int64_t product = add_product("Pão", 10, 1000);
  struct Case {
    const char* requested;
    const char* missing_perm;
    int status;
    const char* issued;
    const char* prefix;
  };
  const Case cases[] = {
      {"", "", 200, "talao", "TL-"},
      {"talao", "doc_talao", 403, "", ""},
      {"orcamento", "", 200, "orcamento", "OR-"},
      {"orcamento", "doc_orcamento", 403, "", ""},
      {"whatever", "", 200, "talao", "TL-"},
      {"whatever", "doc_talao", 403, "", ""},
      {"nota_credito", "", 403, "", ""},
  };
  for (const auto& c : cases) {
    // An empty string in the table means that nothing is taken away, or, for the requested type,
    // that the doc_type key is left out so that the default applies.
    auto actor = *c.missing_perm ? cashier_without(c.missing_perm) : cashier();
    json body = {{"items", {line(product, 1, 10)}}};
    if (*c.requested) body["doc_type"] = c.requested;
    Outcome answer = sell(body, actor);
    EXPECT_EQ(answer.status, c.status) << c.requested << " without " << c.missing_perm;
    if (c.status == 200) {
      EXPECT_EQ(answer.body["doc_type"], c.issued);
      EXPECT_EQ(answer.body["receipt_no"].get<std::string>().substr(0, 3), c.prefix);
    } else {
      EXPECT_EQ(answer.body["error"], "没有开该票据类型的权限");
    }
  }
}

// For these document types the buyer needs a nine-digit NIF, a name and a phone, and the NIF and
// name must match a customer on file. The sale is then booked on the customer who owns the NIF,
// while prices follow the customer selected by id.
TEST_F(Checkout, FormalDocumentNeedsAVerifiedCustomer) {
  int64_t product = add_product("Tinta", 200, 100);
  int64_t known = add_customer("Maria da Luz Silva", "123456789", "normal", 0, "9911111");
  // Capital letters and surrounding spaces are deliberate: the name still has to match the stored
  // one, and the other fields must be stored trimmed. The phone differs from the stored 9911111,
  // which lets the update of the customer be seen below.
  json formal_customer = {{"nif", " 123456789 "}, {"name", "MARIA DA LUZ SILVA"}, {"phone", " 9922222 "},
                          {"address", " Praia "}, {"email", "maria@luz.cv"}};

  struct Refusal {
    json customer;
    const char* error;
  };
  // The rows follow the order of the checks. The first three fail on the form of the data. The
  // last two are complete but fail against the local customers, once by a differing name and once
  // by an unknown NIF.
  const Refusal refusals[] = {
      {{{"nif", "12345"}, {"name", "Maria"}, {"phone", "1"}}, "开票必须填写客户 NIF（9 位数字）"},
      {{{"nif", "123456789"}, {"name", ""}, {"phone", "1"}}, "开票必须填写客户全名（需与税务局登记一致）"},
      {{{"nif", "123456789"}, {"name", "Maria da Luz Silva"}}, "开票必须填写客户电话"},
      {{{"nif", "123456789"}, {"name", "Maria Silva"}, {"phone", "1"}},
       "开票前必须核验客户 NIF+姓名：⚠️ 姓名与登记不符（本地客户：Maria da Luz Silva）"},
      {{{"nif", "555555555"}, {"name", "Novo"}, {"phone", "1"}},
       "开票前必须核验客户 NIF+姓名：NIF 格式正确；未在本地客户库找到（接入 e-Fatura 后可自动读取税务局登记名）"},
  };
  // The message for an unknown NIF depends on whether e-Fatura access is configured. Clearing the
  // client id fixes the wording expected in the last row.
  set_setting("efatura_client_id", "");
  auto before = tables_digest();
  for (const auto& r : refusals) {
    Outcome answer = sell({{"items", {line(product, 1, 200)}}, {"doc_type", "fatura"}, {"customer", r.customer}});
    EXPECT_EQ(answer.status, 400) << r.customer.dump();
    EXPECT_EQ(answer.body["error"], r.error);
  }
  EXPECT_EQ(tables_digest(), before);

  Outcome answer = sell({{"items", {line(product, 1, 200)}}, {"doc_type", "fatura_recibo"}, {"customer", formal_customer}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["receipt_no"].get<std::string>().substr(0, 3), "FR-");
  EXPECT_TRUE(answer.body["customer"].is_null());  // no customer_id was selected
  store::Row row = sale(answer.body["sale_id"]);
  // No customer_id was sent, so the link to the customer was found through the NIF.
  EXPECT_EQ(row.integer("customer_id"), known);
  EXPECT_EQ(row.integer("nif_verified"), 1);
  EXPECT_EQ(row.text("customer_nif"), "123456789");
  EXPECT_EQ(row.text("customer_name"), "MARIA DA LUZ SILVA");
  EXPECT_EQ(row.text("customer_phone"), "9922222");
  EXPECT_EQ(row.text("customer_address"), "Praia");
  EXPECT_EQ(row.text("customer_email"), "maria@luz.cv");
  // The customer file takes the document's contact data.
  auto stored = db.query_one("SELECT * FROM customers WHERE id = ?", {known});
  EXPECT_EQ(stored->text("name"), "MARIA DA LUZ SILVA");
  EXPECT_EQ(stored->text("phone"), "9922222");

  // Without a customer object, the selected customer's own data is used.
  Outcome by_id = sell({{"items", {line(product, 1, 200)}}, {"doc_type", "recibo"}, {"customer_id", known}});
  ASSERT_EQ(by_id.status, 200) << by_id.body.dump();
  EXPECT_EQ(by_id.body["customer"]["name"], "MARIA DA LUZ SILVA");
  EXPECT_EQ(sale(by_id.body["sale_id"]).text("customer_nif"), "123456789");

  // Prices follow the selected customer even when the NIF belongs to another one.
  int64_t vip = add_customer("Cliente VIP", "", "vip", 50);
  Outcome other = sell({{"items", {line(product, 1, 200)}},
                       {"doc_type", "fatura"},
                       {"customer_id", vip},
                       {"customer", formal_customer}});
  ASSERT_EQ(other.status, 200) << other.body.dump();
  store::Row other_row = sale(other.body["sale_id"]);
  EXPECT_EQ(other_row.integer("customer_id"), known);
  EXPECT_EQ(other_row.real("discount"), 100);
  EXPECT_EQ(other.body["customer"]["name"], "Cliente VIP");
}

// Given payments must add up to the total with a tolerance of about a cent. A payment without a
// method counts as cash, and amounts are stored rounded to two decimals.
TEST_F(Checkout, PaymentsReconcileWithinACent) {
  int64_t product = add_product("Sumo", 100, 1000);
  int64_t ten = add_product("Água", 10, 1000);
  auto pay = [&](int64_t id, double price, json payments) {
    return sell({{"items", {line(id, 1, price)}}, {"payments", payments}});
  };
  // Three times 33.33 is 99.99, a whole cent short of 100, and that is already too much. The error
  // text shows both amounts.
  Outcome thirds = pay(product, 100, {{{"method", "cash"}, {"amount", 33.33}},
                                     {{"method", "card"}, {"amount", 33.33}},
                                     {{"method", "transfer"}, {"amount", 33.33}}});
  EXPECT_EQ(thirds.status, 400);
  EXPECT_EQ(thirds.body["error"], "支付金额 99.99 与应收 100.0 不一致");
  // A cent too much is refused on 100 but accepted on 10 in the next line. In doubles 100.01 - 100
  // comes out just above 0.01 and 10.01 - 10 just below it, so the edge of the tolerance depends
  // on the size of the amounts.
  EXPECT_EQ(pay(product, 100, {{{"amount", 100.01}}}).status, 400);
  EXPECT_EQ(pay(ten, 10, {{{"amount", 10.01}}}).status, 200);

  // 60 + 39.995 = 99.995 lies half a cent below 100, within the tolerance. The header has room for
  // one method and shows card, the method of the first payment.
  Outcome split = pay(product, 100, {{{"method", "card"}, {"amount", 60}}, {{"amount", 39.995}}});
  ASSERT_EQ(split.status, 200) << split.body.dump();
  int64_t id = split.body["sale_id"];
  EXPECT_EQ(sale(id).text("payment_method"), "card");
  auto rows = db.query("SELECT method, amount FROM sale_payments WHERE sale_id = ? ORDER BY id", {id});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].text("method"), "cash");
  EXPECT_EQ(rows[1].real("amount"), lojix::round2(39.995));

  // A default payment of the given method for the whole total; a discount above the subtotal gives 0.
  Outcome by_card = sell({{"items", {line(product, 1, 100)}}, {"payment_method", "card"}});
  EXPECT_EQ(sale(by_card.body["sale_id"]).text("payment_method"), "card");
  // 100 less 500 would be negative, so the total stops at 0. A payment row is still written, with
  // the amount 0.
  Outcome free = sell({{"items", {line(product, 1, 100)}}, {"discount", 500}});
  ASSERT_EQ(free.status, 200);
  EXPECT_EQ(free.body["total"].get<double>(), 0);
  EXPECT_EQ(db.scalar("SELECT amount FROM sale_payments WHERE sale_id = ?", {free.body["sale_id"].get<int64_t>()})
                .as_double(),
            0);
}

// A quotation keeps its lines but moves no goods and takes no money. The payment of 1 against a
// total of 200 would break the reconciliation of a normal sale; here it is ignored and no row is
// stored for it.
TEST_F(Checkout, QuotationRecordsNoPaymentsNorStock) {
  int64_t product = add_product("Tijolo", 50, 10);
  // With automatic upload switched on, the slip sold at the end becomes authorized. The quotation
  // staying pending is therefore due to its type and not to the setting.
  set_setting("auto_upload", 1);
  Outcome answer = sell({{"items", {line(product, 4, 50)}},
                        {"doc_type", "orcamento"},
                        {"payments", {{{"method", "card"}, {"amount", 1}}}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  store::Row row = sale(answer.body["sale_id"]);
  EXPECT_EQ(row.text("payment_method"), "quote");
  EXPECT_EQ(row.text("tax_status"), "pending");
  // These counts span the whole tables, so they must be taken before the slip below adds its own
  // payment and movement.
  EXPECT_EQ(count("sale_payments"), 0);
  EXPECT_EQ(count("stock_movements"), 0);
  EXPECT_EQ(stock_of(product), 10);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", {row.integer("id")}).as_int(), 1);

  Outcome slip = sell({{"items", {line(product, 1, 50)}}});
  EXPECT_EQ(sale(slip.body["sale_id"]).text("tax_status"), "authorized");
}

// Covers which stock each line is checked against, the wording of the refusals, and that a refused
// cart leaves the tables alone.
TEST_F(Checkout, StockChecksAndLedger) {
  int64_t product = add_product("Caneta", 5, 5);
  ProductSpec none;
  none.name = "Sem stock";
  none.stock_row = false;
  int64_t no_row = add_product(none);
  int64_t shirt = add_product("Camisa", 100, 0);
  // The variant has its own stock of 1.5 while the shirt itself has 0. A check against the
  // product's row instead of the variant's would refuse every sale of it.
  int64_t blue = add_variant(shirt, R"({"size":"M","color":"Azul"})", 1.5);

  // Two lines of one product are each compared with the whole stock and decrement it in turn.
  Outcome answer = sell({{"items", {line(product, 3, 5), line(product, 3, 5)}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // Each line of 3 is within the 5 in stock, so both pass. The ledger then runs 5, 2, -1.
  EXPECT_EQ(stock_of(product), -1);
  auto moves = db.query("SELECT delta, qty_after FROM stock_movements WHERE product_id = ? ORDER BY id", {product});
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].real("qty_after"), 2);
  EXPECT_EQ(moves[1].real("qty_after"), -1);

  auto before = tables_digest();
  struct Case {
    json items;
    const char* error;
  };
  // The messages name a product by its name and a variant by its attribute text. The last row
  // starts with a line that could be sold; the digest afterwards shows that it was not booked
  // before the second line was refused.
  const Case cases[] = {
      {{line(product, 1, 5)}, "库存不足: Caneta (剩 -1.0)"},
      {{line(no_row, 1, 5)}, "库存不足: Sem stock (剩 0)"},
      {{line(shirt, 2, 100, blue)}, "库存不足: {\"size\":\"M\",\"color\":\"Azul\"} (剩 1.5)"},
      {{line(shirt, 1, 100, 999)}, "变体不存在 #999"},
      {{line(99999, 1, 5)}, "商品不存在 #99999"},
      {{line(shirt, 1, 100, blue), line(77777, 1, 1)}, "商品不存在 #77777"},
  };
  for (const auto& c : cases) {
    Outcome refused = sell({{"items", c.items}});
    EXPECT_EQ(refused.status, 400) << c.items.dump();
    EXPECT_EQ(refused.body["error"], c.error);
  }
  EXPECT_EQ(sell({{"items", json::array()}}).body["error"], "购物车为空");
  EXPECT_EQ(sell(json::object()).body["error"], "购物车为空");
  EXPECT_EQ(tables_digest(), before);

  // Equal to the stock passes; a quantity of nothing is no sale (it once slipped past the stock
  // check of a product without a stock row).
  ASSERT_EQ(sell({{"items", {line(shirt, 1.5, 100, blue)}}}).status, 200);
  EXPECT_EQ(stock_of(shirt, blue), 0);
  // Selling the variant must not touch the row of the shirt itself, which would otherwise stand at
  // -1.5.
  EXPECT_EQ(stock_of(shirt, 0), 0);
  EXPECT_EQ(sell({{"items", {line(no_row, 0, 5)}}}).status, 400);
  // The refused line must not create a stock row for a product that has none.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM stock WHERE product_id = ?", {no_row}).as_int(), 0);
  // Inactive products still sell.
  ProductSpec old;
  old.active = 0;
  EXPECT_EQ(sell({{"items", {line(add_product(old), 1, 100)}}}).status, 200);
}

// The shift is open on terminal 2 alone. The sale there carries its id, and a sale on another
// terminal must not pick it up.
TEST_F(Checkout, AttachesToTheTerminalsLatestOpenShift) {
  int64_t product = add_product("Café", 80, 100);
  auto opened = sales::open_shift(db, {{"terminal_id", 2}, {"opening_cash", 1000}}, cashier());
  ASSERT_EQ(opened.status, 200);
  Outcome at_two = sell({{"items", {line(product, 1, 80)}}, {"terminal_id", 2}});
  // Terminal 0 stands for no choice and is stored as terminal 1, which has no open shift, so
  // shift_id reads 0.
  Outcome at_one = sell({{"items", {line(product, 1, 80)}}, {"terminal_id", 0}});
  EXPECT_EQ(sale(at_two.body["sale_id"]).integer("shift_id"), opened.body["shift_id"].get<int64_t>());
  EXPECT_EQ(sale(at_two.body["sale_id"]).integer("terminal_id"), 2);
  EXPECT_EQ(sale(at_one.body["sale_id"]).integer("shift_id"), 0);
  EXPECT_EQ(sale(at_one.body["sale_id"]).integer("terminal_id"), 1);
}

// Each prefix has its own counter. After three slips the first quotation is number 1, and the next
// slip is 4, not 5.
TEST_F(Checkout, NumbersCountPerPrefix) {
  int64_t product = add_product("Pão", 10, 1000);
  for (int i = 0; i < 3; ++i) sell({{"items", {line(product, 1, 10)}}});
  std::string quote = sell({{"items", {line(product, 1, 10)}}, {"doc_type", "orcamento"}}).body["receipt_no"];
  std::string slip = sell({{"items", {line(product, 1, 10)}}}).body["receipt_no"];
  EXPECT_EQ(quote.substr(quote.size() - 5), "-0001");
  EXPECT_EQ(slip.substr(slip.size() - 5), "-0004");
}

// Every wrong type ends the request by an exception (HTTP 500) and leaves every table as it was,
// whatever the document type.
TEST_F(Checkout, WrongTypesThrowAndWriteNothing) {
  int64_t product = add_product("Leite", 100, 50);
  // The formal customer used below must match someone on file. Otherwise the fatura with a bad
  // payment amount would be refused at the NIF check and never reach the payment.
  add_customer("Maria da Luz Silva", "123456789");
  json good_line = line(product, 1, 100);
  json formal = {{"nif", "123456789"}, {"name", "Maria da Luz Silva"}, {"phone", "991"}};
  // Fills in a good cart unless the case brings its own items, so each body has one thing wrong
  // and not an empty cart as well.
  auto with = [&](json body) {
    if (!body.contains("items")) body["items"] = {good_line};
    return body;
  };
  const json cases[] = {
      with({{"items", "abc"}}),
      with({{"items", {1, 2}}}),
      with({{"items", {{{"product_id", product}, {"qty", 1}}}}}),                       // no price
      with({{"items", {{{"product_id", product}, {"price", 100}}}}}),                   // no qty
      with({{"items", {{{"qty", 1}, {"price", 100}}}}}),                                // no product_id
      with({{"items", {{{"product_id", "x1"}, {"qty", 1}, {"price", 100}}}}}),
      with({{"items", {{{"product_id", product}, {"qty", "1 un"}, {"price", 100}}}}}),
      with({{"items", {{{"product_id", product}, {"qty", 1}, {"price", "cem"}}}}}),
      with({{"items", {{{"product_id", product}, {"qty", nullptr}, {"price", 100}}}}}),
      with({{"items", {{{"product_id", product}, {"qty", 1}, {"price", 100}, {"variant_id", "v"}}}}}),
      with({{"items", {{{"product_id", {1}}, {"qty", 1}, {"price", 100}}}}}),
      with({{"discount", "dez"}}),
      with({{"discount", {{"x", 1}}}}),
      with({{"customer_id", "abc"}}),
      with({{"terminal_id", "one"}}),
      with({{"doc_type", 5}}),
      with({{"customer", "Maria"}}),
      with({{"customer", {1, 2}}}),
      with({{"doc_type", "fatura"}, {"customer", "Maria"}}),
      with({{"doc_type", "fatura"}, {"customer", {{"nif", 123456789}, {"name", "Maria"}, {"phone", "991"}}}}),
      with({{"doc_type", "fatura"}, {"customer", formal}, {"payments", {{{"amount", "cem"}}}}}),
      with({{"payments", "cash"}}),
      with({{"payments", {"cash"}}}),
      with({{"payments", {{{"method", 1}, {"amount", 100}}}}}),
      with({{"payment_method", 3}}),
  };
  auto before = tables_digest();
  for (const auto& body : cases) {
    EXPECT_ANY_THROW(sell(body)) << body.dump();
    // The digest is compared after each body rather than once at the end, so a failure names the
    // request that wrote something.
    EXPECT_EQ(tables_digest(), before) << body.dump();
  }
  // Lines are judged in cart order: a refusal on an earlier line wins over a wrong type later,
  // and a wrong type earlier wins over a refusal later.
  json bad_qty = {{"product_id", product}, {"qty", "um"}, {"price", 100}};
  Outcome earlier = sell({{"items", {line(424242, 1, 1), bad_qty}}});
  EXPECT_EQ(earlier.body["error"], "商品不存在 #424242");
  EXPECT_ANY_THROW(sell({{"items", {bad_qty, line(424242, 1, 1)}}}));
  EXPECT_EQ(tables_digest(), before);

  // A number sent as a text that is a plain decimal number counts as that number.
  Outcome texts = sell({{"items", {{{"product_id", product}, {"qty", " 2 "}, {"price", "100.00"}}}},
                        {"payments", {{{"method", "cash"}, {"amount", "200"}}}}});
  EXPECT_EQ(texts.status, 200) << texts.body.dump();
  EXPECT_EQ(texts.body["total"], 200);
  // Text digits are whole numbers for ids, as the till's select boxes send them.
  EXPECT_EQ(sell({{"items", {{{"product_id", std::to_string(product)}, {"qty", 1}, {"price", 100}}}},
                  {"customer_id", ""},
                  {"terminal_id", "2"}})
                .status,
            200);
}

// Without the `discount` key nothing sells below the checkout's own price; quantities are real
// amounts and payments are never negative, whoever sends them.
TEST_F(Checkout, PricesQuantitiesAndPaymentsCannotBeBent) {
  int64_t oil = add_product("Óleo", 620, 50);
  int64_t shirt = add_product("Camisa", 500, 0);
  // The variant's own price of 700 differs from the shirt's 500, so the 650 tried below is above
  // the product's price and yet too low for this variant.
  int64_t large = add_variant(shirt, R"({"size":"L"})", 10, 700);
  int64_t plain = add_variant(shirt, R"({"size":"S"})", 10, 0);
  Actor without = cashier_without("discount");
  struct Case {
    json items;
    int status;
  };
  // Too low a price is a matter of permission and gives 403. A quantity or price that makes no
  // sense gives 400, and so does the negative price, although it is also below the product's own.
  std::vector<Case> cases = {
      {{line(oil, 1, 0.01)}, 403},
      {{line(oil, 1, 619.99)}, 403},
      {{line(shirt, 1, 650, large)}, 403},
      {{line(shirt, 1, 499, plain)}, 403},  // a variant without a price of its own sells at the product's
      {{line(oil, -5, 620)}, 400},
      {{line(oil, 0, 620)}, 400},
      {{line(oil, -1e300, 620)}, 400},
      {{line(oil, 1e300, 620)}, 400},
      {{line(oil, 1e7, 620)}, 400},
      {{line(oil, 1, -620)}, 400},
  };
  auto before = tables_digest();
  for (const auto& c : cases) {
    Outcome refused = sell({{"items", c.items}}, without);
    EXPECT_EQ(refused.status, c.status) << c.items.dump();
    EXPECT_EQ(refused.body["ok"], false) << c.items.dump();
    EXPECT_EQ(tables_digest(), before) << c.items.dump();
  }
  // Both lists add up to 620, exactly the total, so the reconciliation alone would accept them.
  // The negative amount is tried first and last because its position must not matter.
  for (json payments : {json{{{"method", "cash"}, {"amount", -100}}, {{"method", "card"}, {"amount", 720}}},
                        json{{{"method", "cash"}, {"amount", 720}}, {{"method", "card"}, {"amount", -100}}}}) {
    Outcome refused = sell({{"items", {line(oil, 1, 620)}}, {"payments", payments}}, without);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"], "支付金额不能为负数");
  }
  EXPECT_EQ(tables_digest(), before);
  EXPECT_EQ(stock_of(oil), 50);

  // The own price, or more, sells without the key; less sells with it.
  EXPECT_EQ(sell({{"items", {line(oil, 1, 620), line(shirt, 1, 700, large), line(shirt, 1, 500, plain)}}}, without).status, 200);
  EXPECT_EQ(sell({{"items", {line(oil, 1, 650)}}}, without).status, 200);
  // A cashier with the discount permission may enter even 0.01 for a product priced at 620.
  EXPECT_EQ(sell({{"items", {line(oil, 2, 0.01)}}}, cashier()).status, 200);
  // 50 less 1, 1 and 2 from the three accepted sales leaves 46; the refused carts took nothing.
  EXPECT_EQ(stock_of(oil), 46);
}

}  // namespace
}  // namespace lojix::testing
