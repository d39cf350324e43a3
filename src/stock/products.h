#pragma once
// The catalogue page, the product form, the stock page and the manual adjustment; editing a
// product and its variants. Quantities change only through the ledger (ledger.h).
//
//   ProductForm form;                      // read from the request by the handler
//   form.name = "Arroz 1kg"; form.price = 150;
//   int64_t id = stock::add_product(db, form, actor);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/outcome.h"
#include "store/db.h"

namespace lojix::stock {

// The lists keep their first page and limits; `page` (from 1) walks past the limit.
inline constexpr int PRODUCTS_LIMIT = 200;
inline constexpr int PRODUCTS_SEARCH_LIMIT = 100;
inline constexpr int STOCK_LIMIT = 200;
inline constexpr int VARIANTS_LIMIT = 100;

// products.html: rows (every column + cat), cats, q, and the paging values page, has_prev,
// has_next, prev_page, next_page.
nlohmann::json products_page_values(store::Db& db, std::string_view q, int64_t page = 1);
// stock.html: rows (id, name, barcode, unit, cost, min_stock, qty, stock_value, low), variants
// (prod, options_json, qty, barcode), q, total_value and the paging values.
nlohmann::json stock_page_values(store::Db& db, std::string_view q, int64_t page = 1);

// The add form, numbers already read (a number that does not parse never gets this far).
struct ProductForm {
  std::string barcode, name;
  int64_t category_id = 0;  // 0: none
  std::string category_new;
  std::string unit = "un";
  std::string unit2;
  double unit2_ratio = 0;
  int64_t weight_item = 0;
  double price = 0, wholesale_price = 0, cost = 0, min_stock = 0;
  double vat_rate = 15;
  std::string expiry_date;
  double initial_stock = 0;
};
// Inserts the product with its first stock row (no movement); returns its id.
int64_t add_product(store::Db& db, const ProductForm& form, const Actor& actor);

// One "adjust" movement of `delta` on the product's own quantity; an empty note is "ajuste manual".
void adjust_stock(store::Db& db, int64_t product_id, double delta, std::string_view note, const Actor& actor);

// Edits the given members of a product (name, barcode, category_id, category_new, unit, unit2,
// unit2_ratio, weight_item, price, wholesale_price, cost, vat_rate, min_stock, expiry_date,
// active). Never the quantity. Refuses a missing product (404), an empty name and a barcode that
// another active product or variant carries.
Outcome update_product(store::Db& db, int64_t product_id, const nlohmann::json& body, const Actor& actor);
// Edits a variant (options_json or options, barcode, price, active), with the same barcode rule.
Outcome update_variant(store::Db& db, int64_t variant_id, const nlohmann::json& body, const Actor& actor);
// A product's row with its variants and quantities, for the edit form; nullopt when missing.
std::optional<nlohmann::json> product_detail(store::Db& db, int64_t product_id);

// The category with exactly this name, created (kind "general" unless given) when there is none.
// Needs the caller's write transaction.
int64_t category_for_name(store::Db& db, const std::string& name, std::string_view kind = "general");

}  // namespace lojix::stock
