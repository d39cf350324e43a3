// The till's endpoints through the real server: guards, JSON envelopes, and the all-or-nothing
// rule for bodies a cashier's page might send.
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "store/db.h"
#include "support/digest.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

using json = nlohmann::json;

struct Shop {
  int64_t product = 0;
  int64_t cheap = 0;
};

// Puts two products on sale with 40 pieces each and returns their ids. The tests call it after
// building their TestServer and work out expected totals and stock from these prices and
// quantities.
Shop add_goods() {
  store::Db db = store::get_db();
  db.execute("INSERT INTO products (barcode, name, price, cost, vat_rate) VALUES ('7000000000017', 'Feijão 1kg', 230, 150, 15)");
  Shop shop;
  // The id is read before the stock row goes in, because it belongs to the latest insert.
  shop.product = db.last_insert_id();
  db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 40)", {shop.product});
  db.execute("INSERT INTO products (barcode, name, price, cost, vat_rate) VALUES ('7000000000024', 'Sal', 50, 20, 15)");
  shop.cheap = db.last_insert_id();
  db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 40)", {shop.cheap});
  return shop;
}

// Condenses the tables into one string, so that equal results before and after a request show that
// it wrote nothing.
std::string digest() {
  store::Db db = store::get_db();
  return tables_digest(db);
}

TEST(PosHttp, CheckoutThroughThePipeline) {
  TestServer server;
  Shop shop = add_goods();
  server.create_user("ana", "cashier", "pw-ana");
  TestClient ana = server.sign_in("ana", "pw-ana");

  // The lines come to 2 * 230 + 50 = 510, matched by 400 in cash and 110 by card. The second
  // product id is sent as text on purpose.
  json cart = {{"items", {{{"product_id", shop.product}, {"qty", 2}, {"price", 230}},
                          {{"product_id", std::to_string(shop.cheap)}, {"qty", 1}, {"price", 50}}}},
               {"terminal_id", 2},
               {"payments", {{{"method", "cash"}, {"amount", 400}}, {{"method", "card"}, {"amount", 110}}}}};
  auto answer = ana.post_json("/api/pos/checkout", cart);
  ASSERT_EQ(answer.status, 200) << answer.body;
  json body = answer.json();
  EXPECT_EQ(body["ok"], true);
  // The vat_rate of 15 is not added on top: the total is just the sum of the line prices.
  EXPECT_EQ(body["total"].get<double>(), 510);
  store::Db db = store::get_db();
  auto sale = db.query_one("SELECT * FROM sales WHERE id = ?", {body["sale_id"].get<int64_t>()});
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->text("receipt_no"), body["receipt_no"].get<std::string>());
  EXPECT_EQ(sale->integer("terminal_id"), 2);
  // The cart names no user, so the seller has to come from the signed-in session.
  EXPECT_NE(sale->integer("user_id"), 0);
  // 40 in stock less the 2 sold.
  EXPECT_EQ(db.scalar("SELECT qty FROM stock WHERE product_id = ?", {shop.product}).as_double(), 38);

  // Refusals keep their status and exact text; a body that is not JSON is an empty cart.
  auto empty = ana.post_raw("/api/pos/checkout", "not json", "application/json");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json()["error"], "购物车为空");
  // Being one short is enough to be refused: 49 paid against 50 due.
  auto short_pay = ana.post_json("/api/pos/checkout", {{"items", {{{"product_id", shop.cheap}, {"qty", 1}, {"price", 50}}}},
                                                      {"payments", {{{"amount", 49}}}}});
  EXPECT_EQ(short_pay.status, 400);
  EXPECT_EQ(short_pay.json()["error"], "支付金额 49.0 与应收 50.0 不一致");

  // Wrong types: HTTP 500, nothing written, and the server keeps serving.
  const json bad[] = {
      {{"items", {{{"product_id", shop.product}, {"qty", 1}}}}},
      {{"items", {{{"product_id", shop.product}, {"qty", "two"}, {"price", 230}}}}},
      {{"items", {{{"product_id", shop.product}, {"qty", 1}, {"price", 230}}}}, {"customer", "Maria"}},
      {{"items", {{{"product_id", shop.product}, {"qty", 1}, {"price", 230}}}}, {"discount", "10%"}},
      {{"items", {{{"product_id", shop.product}, {"qty", 1}, {"price", 230}}}}, {"payments", {{{"amount", "230 CVE"}}}}},
      {{"items", "everything"}},
  };
  // Taken after the good sale and the refusals above, so a difference later can only come from the
  // malformed bodies.
  std::string before = digest();
  for (const auto& wrong : bad) {
    auto reply = ana.post_json("/api/pos/checkout", wrong);
    EXPECT_EQ(reply.status, 500) << wrong.dump();
    EXPECT_EQ(reply.body.find("not a"), std::string::npos);  // the exception text is not leaked
  }
  EXPECT_EQ(digest(), before);
  // The first cart is sold once more to show that the six failures left the server and ana's
  // session usable.
  EXPECT_EQ(ana.post_json("/api/pos/checkout", cart).status, 200);
}

// Numbers sent as text that is a plain decimal number are read as the numbers, by the checkout and
// the held carts as by the shift and customer routes; text that is no number still ends the request.
TEST(PosHttp, NumbersSentAsText) {
  TestServer server;
  Shop shop = add_goods();
  server.create_user("ana", "cashier", "pw-ana");
  TestClient ana = server.sign_in("ana", "pw-ana");
  // Works out as 2 * 230 + 1.5 * 50 - 5 = 530, the amount paid. The spaces around 1.5 are
  // deliberate: padding does not stop a text from being read as a number.
  json cart = {{"items", {{{"product_id", std::to_string(shop.product)}, {"variant_id", "0"}, {"qty", "2"}, {"price", "230"}},
                          {{"product_id", shop.cheap}, {"qty", " 1.5 "}, {"price", "50.00"}}}},
               {"discount", "5"},
               {"terminal_id", "1"},
               {"payments", {{{"method", "cash"}, {"amount", "530"}}}}};
  auto sold = ana.post_json("/api/pos/checkout", cart);
  ASSERT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(sold.json()["total"].get<double>(), 530);
  store::Db db = store::get_db();
  // Fractions of a piece are kept in stock: 40 - 1.5 = 38.5.
  EXPECT_EQ(db.scalar("SELECT qty FROM stock WHERE product_id = ?", {shop.cheap}).as_double(), 38.5);

  auto held = ana.post_json("/api/pos/suspend", {{"cart", {{{"product_id", std::to_string(shop.product)}, {"qty", "3"}, {"price", "230"}}}},
                                                {"discount", "10"}});
  ASSERT_EQ(held.status, 200) << held.body;
  // 3 * 230 - 10 = 680, so the text values are used as numbers in the held total as well.
  EXPECT_EQ(db.scalar("SELECT total FROM suspended_carts WHERE id = ?", {held.json()["id"].get<int64_t>()}).as_double(), 680);

  std::string before = digest();
  // A number followed by a unit and a decimal comma both fail here. The comma is accepted only by
  // the customer form, as the 2,5 rate in the last test shows.
  for (const json& wrong : {json{{"cart", {{{"product_id", shop.product}, {"qty", "3 un"}, {"price", 230}}}}},
                            json{{"cart", {{{"product_id", shop.product}, {"qty", 3}, {"price", "1,5"}}}}}}) {
    EXPECT_EQ(ana.post_json("/api/pos/suspend", wrong).status, 500) << wrong.dump();
  }
  EXPECT_EQ(digest(), before);
}

TEST(PosHttp, GuardsAndPermissionsInside) {
  TestServer server;
  Shop shop = add_goods();
  json cart = {{"items", {{{"product_id", shop.cheap}, {"qty", 1}, {"price", 50}}}}};

  auto anonymous = server.client().post_json("/api/pos/checkout", cart);
  // Without a session even a JSON endpoint redirects to the login page rather than answering with
  // an error body.
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_NE(anonymous.location().find("/login"), std::string::npos);

  // The explicit permission list holds only pos. That lets rui reach the checkout, where the check
  // on the document type then refuses him with its own message.
  server.create_user("rui", "cashier", "pw-rui", R"(["pos"])");
  TestClient rui = server.sign_in("rui", "pw-rui");
  auto slip = rui.post_json("/api/pos/checkout", cart);
  EXPECT_EQ(slip.status, 403);
  EXPECT_EQ(slip.json()["error"], "没有开该票据类型的权限");

  server.create_user("stock", "stock", "pw-stock");
  TestClient keeper = server.sign_in("stock", "pw-stock");
  // Here the role is what stands in the way: the same cart from a stock user gets 403.
  EXPECT_EQ(keeper.post_json("/api/pos/checkout", cart).status, 403);
  // Lookups only need a signed-in user and answer bare arrays.
  auto found = keeper.get("/api/products/search?q=7000000000024");
  ASSERT_EQ(found.status, 200);
  ASSERT_TRUE(found.json().is_array());
  ASSERT_FALSE(found.json().empty());
  EXPECT_EQ(found.json()[0]["id"], shop.cheap);
  // With no search text the answer is an empty array, not an error.
  EXPECT_EQ(keeper.get("/api/customers/search").json(), json::array());
  // This number has eight digits, while the NIFs stored for customers in these tests have nine.
  EXPECT_EQ(keeper.get("/api/nif-lookup?nif=12345678").status, 400);
  // The customers page is closed to the same user who may call the customer search above.
  EXPECT_EQ(keeper.get("/customers").status, 403);
}

// Texts of a page's own content (its main element; the frame's layout is tested by the frame)
// still in Chinese, joined for the failure message.
std::string untranslated(const std::string& html) {
  // The tag is matched without its closing bracket so that attributes on it do not matter.
  size_t start = html.find("<main");
  size_t end = html.find("</main>");
  // A text is returned instead of an empty string, because callers compare with "" and a page
  // without a main element would otherwise pass.
  if (start == std::string::npos || end == std::string::npos) return "no main element";
  std::string joined;
  for (const auto& text : i18n::untranslated_chinese(html.substr(start, end - start))) joined += text + " | ";
  return joined;
}

TEST(PosHttp, TillPageCustomersAndHeldCarts) {
  TestServer server;
  add_goods();
  TestClient admin = server.admin();
  auto till = admin.get("/pos");
  ASSERT_EQ(till.status, 200) << till.body.substr(0, 300);
  EXPECT_NE(till.body.find("Feijão 1kg"), std::string::npos);

  auto posted = admin.post_form("/customers", {{"name", " Loja Nova "}, {"nif", "123123123"}, {"type", "vip"},
                                               {"discount_rate", "4"}});
  EXPECT_EQ(posted.status, 302);
  // Only the last ten characters, the length of "/customers", are compared, so a host in front of
  // the path makes no difference.
  EXPECT_EQ(posted.location().substr(posted.location().size() - 10), "/customers");
  // A rate that is no number answers the page again (400) and stores nothing; a decimal comma is fine.
  auto refused = admin.post_form("/customers", {{"name", "Loja X"}, {"discount_rate", "quatro"}});
  EXPECT_EQ(refused.status, 400);
  // The message is expected in Chinese, so this has to run before the language is switched below.
  EXPECT_NE(refused.body.find("请输入有效的数字"), std::string::npos);
  EXPECT_EQ(store::get_db().scalar("SELECT COUNT(*) FROM customers WHERE name = 'Loja X'").as_int(), 0);
  EXPECT_EQ(admin.post_form("/customers", {{"name", "Loja Y"}, {"discount_rate", "2,5"}}).status, 302);
  EXPECT_EQ(store::get_db().scalar("SELECT discount_rate FROM customers WHERE name = 'Loja Y'").as_double(), 2.5);
  // The choice sticks to this client: the pages it fetches afterwards are in the new language.
  admin.get("/lang/pt");
  auto page = admin.get("/customers?q=Loja");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Loja Nova"), std::string::npos);
  EXPECT_EQ(untranslated(page.body), "");
  // A search that finds nobody is fetched too, since an empty list can show texts that a filled
  // one does not.
  EXPECT_EQ(untranslated(admin.get("/customers?q=nobody").body), "");
  admin.get("/lang/en");
  EXPECT_EQ(untranslated(admin.get("/customers").body), "");

  auto held = admin.post_json("/api/pos/suspend", {{"cart", {{{"qty", 1}, {"price", 50}, {"product_id", 1}}}}});
  ASSERT_EQ(held.status, 200);
  int64_t id = held.json()["id"];
  // The list holds exactly the cart just suspended; resuming it twice then gives 200 and 404.
  EXPECT_EQ(admin.get("/api/pos/suspended").json().size(), 1u);
  EXPECT_EQ(admin.post_json("/api/pos/resume/" + std::to_string(id), json::object()).status, 200);
  auto again = admin.post_json("/api/pos/resume/" + std::to_string(id), json::object());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "挂起单不存在");

  // Asked before any shift is opened, and the whole body is compared. After the opening below, the
  // same query must report open as true.
  EXPECT_EQ(admin.get("/api/shifts/current?terminal_id=2").json(), json({{"ok", false}, {"open", false}}));
  EXPECT_EQ(admin.get("/api/shifts/current?terminal_id=dois").status, 500);
  EXPECT_EQ(admin.post_json("/api/shifts/open", {{"terminal_id", 2}, {"opening_cash", 500}}).status, 200);
  EXPECT_EQ(admin.get("/api/shifts/current?terminal_id=2").json()["open"], true);
}

}  // namespace
}  // namespace lojix::testing
