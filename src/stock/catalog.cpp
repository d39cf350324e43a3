#include "stock/catalog.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "store/schema.h"

namespace lojix::stock {

using json = nlohmann::json;

namespace {

// A scanned barcode is found through the barcode index before the LIKE scan runs.
constexpr std::string_view SQL_SEARCH_BARCODE =
    "SELECT p.id, p.name, p.barcode, p.price, p.unit, p.has_variants, p.weight_item, p.cost, p.wholesale_price, "
    "COALESCE(s.qty, 0) stock_qty FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.barcode = ? AND p.active = 1 LIMIT 20";
constexpr std::string_view SQL_SEARCH_LIKE =
    "SELECT p.id, p.name, p.barcode, p.price, p.unit, p.has_variants, p.weight_item, p.cost, p.wholesale_price, "
    "COALESCE(s.qty, 0) stock_qty FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND (p.name LIKE ? OR p.barcode LIKE ?) LIMIT ?";
constexpr std::string_view SQL_SEARCH_FIRST =
    "SELECT p.id, p.name, p.barcode, p.price, p.unit, p.has_variants, p.weight_item, p.cost, p.wholesale_price, "
    "COALESCE(s.qty, 0) stock_qty FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 ORDER BY p.name LIMIT 200";
// The same search for a text without LIKE wildcards, through contains_text(): a plain substring
// test, ASCII letters folded exactly as LIKE folds them, several times faster than LIKE '%q%'.
constexpr std::string_view SQL_SEARCH_TEXT =
    "SELECT p.id, p.name, p.barcode, p.price, p.unit, p.has_variants, p.weight_item, p.cost, p.wholesale_price, "
    "COALESCE(s.qty, 0) stock_qty FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND (contains_text(p.name, ?1) OR contains_text(p.barcode, ?1)) LIMIT ?2";
// Names that match only without accents and case ("agua" for "Água"), after the matches above.
constexpr std::string_view SQL_SEARCH_FOLDED =
    "SELECT p.id, p.name, p.barcode, p.price, p.unit, p.has_variants, p.weight_item, p.cost, p.wholesale_price, "
    "COALESCE(s.qty, 0) stock_qty FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND contains_folded(p.name, ?1) AND NOT contains_text(p.name, ?1) "
    "AND NOT contains_text(p.barcode, ?1) LIMIT ?2";
constexpr int SEARCH_LIMIT = 20;

}  // namespace

nlohmann::json search_products(store::Db& db, std::string_view q_given) {
  std::string q = trim(q_given);
  if (q.empty()) return store::rows_to_json(db.query(SQL_SEARCH_FIRST));
  // A scanned barcode answers from the index without scanning the whole catalogue.
  json found = store::rows_to_json(db.query(SQL_SEARCH_BARCODE, {q}));
  if (!found.empty()) return found;
  if (q.find_first_of("%_") == std::string::npos) {
    store::Params params = {q, static_cast<int64_t>(SEARCH_LIMIT)};
    json rows = store::rows_to_json(db.query(SQL_SEARCH_TEXT, params));
    // Every match of the plain search stays; matches without accents fill the places left.
    if (rows.size() < static_cast<size_t>(SEARCH_LIMIT)) {
      store::Params rest = {q, static_cast<int64_t>(SEARCH_LIMIT - static_cast<int>(rows.size()))};
      for (auto& row : store::rows_to_json(db.query(SQL_SEARCH_FOLDED, rest))) rows.push_back(std::move(row));
    }
    return rows;
  }
  std::string like = "%" + q + "%";
  return store::rows_to_json(db.query(SQL_SEARCH_LIKE, {like, like, static_cast<int64_t>(SEARCH_LIMIT)}));
}

}  // namespace lojix::stock
