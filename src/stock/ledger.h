#pragma once
// The stock ledger: the one way a quantity changes. Every change of a (product, variant) quantity
// writes its movement row with the new quantity, inside the caller's write transaction, so that
// for every pair the stock equals its first row plus the sum of its movements.
//
//   store::Tx tx(db);
//   double left = stock::change_stock(db, {product_id, variant_id, -qty, stock::Movement::sale, sale_id, user_id});
//   tx.commit();
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace lojix::stock {

// The kinds of movement, with the text stored in stock_movements.type.
enum class Movement { sale, void_sale, sale_delete, credit_note, adjust, purchase, wastage, count };
std::string_view movement_type(Movement movement);

struct StockChange {
  int64_t product_id = 0;
  int64_t variant_id = 0;  // 0: the product itself
  double delta = 0;        // added to the quantity (negative takes stock out)
  Movement type = Movement::adjust;
  int64_t ref_id = 0;      // the document or row that caused it
  int64_t user_id = 0;     // the acting user, 0 when none
  std::string note;
  // The inventory count sets the pair to the counted quantity and records the (rounded) difference
  // as its delta: with set_to the quantity becomes set_to and qty_after is set_to itself.
  std::optional<double> set_to = std::nullopt;
};

// Applies the change (creating the pair's stock row when it has none) and writes its movement;
// returns the quantity after it (qty_after = the quantity before + delta, or set_to when given). The caller must hold the write transaction (std::logic_error
// otherwise): the quantity is read and changed under the write lock.
double change_stock(store::Db& db, const StockChange& change);

// The current quantity of a pair (0 when it has no stock row).
double stock_quantity(store::Db& db, int64_t product_id, int64_t variant_id = 0);

}  // namespace lojix::stock
