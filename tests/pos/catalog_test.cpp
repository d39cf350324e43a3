/*
 * Checks the JSON that product search returns for a query and the values handed to the till page,
 * both read from the fixture's database. The tests add products or customers through the fixture's
 * helpers and then look at the rows that come back. The database also holds products of its own,
 * so the checks rely on distinctive names, on ids or on the row limits. Those limits are 20 for a
 * search with text, at most 200 for an empty one and 500 for the till page.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/domain_fixture.h"
#include "sales/till_page.h"
#include "stock/catalog.h"

namespace lojix::testing {
namespace {

class Catalog : public PosTest {};

TEST_F(Catalog, ProductSearch) {
  ProductSpec scanned;
  scanned.name = "Leite UHT";
  scanned.barcode = "5601234567890";
  // Without a stock row the quantity must still arrive as the number 0, since reading a JSON null
  // as a double would throw.
  scanned.stock_row = false;
  int64_t milk = add_product(scanned);
  ProductSpec hidden;
  hidden.name = "Leite antigo";
  hidden.active = 0;
  add_product(hidden);
  // Thirty matching names are more than a search returns, so the count of 20 below shows the limit
  // at work.
  for (int i = 0; i < 30; ++i) add_product("Leite " + std::to_string(i), 80, 5);
  int64_t shirt = add_product("Camisa", 100, 0);
  // This barcode exists just on the variant, so the search for it further down has to come back
  // empty.
  db.execute("INSERT INTO product_variants (product_id, barcode, options_json) VALUES (?, '5609999999999', '{}')", {shirt});

  json by_code = stock::search_products(db, " 5601234567890 ");
  ASSERT_EQ(by_code.size(), 1u);
  EXPECT_EQ(by_code[0]["id"], milk);
  EXPECT_EQ(by_code[0]["stock_qty"].get<double>(), 0);
  for (const char* key : {"id", "name", "barcode", "price", "unit", "has_variants", "weight_item", "cost",
                          "wholesale_price", "stock_qty"})
    EXPECT_TRUE(by_code[0].contains(key)) << key;

  json fragment = stock::search_products(db, "leite");  // ASCII letters match without regard to case
  EXPECT_EQ(fragment.size(), 20u);
  for (const auto& row : fragment) EXPECT_NE(row["name"], "Leite antigo");
  EXPECT_EQ(stock::search_products(db, "%").size(), 20u);  // the text is a LIKE pattern
  EXPECT_EQ(stock::search_products(db, "LEITE U").size(), 1u);
  EXPECT_EQ(stock::search_products(db, "L_ite UHT").size(), 1u);
  EXPECT_EQ(stock::search_products(db, "4567").size(), 1u);  // part of a barcode
  EXPECT_TRUE(stock::search_products(db, "leitex").empty());
  add_product("AÇÚCAR", 1, 1);
  // Differs from the stored name just in the ASCII letter A, so matching ASCII case is enough
  // here. The next query also has Ç and Ú in lowercase and needs the wider folding.
  EXPECT_EQ(stock::search_products(db, "aÇÚ").size(), 1u);
  EXPECT_EQ(stock::search_products(db, "açú").size(), 1u);  // case and accents ignored besides
  EXPECT_EQ(stock::search_products(db, "acucar").size(), 1u);
  EXPECT_TRUE(stock::search_products(db, "5609999999999").empty());  // variants are not products

  json first = stock::search_products(db, "");
  EXPECT_LE(first.size(), 200u);
  // These strings compare byte by byte, so a sort that followed the rules of a language could fail
  // here.
  for (size_t i = 1; i < first.size(); ++i) EXPECT_LE(first[i - 1]["name"].get<std::string>(), first[i]["name"].get<std::string>());
}

// Names found without their accents come after every match of the plain search, within the 20.
TEST_F(Catalog, ProductSearchWithoutAccents) {
  int64_t water = add_product("Água Zeta 1.5L", 90, 10);
  int64_t oil = add_product("Óleo Zeta 1L", 350, 10);
  int64_t plain = add_product("Agua Zeta de coco", 120, 10);
  struct Case {
    const char* q;
    std::vector<int64_t> ids;
  };
  // The query agua matches one name as it stands, so that product leads and the accented one
  // follows. The query agüa matches neither name directly, so both are found without accents and
  // the order is the other way round.
  for (const Case& c : {Case{"agua", {plain, water}}, Case{"oleo", {oil}}, Case{"ÓLEO", {oil}}, Case{"óleo", {oil}},
                        Case{"zeta 1.5", {water}}, Case{"agüa", {water, plain}}, Case{"aguas", {}}}) {
    std::vector<int64_t> found;
    for (const auto& row : stock::search_products(db, c.q)) {
      int64_t id = row["id"].get<int64_t>();
      if (id == water || id == oil || id == plain) found.push_back(id);   // the shop's own products aside
    }
    EXPECT_EQ(found, c.ids) << c.q;
  }
  // With the coconut water that makes 26 plain matches, which leaves no place among the 20 for the
  // accented name.
  for (int i = 0; i < 25; ++i) add_product("Agua " + std::to_string(i), 10, 1);
  json full = stock::search_products(db, "agua");
  ASSERT_EQ(full.size(), 20u);
  for (const auto& row : full) EXPECT_NE(row["id"], water) << "the plain matches fill the 20 first";
}

TEST_F(Catalog, TillPageValues) {
  // The name is chosen to sort first, so this product is at index 0 although 510 more are added
  // and the page stops at 500.
  ProductSpec none;
  none.name = "AAA sem stock";
  none.stock_row = false;
  add_product(none);
  for (int i = 0; i < 510; ++i) add_product("Produto " + std::to_string(1000 + i), 10, 1);
  json values = sales::pos_page_values(db, cashier_without("doc_fatura"));
  ASSERT_EQ(values["prods"].size(), 500u);
  EXPECT_EQ(values["prods"][0]["name"], "AAA sem stock");
  EXPECT_EQ(values["prods"][0]["stock_qty"].get<double>(), 0);
  EXPECT_EQ(json::parse(values["prods_json"].get<std::string>()), values["prods"]);
  EXPECT_EQ(values["terminals"].size(), 2u);
  EXPECT_EQ(values["auto_print_talao"], true);
  EXPECT_EQ(values["till_mode"], true);
  // The cashier lacks one right, so the document type with the key fatura must be refused and the
  // others allowed.
  for (const auto& type : values["doc_types"]) EXPECT_EQ(type["allowed"], type["key"] != "fatura") << type.dump();

  // Names a script could mistake for markup stay inert inside the page's <script> element.
  add_product("</script><b>x</b> & co", 1, 1);
  // The text may contain neither a closing script tag nor an ampersand, yet parsing must give the
  // name back unchanged, so the escaping has to be valid inside JSON strings. The new product is
  // at index 0 because its first character sorts before the letters.
  std::string text = sales::pos_page_values(db, cashier())["prods_json"];
  EXPECT_EQ(text.find("</script>"), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_EQ(json::parse(text)[0]["name"], "</script><b>x</b> & co");
  // Quotes, a line break, a tab, a control character and a final backslash all need escaping in
  // JSON, and the parsed copy must still equal the plain value.
  add_customer("Zé \"Aspas\"\n\t\x01\\", "");
  json again = sales::pos_page_values(db, cashier());
  EXPECT_EQ(json::parse(again["customers_json"].get<std::string>()), again["customers"]);
  EXPECT_EQ(json::parse(again["terminals_json"].get<std::string>()), again["terminals"]);
}

}  // namespace
}  // namespace lojix::testing
