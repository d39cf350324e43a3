#include "web/pos/catalog.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "store/schema.h"
#include "web/pos/checkout.h"
#include "web/pos/customers.h"

namespace lojix::web::pos {

namespace {

constexpr std::string_view SQL_CATEGORIES = "SELECT * FROM categories ORDER BY name";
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
constexpr int SEARCH_LIMIT = 20;

unsigned char fold_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// contains_text(haystack, needle): 1 when the needle occurs in the haystack, comparing ASCII
// letters without regard to case and every other byte exactly (what LIKE '%needle%' does for a
// needle without % and _). Null haystacks contain nothing.
void contains_text(sqlite3_context* context, int, sqlite3_value** argv) {
  const unsigned char* haystack = sqlite3_value_text(argv[0]);
  const unsigned char* needle = sqlite3_value_text(argv[1]);
  if (!haystack || !needle) {
    sqlite3_result_int(context, 0);
    return;
  }
  int h = sqlite3_value_bytes(argv[0]);
  int n = sqlite3_value_bytes(argv[1]);
  for (int start = 0; start + n <= h; ++start) {
    int i = 0;
    while (i < n && fold_ascii(haystack[start + i]) == fold_ascii(needle[i])) ++i;
    if (i == n) {
      sqlite3_result_int(context, 1);
      return;
    }
  }
  sqlite3_result_int(context, 0);
}

void register_contains_text(store::Db& db) {
  sqlite3_create_function_v2(db.handle(), "contains_text", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             contains_text, nullptr, nullptr, nullptr);
}

void append_script_string(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Rows as a JSON array of objects, written straight from the stored values (the till page embeds
// thousands of rows; going through JSON objects first costs several milliseconds). Same text
// rules as script_json: safe inside a <script> element.
std::string rows_script_json(const std::vector<store::Row>& rows) {
  std::string out;
  out.reserve(rows.size() * 160 + 2);
  out += '[';
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) out += ',';
    out += '{';
    const store::Row& row = rows[r];
    const auto& columns = row.columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      append_script_string(out, columns[i]);
      out += ':';
      const store::Value& value = row.at(i);
      switch (value.type()) {
        case store::Value::Type::null: out += "null"; break;
        case store::Value::Type::integer: out += std::to_string(value.as_int()); break;
        case store::Value::Type::real: {
          double real = value.as_double();
          if (!std::isfinite(real)) {
            out += "null";
            break;
          }
          char buffer[32];
          auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, real);
          std::string_view digits(buffer, static_cast<size_t>(end - buffer));
          out += digits;
          // Keep reals recognisable as reals, as the JSON writer does ("5.0", not "5").
          if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
          break;
        }
        case store::Value::Type::text: append_script_string(out, value.as_text()); break;
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

json pos_page_values(store::Db& db, const Actor& actor) {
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
  for (const auto& entry : DOC_PERMISSIONS) {
    const store::DocType* type = store::find_doc_type(entry.doc_type);
    doc_types.push_back({{"key", entry.doc_type},
                         {"name", type ? type->name : entry.doc_type},
                         {"allowed", actor.can(entry.perm)}});
  }
  json type_defaults = customer_type_defaults(db);
  json till = {{"auto_print_talao", auto_print},
               {"type_defaults", type_defaults},
               {"doc_types", doc_types},
               {"can_discount", actor.can("discount")}};

  json values = {{"page_title", "POS 收银"},
                 {"till_mode", true},
                 {"auto_print_talao", auto_print},
                 {"type_defaults", type_defaults},
                 {"doc_types", doc_types},
                 {"prods_json", rows_script_json(prod_rows)},
                 {"variants_json", rows_script_json(variant_rows)},
                 {"customers_json", rows_script_json(customer_rows)},
                 {"terminals_json", rows_script_json(terminal_rows)},
                 {"cats_json", rows_script_json(cat_rows)},
                 {"till_json", script_json(till)}};
  values["cats"] = std::move(cats);
  values["prods"] = std::move(prods);
  values["variants"] = std::move(variants);
  values["customers"] = std::move(customers);
  values["terminals"] = std::move(terminals);
  return values;
}

json search_products(store::Db& db, std::string_view q_given) {
  std::string q = trim(q_given);
  if (q.empty()) return store::rows_to_json(db.query(SQL_SEARCH_FIRST));
  // A scanned barcode answers from the index without scanning the whole catalogue.
  json found = store::rows_to_json(db.query(SQL_SEARCH_BARCODE, {q}));
  if (!found.empty()) return found;
  if (q.find_first_of("%_") == std::string::npos) {
    store::Params params = {q, static_cast<int64_t>(SEARCH_LIMIT)};
    try {
      return store::rows_to_json(db.query(SQL_SEARCH_TEXT, params));
    } catch (const store::DbError& error) {
      // Registered once per connection, when its first search finds the function missing
      // (registering again would expire every statement the connection has prepared).
      if (std::string_view(error.what()).find("no such function") == std::string_view::npos) throw;
      register_contains_text(db);
      return store::rows_to_json(db.query(SQL_SEARCH_TEXT, params));
    }
  }
  std::string like = "%" + q + "%";
  return store::rows_to_json(db.query(SQL_SEARCH_LIKE, {like, like, static_cast<int64_t>(SEARCH_LIMIT)}));
}

}  // namespace lojix::web::pos
