/*
 * Builds the values a dashboard page shows for one day, using only reads on the database it is
 * given. The caller supplies both the day and the expiry limit, so no clock is consulted here and
 * nothing is kept between calls. Each list query caps its own rows, and the results gain formatted
 * texts beside the raw numbers before all are gathered into one JSON object.
 */
#include "web/dashboard.h"

#include "common/money.h"
#include "common/time.h"
#include "store/db.h"

namespace lojix::web {

namespace {

// Today's documents are selected as a created_at range (today <= created_at < tomorrow), which
// the created_at index answers directly; date(created_at) = ? would scan every sale.
constexpr std::string_view SQL_TODAY_TOTALS =
    "SELECT COUNT(*) AS n, COALESCE(SUM(total), 0) AS total FROM sales WHERE created_at >= ? AND created_at < ?";
constexpr std::string_view SQL_ACTIVE_PRODUCTS = "SELECT COUNT(*) FROM products WHERE active = 1";
// The limit day is included, and products already expired come first. Without the test for '' a
// blank date would sort before every real one and fill the ten places.
constexpr std::string_view SQL_EXPIRING =
    "SELECT p.name, p.expiry_date, COALESCE(s.qty, 0) AS qty FROM products p "
    "LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND p.expiry_date IS NOT NULL AND p.expiry_date != '' AND p.expiry_date <= ? "
    "ORDER BY p.expiry_date LIMIT 10";
// A product with no stock row counts as 0, so with min_stock 0 it is listed (0 <= 0).
constexpr std::string_view SQL_LOW_STOCK =
    "SELECT p.name, p.unit, COALESCE(s.qty, 0) AS qty, p.min_stock, p.barcode FROM products p "
    "LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND COALESCE(p.has_variants, 0) = 0 AND COALESCE(s.qty, 0) <= p.min_stock "
    "ORDER BY qty LIMIT 8";
// Ranks by the sum of line qty * price, not by sales.total. Grouping by id keeps products that
// share a name apart.
constexpr std::string_view SQL_TOP_PRODUCTS =
    "SELECT p.name, SUM(i.qty) AS qty, SUM(i.qty * i.price) AS total FROM sales s "
    "JOIN sale_items i ON i.sale_id = s.id JOIN products p ON p.id = i.product_id "
    "WHERE s.created_at >= ? AND s.created_at < ? "
    "GROUP BY i.product_id ORDER BY total DESC LIMIT 5";

}  // namespace

nlohmann::json dashboard_values(store::Db& db, const std::string& today, const std::string& expiry_limit) {
  using nlohmann::json;
  const std::string tomorrow = add_days(today, 1);
  auto totals = db.query_one(SQL_TODAY_TOTALS, {today, tomorrow});
  int64_t sales_today = totals ? totals->integer("n") : 0;
  double total_today = totals ? totals->real("total") : 0.0;

  // Quantities as pages show them (no floating-point noise, "6" rather than "6.0").
  auto with_quantities = [](const std::vector<store::Row>& rows, std::initializer_list<const char*> keys) {
    json list = json::array();
    for (const auto& row : rows) {
      json item = row.to_json();
      // The raw number stays under its own key: qty gains qty_text beside it.
      for (const char* key : keys) item[std::string(key) + "_text"] = quantity_text(row.real(key));
      list.push_back(std::move(item));
    }
    return list;
  };
  json exp_soon = with_quantities(db.query(SQL_EXPIRING, {expiry_limit}), {"qty"});
  json low_stock = with_quantities(db.query(SQL_LOW_STOCK), {"qty", "min_stock"});
  json top_products = json::array();
  for (const auto& row : db.query(SQL_TOP_PRODUCTS, {today, tomorrow})) {
    json item = row.to_json();
    item["qty_text"] = quantity_text(row.real("qty"));
    item["total_text"] = dinheiro(row.real("total"));
    top_products.push_back(std::move(item));
  }
  // low_stock is the length of the list above, so it is at most 8.
  json counts = {
      {"products", db.scalar(SQL_ACTIVE_PRODUCTS).as_int()},
      {"sales_today", sales_today},
      {"total_today", total_today},
      {"low_stock", static_cast<int64_t>(low_stock.size())},
  };
  // The lists are copied, not moved, because the has_ flags below still read them.
  return {
      {"counts", counts},
      {"total_today_text", dinheiro(total_today)},
      {"exp_soon", exp_soon},
      {"low_stock", low_stock},
      {"top_products", top_products},
      {"has_exp_soon", !exp_soon.empty()},
      {"has_low_stock", !low_stock.empty()},
      {"has_top_products", !top_products.empty()},
  };
}

}  // namespace lojix::web
