// Purchases, wastage and the inventory count: their rules, their refusals (nothing written, no
// number used), and the ledger invariant over a random mix of every operation that moves stock.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/json_input.h"
#include "sales/checkout.h"
#include "stock/documents.h"
#include "stock/ledger.h"
#include "stock/products.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

// Fixture for the documents that move stock. The buyer holds the permissions for purchases and for
// stock, and has user id 1, which a purchase stores as its user.
class StockDocuments : public DomainTest {
 protected:
  Actor buyer = actor_with({"purchase_manage", "stock_manage"}, 1);
  double cost_of(int64_t product) { return db.scalar("SELECT cost FROM products WHERE id = ?", {product}).as_double(); }
  // The column name is joined into the SQL because a ? can stand for a value only, so pass a fixed
  // column name here.
  double price_of(int64_t product, const char* column = "price") {
    return db.scalar(std::string("SELECT ") + column + " FROM products WHERE id = ?", {product}).as_double();
  }
  // Each call adds a new product, so the cases of one test do not share stock or cost.
  int64_t product(double stock, double cost, std::string name = "Arroz") {
    ProductSpec spec;
    spec.name = std::move(name);
    spec.stock = stock;
    spec.cost = cost;
    return add_product(spec);
  }
  // With no supplier given, 0 is sent, and the purchase stores null for it.
  Outcome purchase(json items, int64_t supplier = 0) {
    return stock::create_purchase(db, {{"supplier_id", supplier}, {"items", std::move(items)}}, buyer);
  }
};

// The new cost is (stock × cost + quantity × line cost) / new stock: (10 × 100 + 30 × 120) / 40 =
// 115. Negative stock goes in with its sign: (-5 × 100 + 10 × 200) / 5 = 300. The formula is left
// aside when the new stock is not above 0, as with -50 + 40 = -10, where the line's cost is taken,
// and when the line's cost is not above 0, where the old cost stays.
TEST_F(StockDocuments, PurchaseAveragesTheCostLineByLine) {
  struct Case {
    double stock, cost, qty, line_cost, want_stock, want_cost;
  };
  const Case cases[] = {
      {10, 100, 30, 120, 40, 115},      // the worked example
      {-5, 100, 10, 200, 5, 300},       // a negative quantity is averaged with the same formula
      {-50, 100, 40, 80, -10, 80},      // nothing left after it: the line's cost
      {3, 10, 3, 0, 6, 10},             // no cost: the cost stays
      {3, 10, 3, -4, 6, 10},            // a negative cost never changes the cost
      {7, 33.33, 2, 10.01, 9, 28.15},   // (7 × 33.33 + 2 × 10.01) / 9 = 28.1477… stored as 28.15
  };
  for (const Case& c : cases) {
    int64_t id = product(c.stock, c.cost);
    auto answer = purchase(json::array({{{"product_id", id}, {"qty", c.qty}, {"cost", c.line_cost}}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_DOUBLE_EQ(stock_of(id), c.want_stock) << c.stock;
    EXPECT_DOUBLE_EQ(cost_of(id), c.want_cost) << c.stock;
  }
}

// The second line starts from the stock and cost that the first one left. A line sets only the
// price it names, so the sale price comes from the first and the wholesale price from the second.
TEST_F(StockDocuments, PurchaseAppliesTwoLinesOfOneProductInTurn) {
  int64_t id = product(10, 100);
  auto answer = purchase(json::array({{{"product_id", id}, {"qty", 10}, {"cost", 200}, {"sale_price", 250}},
                                      {{"product_id", id}, {"qty", "20"}, {"cost", 50}, {"wholesale_price", 180}}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // 10 × 200 + 20 × 50; the sale prices play no part in the total.
  EXPECT_EQ(answer.body["total"], 3000.0);
  EXPECT_EQ(answer.body["doc_no"].get<std::string>().substr(0, 3), "CP-");
  // First line: (10 × 100 + 10 × 200) / 20 = 150; second: (20 × 150 + 20 × 50) / 40 = 100.
  EXPECT_DOUBLE_EQ(cost_of(id), 100);
  EXPECT_DOUBLE_EQ(stock_of(id), 40);
  EXPECT_DOUBLE_EQ(price_of(id), 250);
  EXPECT_DOUBLE_EQ(price_of(id, "wholesale_price"), 180);
  auto moves = db.query("SELECT delta, qty_after, type, ref_id FROM stock_movements ORDER BY id");
  ASSERT_EQ(moves.size(), 2u);
  // Each line writes its own movement, with the stock as it stood right after that line: 20, then
  // 40.
  EXPECT_DOUBLE_EQ(moves[0].real("qty_after"), 20);
  EXPECT_DOUBLE_EQ(moves[1].real("qty_after"), 40);
  EXPECT_EQ(moves[1].text("type"), "purchase");
  EXPECT_EQ(count("purchase_items"), 2);
  auto row = db.query_one("SELECT status, supplier_id, user_id FROM purchases");
  EXPECT_EQ(row->text("status"), "received");
  EXPECT_TRUE(row->is_null("supplier_id"));
  EXPECT_EQ(row->integer("user_id"), 1);
}

TEST_F(StockDocuments, PurchaseCreatesTheStockRowOfAProductWithoutOne) {
  ProductSpec spec;
  spec.stock_row = false;
  int64_t id = add_product(spec);
  // The missing row counts as a stock of 0 and is created with the 4 bought.
  ASSERT_EQ(purchase(json::array({{{"product_id", id}, {"qty", 4}}})).status, 200);
  EXPECT_DOUBLE_EQ(stock_of(id), 4);
}

// A refusal must leave the database as it was, even when earlier lines of the same document were
// fine. The closing purchase shows that document numbers are not spent either: after a head such
// as CP-20250315-, 12 characters long, it still gets 0001.
TEST_F(StockDocuments, RefusalsWriteNothingAndUseNoNumber) {
  int64_t id = product(5, 10);
  struct Case {
    const char* what;
    // Kept as a function so that the snapshot can be taken before the call; building the table
    // runs nothing.
    std::function<Outcome()> run;
    std::string error;
  };
  // The expected texts also fix the order of the checks. Where product 999 does not exist and the
  // quantity is -1, the quantity is what gets reported. With a good first line and an unknown
  // product in the second, the message names the second.
  const Case cases[] = {
      {"purchase without lines", [&] { return purchase(json::array()); }, "入库明细为空"},
      {"purchase zero qty", [&] { return purchase(json::array({{{"product_id", id}, {"qty", 0}}})); }, "数量必须大于 0"},
      {"purchase qty checked first", [&] { return purchase(json::array({{{"product_id", 999}, {"qty", -1}}})); },
       "数量必须大于 0"},
      {"purchase second line unknown",
       [&] { return purchase(json::array({{{"product_id", id}, {"qty", 1}}, {{"product_id", 999}, {"qty", 1}}})); },
       "商品不存在 #999"},
      {"wastage without lines", [&] { return stock::create_wastage(db, json::object(), buyer); }, "明细为空"},
      {"wastage missing qty",
       [&] { return stock::create_wastage(db, {{"items", json::array({{{"product_id", id}}})}}, buyer); },
       "数量必须大于 0"},
      {"wastage unknown product",
       [&] { return stock::create_wastage(db, {{"items", json::array({{{"product_id", 998}, {"qty", 1}}})}}, buyer); },
       "商品不存在 #998"},
      {"wastage two lines over the stock",
       [&] {
         // The stock is 5. The first line leaves 2, the second asks for 3, and the message gives
         // the 2.0 left at that point. The first line must not remain applied, or the stock would
         // end at 2.
         return stock::create_wastage(
             db, {{"items", json::array({{{"product_id", id}, {"qty", 3}}, {{"product_id", id}, {"qty", 3}}})}}, buyer);
       },
       "库存不足: Arroz (剩 2.0)"},
      {"count without lines", [&] { return stock::confirm_inventory(db, {{"items", json::array()}}, buyer); }, "盘点明细为空"},
      {"count negative",
       [&] {
         // The first line is a valid count and would set the stock to 1; the negative one after it
         // refuses the whole document.
         return stock::confirm_inventory(
             db, {{"items", json::array({{{"product_id", id}, {"real_qty", 1}}, {{"product_id", id}, {"real_qty", -1}}})}},
             buyer);
       },
       "实盘数量不能为负数"},
      {"supplier without name", [&] { return stock::create_supplier(db, {{"name", "  "}}, buyer); }, "供应商名称必填"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so that a case that did write something would not make the
    // following ones fail too.
    std::string before = nothing_written();
    Outcome answer = c.run();
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_EQ(answer.body["error"], c.error) << c.what;
    EXPECT_EQ(nothing_written(), before) << c.what;
  }
  // No number was used up: the first documents still get 0001.
  EXPECT_EQ(purchase(json::array({{{"product_id", id}, {"qty", 1}}})).body["doc_no"].get<std::string>().substr(12), "0001");
}

// A value that cannot be read as a number is treated apart from one that breaks a rule: BadValue
// is thrown, and no Outcome with status 400 comes back.
TEST_F(StockDocuments, NumbersThatDoNotParseEndTheRequestWithNothingStored) {
  int64_t id = product(5, 10);
  // The second body leaves out product_id, which counts as unreadable too, whereas a missing
  // quantity on a wastage line is answered with 400.
  const json bodies[] = {
      {{"items", json::array({{{"product_id", id}, {"qty", "dois"}}})}},
      {{"items", json::array({{{"qty", 1}}})}},
      {{"items", json::array({{{"product_id", "x"}, {"qty", 1}}})}},
  };
  std::string before = nothing_written();
  for (const json& body : bodies) {
    EXPECT_THROW(stock::create_purchase(db, body, buyer), BadValue) << body;
    EXPECT_THROW(stock::create_wastage(db, body, buyer), BadValue) << body;
  }
  // A decimal comma is neither read as 12.5 nor cut to 12.
  EXPECT_THROW(stock::create_purchase(db, {{"items", json::array({{{"product_id", id}, {"qty", 1}, {"cost", "12,5"}}})}}, buyer),
               BadValue);
  EXPECT_EQ(nothing_written(), before);
  json count = {{"items", json::array({{{"product_id", id}, {"real_qty", "muitos"}}})}};
  EXPECT_THROW(stock::confirm_inventory(db, count, buyer), BadValue);
}

// Wastage is valued at the product's cost when the document is written: 5 × 40 + 1 × 0 = 200.
// Taking out all 5 units is allowed and leaves 0.
TEST_F(StockDocuments, WastageTakesStockOutAtTheCurrentCost) {
  int64_t milk = product(5, 40, "Leite");
  int64_t free = product(2, 0, "Amostra");
  auto answer = stock::create_wastage(
      db, {{"items", json::array({{{"product_id", milk}, {"qty", 5}}, {{"product_id", free}, {"qty", 1}}})},
           {"reason", "roubo"}, {"note", "  prateleira 3 "}},
      buyer);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["total_cost"], 200.0);
  EXPECT_DOUBLE_EQ(stock_of(milk), 0);
  auto doc = db.query_one("SELECT reason, note, doc_no FROM wastage");
  EXPECT_EQ(doc->text("reason"), "roubo");
  EXPECT_EQ(doc->text("note"), "prateleira 3");
  // A later purchase at another cost leaves the document's lines and total as they were.
  ASSERT_EQ(purchase(json::array({{{"product_id", milk}, {"qty", 1}, {"cost", 90}}})).status, 200);
  // The purchase has moved the product's cost to 90, since no stock was left to average with, but
  // the line keeps its own copy of 40.
  EXPECT_DOUBLE_EQ(db.scalar("SELECT cost FROM wastage_items WHERE product_id = ?", {milk}).as_double(), 40);
  auto moves = db.query("SELECT delta, qty_after, ref_id FROM stock_movements WHERE type = 'wastage' ORDER BY id");
  // One movement for each line, with the quantity taken out as a negative delta and ref_id
  // pointing to the document.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_DOUBLE_EQ(moves[0].real("delta"), -5);
  EXPECT_EQ(moves[0].integer("ref_id"), answer.body["wastage_id"].get<int64_t>());
  EXPECT_EQ(stock::create_wastage(db, {{"items", json::array({{{"product_id", free}, {"qty", 1}}})}}, buyer).body["doc_no"]
                .get<std::string>()
                .substr(0, 3),
            "CS-");
  // The newest document was sent without a reason and gets this one.
  EXPECT_EQ(db.scalar("SELECT reason FROM wastage ORDER BY id DESC").as_text(), "expirado");
}

// The five products cover the outcomes of a count: A and C are short, B is over, D is off by less
// than half a hundredth and E is exact. An id that does not exist is skipped, where a purchase or
// a wastage document would be refused.
TEST_F(StockDocuments, CountSetsCountedQuantitiesAndRecordsRoundedDifferences) {
  int64_t a = product(10, 50, "A");
  int64_t b = product(10, 1, "B");
  int64_t c = product(5, 2, "C");
  int64_t d = product(1.004, 7, "D");
  int64_t e = product(4, 3, "E");
  auto answer = stock::confirm_inventory(db,
                                         {{"date", "2026-12-31"},
                                          {"items", json::array({{{"product_id", a}, {"real_qty", 8}},
                                                                 {{"product_id", b}, {"real_qty", "12"}},
                                                                 {{"product_id", c}, {"real_qty", 3}},
                                                                 {{"product_id", d}, {"real_qty", 1}},
                                                                 {{"product_id", 4242}, {"real_qty", 1}},
                                                                 {{"product_id", e}, {"real_qty", 4}}})}},
                                         buyer);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["diff_qty"], 6.0);          // 2 + 2 + 2: surpluses and shortages do not cancel
  EXPECT_EQ(answer.body["diff_value"], 106.0);      // 2 × 50 + 2 × 1 + 2 × 2
  EXPECT_EQ(answer.body["adjusted"], 3);
  EXPECT_DOUBLE_EQ(stock_of(a), 8);
  EXPECT_DOUBLE_EQ(stock_of(d), 1.004);              // 1 - 1.004 rounds to 0: nothing changes
  // Lines without a difference are stored too, D and E among them.
  EXPECT_EQ(count("inventory_count_items"), 5);       // the unknown product is left out
  auto move = db.query_one("SELECT delta, qty_after, type FROM stock_movements WHERE product_id = ?", {a});
  EXPECT_DOUBLE_EQ(move->real("delta"), -2);
  EXPECT_DOUBLE_EQ(move->real("qty_after"), 8);
  EXPECT_EQ(move->text("type"), "count");
  EXPECT_EQ(db.scalar("SELECT inv_date FROM inventory_counts").as_text(), "2026-12-31");
  // After the count the list shows the counted quantities.
  bool listed_a = false;
  // The flag guards the check inside the loop, which would pass without having run if the product
  // were not in the list.
  for (const auto& item : stock::_inventory_items(db))
    if (item["id"] == a) {
      listed_a = true;
      EXPECT_EQ(item["qty"], 8.0);
    }
  EXPECT_TRUE(listed_a);
}

// Adding the rounded delta to the old stock would give 1.004 + 1.5 = 2.504, so the stock is set to
// the counted 2.5 and not built from the movement. With more than two decimals, stock and ledger
// can therefore differ slightly.
TEST_F(StockDocuments, CountDeltaRoundsButQtyAfterIsTheCountedQuantity) {
  int64_t id = product(1.004, 1, "Fio");
  ASSERT_EQ(stock::confirm_inventory(db, {{"items", json::array({{{"product_id", id}, {"real_qty", 2.5}}})}}, buyer).status, 200);
  auto move = db.query_one("SELECT delta, qty_after FROM stock_movements");
  EXPECT_DOUBLE_EQ(move->real("delta"), 1.5);   // 2.5 - 1.004 = 1.496, rounded
  EXPECT_DOUBLE_EQ(move->real("qty_after"), 2.5);
  EXPECT_DOUBLE_EQ(stock_of(id), 2.5);
}

// The second line is compared with the 8 that the first one set, so its delta is 9 - 8 = 1 and not
// 9 - 10 = -1. The differences add up without their signs, 2 + 1 = 3, although the stock ends only
// 1 below its start.
TEST_F(StockDocuments, APairCountedTwiceIsComparedWithWhatTheFirstLineSet) {
  int64_t id = product(10, 5, "Duplo");
  auto answer = stock::confirm_inventory(
      db, {{"items", json::array({{{"product_id", id}, {"real_qty", 8}}, {{"product_id", id}, {"real_qty", 9}}})}}, buyer);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto moves = db.query("SELECT delta, qty_after FROM stock_movements ORDER BY id");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_DOUBLE_EQ(moves[0].real("delta"), -2);
  EXPECT_DOUBLE_EQ(moves[1].real("delta"), 1);
  EXPECT_DOUBLE_EQ(moves[1].real("qty_after"), 9);
  EXPECT_DOUBLE_EQ(stock_of(id), 10 + moves[0].real("delta") + moves[1].real("delta"));
  EXPECT_EQ(answer.body["diff_qty"], 3.0);
}

TEST_F(StockDocuments, CountOfAVariantComparesAndSetsTheVariantsOwnQuantity) {
  int64_t shirt = product(0, 10, "Camisa");
  db.execute("UPDATE products SET has_variants = 1 WHERE id = ?", {shirt});
  int64_t blue = add_variant(shirt, R"({"cor":"Azul"})", 6);
  json items = json::array();
  for (const auto& item : stock::_inventory_items(db))
    if (item["id"] == shirt) items.push_back(item);
  // One entry only: the variant stands for the product, whose own row with variant 0 is not listed
  // beside it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], shirt);
  EXPECT_EQ(items[0]["variant_id"], blue);
  EXPECT_EQ(items[0]["name"], R"(Camisa · {"cor":"Azul"})");
  auto answer = stock::confirm_inventory(
      db, {{"items", json::array({{{"product_id", shirt}, {"variant_id", blue}, {"real_qty", 4}}})}}, buyer);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_DOUBLE_EQ(stock_of(shirt, blue), 4);
  // The row of variant 0 keeps its own quantity; a count that ignored variant_id would set this
  // row and leave the variant at 6.
  EXPECT_DOUBLE_EQ(stock_of(shirt, 0), 0);
  EXPECT_EQ(db.scalar("SELECT variant_id FROM inventory_count_items").as_int(), blue);
  EXPECT_EQ(db.scalar("SELECT variant_id FROM stock_movements").as_int(), blue);
}

// The first quantity goes into the stock row without a movement, so the ledger starts from that
// row and later changes add to it. Manual adjustments do write movements.
TEST_F(StockDocuments, AddAdjustAndTheFirstRowWithoutMovement) {
  stock::ProductForm form;
  form.name = "Feijão";
  form.initial_stock = 5;
  form.category_new = "Mercearia";
  int64_t id = stock::add_product(db, form, buyer);
  EXPECT_DOUBLE_EQ(stock_of(id), 5);
  EXPECT_EQ(count("stock_movements"), 0);
  form.category_id = 77;  // ignored beside a new category of an existing name
  // The form still carries the name of the new category, which exists by now, so both products end
  // up in that one.
  int64_t again = stock::add_product(db, form, buyer);
  EXPECT_EQ(count("categories"), db.scalar("SELECT COUNT(*) FROM categories").as_int());
  EXPECT_EQ(db.scalar("SELECT category_id FROM products WHERE id = ?", {again}).as_int(),
            db.scalar("SELECT category_id FROM products WHERE id = ?", {id}).as_int());
  stock::adjust_stock(db, id, -2, "", buyer);
  // A delta of 0 changes no quantity but still leaves a movement, which makes three in all.
  stock::adjust_stock(db, id, 0, " quebra ", buyer);
  stock::adjust_stock(db, 555, -3, "", buyer);  // any id: the row is created with the delta
  auto moves = db.query("SELECT delta, qty_after, note, ref_id FROM stock_movements ORDER BY id");
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_DOUBLE_EQ(moves[0].real("qty_after"), 3);
  // An empty note is replaced by this text.
  EXPECT_EQ(moves[0].text("note"), "ajuste manual");
  EXPECT_EQ(moves[1].text("note"), "quebra");
  EXPECT_DOUBLE_EQ(stock_of(555), -3);
}

TEST_F(StockDocuments, EditingAProductNeverTouchesItsQuantityAndRefusesATakenBarcode) {
  ProductSpec spec;
  spec.barcode = "560001";
  int64_t first = add_product(spec);
  spec.barcode = "560002";
  spec.name = "Outro";
  int64_t second = add_product(spec);
  int64_t shirt = add_product("Camisa", 900, 0);
  int64_t blue = add_variant(shirt, R"({"cor":"Azul"})", 3);
  db.execute("UPDATE product_variants SET barcode = '770001' WHERE id = ?", {blue});
  std::string before = nothing_written();
  // Products and variants share one set of barcodes. The first code belongs to a product and the
  // second to a variant, and another product can take neither. The variant check after the loop
  // goes the other way.
  for (const char* code : {"560001", "770001"}) {
    auto answer = stock::update_product(db, second, {{"barcode", code}}, buyer);
    EXPECT_EQ(answer.status, 400) << code;
    EXPECT_NE(answer.body["error"].get<std::string>().find("条码已被其他商品使用"), std::string::npos);
  }
  EXPECT_EQ(stock::update_variant(db, blue, {{"barcode", "560002"}}, buyer).status, 400);
  // An unknown id gives 404, a blank name 400, and a price that is not a number throws.
  EXPECT_EQ(stock::update_product(db, 9999, {{"name", "x"}}, buyer).status, 404);
  EXPECT_EQ(stock::update_product(db, second, {{"name", " "}}, buyer).status, 400);
  EXPECT_THROW(stock::update_product(db, second, {{"price", "caro"}}, buyer), BadValue);
  EXPECT_EQ(nothing_written(), before);
  // This also makes the product inactive, which a later step relies on: its barcode 560002 can
  // then go to the first product.
  auto answer = stock::update_product(db, second,
                                      {{"name", "Outro 2"}, {"price", "150"}, {"min_stock", 3}, {"active", 0},
                                       {"category_new", "Bebidas"}, {"weight_item", 1}},
                                      buyer);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto row = db.query_one("SELECT name, price, min_stock, active, weight_item, category_id FROM products WHERE id = ?", {second});
  EXPECT_EQ(row->text("name"), "Outro 2");
  EXPECT_DOUBLE_EQ(row->real("price"), 150);
  EXPECT_EQ(row->integer("active"), 0);
  EXPECT_EQ(row->integer("weight_item"), 1);
  EXPECT_FALSE(row->is_null("category_id"));
  // An inactive product's barcode is free again.
  EXPECT_EQ(stock::update_product(db, first, {{"barcode", "560002"}}, buyer).status, 200);
  // The options arrive as an object and are stored as compact JSON text.
  EXPECT_EQ(stock::update_variant(db, blue, {{"options", {{"cor", "Verde"}}}, {"price", 950}}, buyer).status, 200);
  EXPECT_EQ(db.scalar("SELECT options_json FROM product_variants WHERE id = ?", {blue}).as_text(), R"({"cor":"Verde"})");
  EXPECT_DOUBLE_EQ(stock_of(first), 10);
  EXPECT_DOUBLE_EQ(stock_of(shirt, blue), 3);
  EXPECT_EQ(count("stock_movements"), 0);
}

// For every pair, the stock is its first row plus the sum of its movements, whatever mix of
// sales, purchases, wastage, counts and adjustments ran (quantities with at most two decimals, so
// that the count's rounded delta is exact).
TEST_F(StockDocuments, LedgerInvariantHoldsOverRandomOperations) {
  // With a fixed seed the engine gives the same sequence on every run, so a failure can be
  // repeated.
  std::mt19937 random(20261221);
  std::vector<int64_t> products;
  // The stock before the random operations, by product and variant: the starting point to which
  // the movements are added.
  std::map<std::pair<int64_t, int64_t>, double> first_rows;
  // Pairs already in the table count as well, since the final query reads the whole stock table.
  for (const auto& row : db.query("SELECT product_id, variant_id, qty FROM stock"))
    first_rows[{row.integer("product_id"), row.integer("variant_id")}] = row.real("qty");
  for (int i = 0; i < 6; ++i) {
    double initial = static_cast<int>(random() % 20);
    int64_t id = product(initial, 10 + i, "P" + std::to_string(i));
    products.push_back(id);
    first_rows[{id, 0}] = initial;
  }
  // This product has no stock row and gets no entry in first_rows, so its first quantity is taken
  // as 0.
  ProductSpec without_row;
  without_row.stock_row = false;
  without_row.name = "Sem linha";
  products.push_back(add_product(without_row));
  auto pick = [&] { return products[random() % products.size()]; };
  // Hundredths from 0.01 to 5.00, whose differences also have at most two decimals.
  auto qty = [&] { return static_cast<double>(1 + random() % 500) / 100.0; };
  Actor till = cashier();
  int done[5] = {};
  for (int step = 0; step < 300; ++step) {
    int64_t id = pick();
    switch (random() % 5) {
      case 0: {
        json sale = {{"items", json::array({line(id, qty(), 100)})}};
        // A refused operation is no failure here; it is only left out of the tally, and it must
        // not disturb the invariant.
        if (sales::checkout(db, sale, till).ok()) ++done[0];
        break;
      }
      case 1:
        if (purchase(json::array({{{"product_id", id}, {"qty", qty()}, {"cost", 5 + random() % 50}}})).ok()) ++done[1];
        break;
      case 2:
        if (stock::create_wastage(db, {{"items", json::array({{{"product_id", id}, {"qty", qty()}}})}}, buyer).ok()) ++done[2];
        break;
      case 3:
        // The second product is picked independently, so both lines may name the same one and
        // bring in the pair counted twice.
        if (stock::confirm_inventory(db, {{"items", json::array({{{"product_id", id}, {"real_qty", qty()}},
                                                                  {{"product_id", pick()}, {"real_qty", qty()}}})}},
                                     buyer)
                .ok())
          ++done[3];
        break;
      case 4:
        // The sign is random and the stock is not a limit, so this step can take a quantity below
        // 0.
        stock::adjust_stock(db, id, qty() * (random() % 2 ? 1 : -1), "", buyer);
        ++done[4];
        break;
    }
  }
  // Without this the invariant could hold merely because one kind of operation was refused every
  // time.
  for (int kind = 0; kind < 5; ++kind) EXPECT_GT(done[kind], 0) << "operation " << kind << " never succeeded";
  // For each stock row this gives the sum of its movements, 0 if it has none, and the qty_after of
  // the newest one by id. Product and variant must both match, or a variant's movements would be
  // added to the product's own row.
  auto pairs = db.query(
      "SELECT s.product_id, s.variant_id, s.qty, COALESCE((SELECT SUM(delta) FROM stock_movements m "
      "WHERE m.product_id = s.product_id AND m.variant_id = s.variant_id), 0) moved, "
      "(SELECT qty_after FROM stock_movements m WHERE m.product_id = s.product_id AND m.variant_id = s.variant_id "
      "ORDER BY id DESC LIMIT 1) last_after FROM stock s");
  ASSERT_FALSE(pairs.empty());
  for (const auto& pair : pairs) {
    auto key = std::make_pair(pair.integer("product_id"), pair.integer("variant_id"));
    double first = first_rows.count(key) ? first_rows[key] : 0;
    // Looser than the next check because the movements are summed as doubles, and small errors add
    // up over many steps.
    EXPECT_NEAR(pair.real("qty"), first + pair.real("moved"), 1e-6) << key.first;
    // Null means that the pair has no movement, so there is no qty_after to compare.
    if (!pair.is_null("last_after")) EXPECT_NEAR(pair.real("qty"), pair.real("last_after"), 1e-9) << key.first;
  }
  // The check itself notices a quantity changed behind the ledger's back.
  db.execute("UPDATE stock SET qty = qty + 1 WHERE product_id = ?", {products[0]});
  // Works back to the first quantity as stock minus movements. One unit was added without a
  // movement, so the result is about 1 away from the recorded start, far more than rounding could
  // explain.
  auto damaged = db.query_one(
      "SELECT s.qty - COALESCE((SELECT SUM(delta) FROM stock_movements m WHERE m.product_id = s.product_id AND "
      "m.variant_id = 0), 0) first FROM stock s WHERE s.product_id = ? AND s.variant_id = 0",
      {products[0]});
  EXPECT_GT(std::fabs(damaged->real("first") - first_rows[{products[0], 0}]), 0.5);
}

}  // namespace
}  // namespace lojix::testing
