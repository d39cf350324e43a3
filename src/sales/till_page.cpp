/*
 * Collects the data of the till page in one JSON object. Five lists are read from the database and
 * go out in two forms: as JSON values under names such as prods, and as script text under names
 * such as prods_json. Print setting, customer type defaults and document types appear both as
 * separate values and bundled in till_json. The user's permissions only set flags here; they do
 * not shorten the lists.
 */
#include "sales/till_page.h"

#include <nlohmann/json.hpp>

#include "customers/customers.h"
#include "common/json_input.h"
#include "store/schema.h"

namespace lojix::sales {

using json = nlohmann::json;

namespace {

constexpr std::string_view SQL_CATEGORIES = "SELECT * FROM categories ORDER BY name";
// The variant_id = 0 test belongs to the join, not to WHERE: a product without such a stock row
// stays in the list with stock_qty 0, while a WHERE test would drop it. The limit cuts after
// sorting, so the first 500 names remain.
constexpr std::string_view SQL_TILL_PRODUCTS =
    "SELECT p.id, p.name, p.barcode, p.price, p.unit, p.weight_item, p.has_variants, p.category_id, "
    "p.wholesale_price, COALESCE(s.qty, 0) stock_qty FROM products p LEFT JOIN stock s ON s.product_id = p.id "
    "AND s.variant_id = 0 WHERE p.active = 1 ORDER BY p.name LIMIT 500";
constexpr std::string_view SQL_TILL_VARIANTS =
    "SELECT v.id, v.product_id, v.options_json, v.price, v.barcode, p.name pname FROM product_variants v "
    "JOIN products p ON p.id = v.product_id WHERE v.active = 1";
constexpr std::string_view SQL_TILL_CUSTOMERS = "SELECT * FROM customers ORDER BY name";
constexpr std::string_view SQL_TILL_TERMINALS = "SELECT * FROM terminals WHERE active = 1";
constexpr std::string_view SQL_TILL_SETTINGS = "SELECT auto_print_talao FROM settings WHERE id = 1";

}  // namespace

nlohmann::json pos_page_values(store::Db& db, const Actor& actor) {
  // The rows stay in variables because each set is converted twice, here to JSON and further down
  // to script text.
  auto cat_rows = db.query(SQL_CATEGORIES);
  auto prod_rows = db.query(SQL_TILL_PRODUCTS);
  auto variant_rows = db.query(SQL_TILL_VARIANTS);
  auto customer_rows = db.query(SQL_TILL_CUSTOMERS);
  auto terminal_rows = db.query(SQL_TILL_TERMINALS);
  json cats = store::rows_to_json(cat_rows);
  json prods = store::rows_to_json(prod_rows);
  json variants = store::rows_to_json(variant_rows);
  json customers = store::rows_to_json(customer_rows);
  json terminals = store::rows_to_json(terminal_rows);
  bool auto_print = db.scalar(SQL_TILL_SETTINGS).as_int() != 0;

  // The document types this user may issue at the till, in table order.
  json doc_types = json::array();
  for (const auto& type : store::DOC_TYPES) {
    // A type with an empty perm is left out for every user.
    if (type.perm.empty()) continue;
    // A type the user lacks the permission for is still listed, with allowed false, so a reader of
    // the list has to test that member.
    doc_types.push_back({{"key", type.key},
                         {"name", type.name},
                         {"formal", type.formal},
                         {"perm", type.perm},
                         {"allowed", actor.can(type.perm)}});
  }
  json type_defaults = customers::customer_type_defaults(db);
  json till = {{"auto_print_talao", auto_print},
               {"type_defaults", type_defaults},
               {"doc_types", doc_types},
               {"can_discount", actor.can("discount")}};

  json values = {{"page_title", "POS 收银"},
                 {"till_mode", true},
                 {"auto_print_talao", auto_print},
                 {"type_defaults", type_defaults},
                 {"doc_types", doc_types},
                 {"prods_json", store::rows_to_script_json(prod_rows)},
                 {"variants_json", store::rows_to_script_json(variant_rows)},
                 {"customers_json", store::rows_to_script_json(customer_rows)},
                 {"terminals_json", store::rows_to_script_json(terminal_rows)},
                 {"cats_json", store::rows_to_script_json(cat_rows)},
                 {"till_json", script_json(till)}};
  // The lists are moved in to avoid copying up to 500 products again; the local variables must not
  // be read afterwards.
  values["cats"] = std::move(cats);
  values["prods"] = std::move(prods);
  values["variants"] = std::move(variants);
  values["customers"] = std::move(customers);
  values["terminals"] = std::move(terminals);
  return values;
}

}  // namespace lojix::sales
