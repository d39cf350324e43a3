// The stock ledger rule: one function changes a quantity and writes its movement, inside the
// caller's write transaction.
#include <gtest/gtest.h>

#include "stock/ledger.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

// Drives stock::change_stock against the fixture's database and checks its return value, the
// stored quantity and the stock_movements rows against each other. Calls that should succeed run
// inside a store::Tx that is committed before anything is read back. One call is made without a
// transaction and has to throw.
class Ledger : public DomainTest {};

TEST_F(Ledger, ChangesTheQuantityAndWritesItsMovement) {
  int64_t milk = add_product("Leite", 100, 10);
  int64_t shirt = add_product("Camisa", 900, 0);
  int64_t blue = add_variant(shirt, R"({"color":"Azul"})", 3);
  {
    store::Tx tx(db);
    EXPECT_DOUBLE_EQ(stock::change_stock(db, {milk, 0, -2.5, stock::Movement::sale, 7, 3}), 7.5);
    // The variant's own 3 plus 4 gives 7; the parent product starts at 0 and is not part of the
    // sum.
    EXPECT_DOUBLE_EQ(stock::change_stock(db, {shirt, blue, 4, stock::Movement::purchase, 9, 3, "NF 12"}), 7);
    // A pair without a stock row gets one.
    EXPECT_DOUBLE_EQ(stock::change_stock(db, {shirt, 99, 2, stock::Movement::count, 0, 0}), 2);
    tx.commit();
  }
  EXPECT_DOUBLE_EQ(stock_of(milk), 7.5);
  EXPECT_DOUBLE_EQ(stock_of(shirt, blue), 7);
  EXPECT_DOUBLE_EQ(stock::stock_quantity(db, shirt, 99), 2);
  // Ordering by id gives the rows in call order. Exactly three are expected, so the opening
  // quantities set up above must not leave movements of their own.
  auto rows = db.query("SELECT product_id, variant_id, delta, qty_after, type, ref_id, note, user_id FROM stock_movements ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  // variant_id 0 stands for a product without variant, and a note left out of the call is stored
  // as an empty string, not as NULL.
  EXPECT_EQ(rows[0].to_json(), json({{"product_id", milk}, {"variant_id", 0}, {"delta", -2.5}, {"qty_after", 7.5},
                                     {"type", "sale"}, {"ref_id", 7}, {"note", ""}, {"user_id", 3}}));
  EXPECT_EQ(rows[1].text("type"), "purchase");
  EXPECT_EQ(rows[1].text("note"), "NF 12");
  EXPECT_EQ(rows[2].text("type"), "count");
}

// Only void_sale is stored under a name different from its enumerator. The table is written by
// hand, so a new movement type must be added here to be checked.
TEST_F(Ledger, EveryMovementTypeHasItsStoredName) {
  const std::pair<stock::Movement, const char*> names[] = {
      {stock::Movement::sale, "sale"},         {stock::Movement::void_sale, "void"},
      {stock::Movement::sale_delete, "sale_delete"}, {stock::Movement::credit_note, "credit_note"},
      {stock::Movement::adjust, "adjust"},     {stock::Movement::purchase, "purchase"},
      {stock::Movement::wastage, "wastage"},   {stock::Movement::count, "count"},
  };
  for (const auto& [movement, name] : names) EXPECT_EQ(stock::movement_type(movement), name);
}

TEST_F(Ledger, RefusesToWriteOutsideAWriteTransaction) {
  int64_t milk = add_product("Leite", 100, 10);
  // The digest is taken after the product is added, so equality below means the refused call left
  // no trace.
  std::string before = tables_digest();
  EXPECT_THROW(stock::change_stock(db, {milk, 0, -1, stock::Movement::sale, 1, 1}), std::logic_error);
  EXPECT_EQ(tables_digest(), before);
}

}  // namespace
}  // namespace lojix::testing
