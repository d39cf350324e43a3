/*
 * Changes a stored quantity and records the movement that explains it, as one unit of work.
 * change_stock picks one of two upserts, takes the resulting quantity from the statement itself
 * and writes that figure into the movement row. It opens no transaction and refuses to run outside
 * one, so both writes stand or fall with the caller's commit.
 */
#include "stock/ledger.h"

#include <stdexcept>

namespace lojix::stock {

namespace {

// The pair's row is updated when present and created when absent, and the new quantity read back,
// in one statement.
constexpr std::string_view SQL_STOCK_CHANGE =
    "INSERT INTO stock (product_id, variant_id, qty) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(product_id, variant_id) DO UPDATE SET qty = qty + ?3 RETURNING qty";
// Replaces the quantity where the statement above adds to it; both return the value now stored.
constexpr std::string_view SQL_STOCK_SET =
    "INSERT INTO stock (product_id, variant_id, qty) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(product_id, variant_id) DO UPDATE SET qty = ?3 RETURNING qty";
constexpr std::string_view SQL_MOVEMENT_INSERT =
    "INSERT INTO stock_movements (product_id, variant_id, delta, qty_after, type, ref_id, note, user_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_STOCK_QTY = "SELECT qty FROM stock WHERE product_id = ? AND variant_id = ?";

}  // namespace

std::string_view movement_type(Movement movement) {
  switch (movement) {
    case Movement::sale: return "sale";
    case Movement::void_sale: return "void";
    case Movement::sale_delete: return "sale_delete";
    case Movement::credit_note: return "credit_note";
    case Movement::adjust: return "adjust";
    case Movement::purchase: return "purchase";
    case Movement::wastage: return "wastage";
    case Movement::count: return "count";
  }
  // Reached only by a value outside the enumeration, since the switch returns for each named kind.
  return "adjust";
}

double change_stock(store::Db& db, const StockChange& change) {
  if (!db.in_transaction()) throw std::logic_error("a stock change needs the caller's write transaction");
  // With 10 in stock and a delta of -3, the row becomes 7 and the movement stores -3 and 7. With
  // set_to the delta does not touch the quantity; it is recorded as given, so the caller has to
  // work out the difference.
  double after = change.set_to
                     ? db.scalar(SQL_STOCK_SET, {change.product_id, change.variant_id, *change.set_to}).as_double()
                     : db.scalar(SQL_STOCK_CHANGE, {change.product_id, change.variant_id, change.delta}).as_double();
  db.execute(SQL_MOVEMENT_INSERT, {change.product_id, change.variant_id, change.delta, after,
                                   movement_type(change.type), change.ref_id, change.note, change.user_id});
  return after;
}

double stock_quantity(store::Db& db, int64_t product_id, int64_t variant_id) {
  return db.scalar(SQL_STOCK_QTY, {product_id, variant_id}).as_double();
}

}  // namespace lojix::stock
