/*
 * Serves the product and stock pages and the edits made from them. The page functions trim the
 * search text, choose one of three queries through search_query, fetch one row beyond the limit to
 * detect a next page, and read under a snapshot. The edit functions each open their own
 * transaction and commit at the end, so they are not meant to be called inside another one.
 * Opening stock is written directly, while later manual changes go through change_stock so that
 * they leave a movement.
 */
#include "stock/products.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json_input.h"
#include "common/text.h"
#include "stock/ledger.h"

namespace lojix::stock {

using json = nlohmann::json;

namespace {

constexpr std::string_view SQL_CATEGORIES = "SELECT * FROM categories ORDER BY name";
// The left join keeps products without a category, with cat as null; SQLite sorts nulls first, so
// they lead the list.
constexpr std::string_view SQL_PRODUCTS_ALL =
    "SELECT p.*, c.name cat FROM products p LEFT JOIN categories c ON c.id = p.category_id "
    "WHERE p.active = 1 ORDER BY c.name, p.name LIMIT ? OFFSET ?";
// A search text without LIKE wildcards goes through contains_text(), which folds ASCII letters
// exactly as LIKE does; a text with "%" or "_" keeps LIKE, where they act as wildcards.
constexpr std::string_view SQL_PRODUCTS_TEXT =
    "SELECT p.*, c.name cat FROM products p LEFT JOIN categories c ON c.id = p.category_id "
    "WHERE p.active = 1 AND (contains_text(p.name, ?1) OR contains_text(p.barcode, ?1)) "
    "ORDER BY p.name LIMIT ?2 OFFSET ?3";
constexpr std::string_view SQL_PRODUCTS_LIKE =
    "SELECT p.*, c.name cat FROM products p LEFT JOIN categories c ON c.id = p.category_id "
    "WHERE p.active = 1 AND (p.name LIKE ?1 OR p.barcode LIKE ?1) ORDER BY p.name LIMIT ?2 OFFSET ?3";

// Stock of the product itself lives under variant_id 0. Products with variants are left out
// because their quantities appear in the variant list, and a product with no stock row counts as
// 0.
constexpr std::string_view SQL_STOCK_ROWS_ALL =
    "SELECT p.id, p.name, p.barcode, p.unit, p.cost, p.min_stock, COALESCE(s.qty, 0) qty "
    "FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND p.has_variants = 0 ORDER BY p.name LIMIT ? OFFSET ?";
constexpr std::string_view SQL_STOCK_ROWS_TEXT =
    "SELECT p.id, p.name, p.barcode, p.unit, p.cost, p.min_stock, COALESCE(s.qty, 0) qty "
    "FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND p.has_variants = 0 AND (contains_text(p.name, ?1) OR contains_text(p.barcode, ?1)) "
    "ORDER BY p.name LIMIT ?2 OFFSET ?3";
constexpr std::string_view SQL_STOCK_ROWS_LIKE =
    "SELECT p.id, p.name, p.barcode, p.unit, p.cost, p.min_stock, COALESCE(s.qty, 0) qty "
    "FROM products p LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND p.has_variants = 0 AND (p.name LIKE ?1 OR p.barcode LIKE ?1) "
    "ORDER BY p.name LIMIT ?2 OFFSET ?3";
// Joins stock on both product and variant id, since a stock row is identified by the pair.
constexpr std::string_view SQL_VARIANTS_ALL =
    "SELECT v.id, v.product_id, p.name prod, v.options_json, COALESCE(s.qty, 0) qty, v.barcode "
    "FROM product_variants v LEFT JOIN products p ON p.id = v.product_id "
    "LEFT JOIN stock s ON s.product_id = v.product_id AND s.variant_id = v.id ORDER BY p.name LIMIT ? OFFSET ?";
constexpr std::string_view SQL_VARIANTS_TEXT =
    "SELECT v.id, v.product_id, p.name prod, v.options_json, COALESCE(s.qty, 0) qty, v.barcode "
    "FROM product_variants v LEFT JOIN products p ON p.id = v.product_id "
    "LEFT JOIN stock s ON s.product_id = v.product_id AND s.variant_id = v.id "
    "WHERE contains_text(p.name, ?1) OR contains_text(v.barcode, ?1) ORDER BY p.name LIMIT ?2 OFFSET ?3";
constexpr std::string_view SQL_VARIANTS_LIKE =
    "SELECT v.id, v.product_id, p.name prod, v.options_json, COALESCE(s.qty, 0) qty, v.barcode "
    "FROM product_variants v LEFT JOIN products p ON p.id = v.product_id "
    "LEFT JOIN stock s ON s.product_id = v.product_id AND s.variant_id = v.id "
    "WHERE p.name LIKE ?1 OR v.barcode LIKE ?1 ORDER BY p.name LIMIT ?2 OFFSET ?3";
// Uses the same product conditions as the stock list, but neither search nor page, so the total
// covers all those products whatever the page shows.
constexpr std::string_view SQL_STOCK_VALUE =
    "SELECT COALESCE(SUM(s.qty * p.cost), 0) FROM stock s JOIN products p ON p.id = s.product_id "
    "WHERE s.variant_id = 0 AND p.active = 1 AND p.has_variants = 0";

constexpr std::string_view SQL_CATEGORY_BY_NAME = "SELECT id FROM categories WHERE name = ? LIMIT 1";
constexpr std::string_view SQL_CATEGORY_INSERT = "INSERT INTO categories (name, kind) VALUES (?, ?)";
// Leaves kind out so that the column takes its table default instead of an empty text.
constexpr std::string_view SQL_CATEGORY_INSERT_NAME = "INSERT INTO categories (name) VALUES (?)";
// has_variants and active are not listed, so a new product gets the table defaults for them.
constexpr std::string_view SQL_PRODUCT_INSERT =
    "INSERT INTO products (barcode, name, category_id, unit, unit2, unit2_ratio, weight_item, price, "
    "wholesale_price, cost, vat_rate, min_stock, expiry_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The first row of a pair is written without a movement: it is where the ledger starts.
constexpr std::string_view SQL_FIRST_STOCK_ROW = "INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, ?)";

constexpr std::string_view SQL_PRODUCT_BY_ID = "SELECT * FROM products WHERE id = ?";
constexpr std::string_view SQL_VARIANT_BY_ID = "SELECT * FROM product_variants WHERE id = ?";
constexpr std::string_view SQL_PRODUCT_VARIANTS =
    "SELECT v.*, COALESCE(s.qty, 0) qty FROM product_variants v "
    "LEFT JOIN stock s ON s.product_id = v.product_id AND s.variant_id = v.id WHERE v.product_id = ? ORDER BY v.id";
// Who else carries a barcode: active products and active variants of active products.
constexpr std::string_view SQL_BARCODE_OWNER_PRODUCT =
    "SELECT name FROM products WHERE barcode = ?1 AND active = 1 AND id <> ?2 LIMIT 1";
// The id in ?2 is the variant being saved, which must not count as a clash with itself.
constexpr std::string_view SQL_BARCODE_OWNER_VARIANT =
    "SELECT p.name FROM product_variants v JOIN products p ON p.id = v.product_id "
    "WHERE v.barcode = ?1 AND v.active = 1 AND p.active = 1 AND v.id <> ?2 LIMIT 1";
// Writes every editable column, so update_product first fills in the stored value for each one the
// request omits. The quantity is not among them; it belongs to the ledger.
constexpr std::string_view SQL_PRODUCT_UPDATE =
    "UPDATE products SET barcode = ?, name = ?, category_id = ?, unit = ?, unit2 = ?, unit2_ratio = ?, "
    "weight_item = ?, price = ?, wholesale_price = ?, cost = ?, vat_rate = ?, min_stock = ?, expiry_date = ?, "
    "active = ? WHERE id = ?";
constexpr std::string_view SQL_VARIANT_UPDATE =
    "UPDATE product_variants SET options_json = ?, barcode = ?, price = ?, active = ? WHERE id = ?";

// Runs the query matching the search rule: all rows, contains_text, or LIKE with the user's wildcards.
std::vector<store::Row> search_query(store::Db& db, const std::string& q, std::string_view all, std::string_view text,
                                     std::string_view like, int64_t limit, int64_t offset) {
  // The three statements bind differently: this one takes only limit and offset, while the other
  // two take the search text first.
  if (q.empty()) return db.query(all, {limit, offset});
  if (q.find_first_of("%_") == std::string::npos) return db.query(text, {q, limit, offset});
  // The added "%" on both sides makes the pattern match anywhere in the text: "a_b" becomes
  // "%a_b%", where the underscore stands for any one character.
  return db.query(like, {"%" + q + "%", limit, offset});
}

// Paging members for a list shown `limit` rows at a time; one extra row was asked for to know
// whether a next page exists.
void add_paging(json& values, int64_t page, size_t fetched, int64_t limit) {
  values["page"] = page;
  values["has_prev"] = page > 1;
  // On page 1 this is 0, so has_prev has to be checked before it is used.
  values["prev_page"] = page - 1;
  // With a limit of 50, 51 fetched rows mean another page; exactly 50 mean this is the last. The
  // count must be taken before the extra row is cut off.
  values["has_next"] = static_cast<int64_t>(fetched) > limit;
  values["next_page"] = page + 1;
}

// Returns the name of the first active product, or else active variant, that has the barcode. The
// two ids exclude the record being saved; the caller passes 0 for the kind it is not saving. An
// empty barcode has no owner, so any number of products can go without one.
std::optional<std::string> barcode_owner(store::Db& db, const std::string& barcode, int64_t product_id,
                                         int64_t variant_id) {
  if (barcode.empty()) return std::nullopt;
  if (auto row = db.query_one(SQL_BARCODE_OWNER_PRODUCT, {barcode, product_id})) return row->text("name");
  if (auto row = db.query_one(SQL_BARCODE_OWNER_VARIANT, {barcode, variant_id})) return row->text("name");
  return std::nullopt;
}

const char* const BARCODE_TAKEN = "条码已被其他商品使用: ";

}  // namespace

// Finds the category by its exact name or creates it, so the name should arrive trimmed. Because
// it may insert, callers run it inside their write transaction, and a rollback there also takes
// back the new category.
int64_t category_for_name(store::Db& db, const std::string& name, std::string_view kind) {
  if (auto row = db.query_one(SQL_CATEGORY_BY_NAME, {name})) return row->integer("id");
  if (kind.empty())
    db.execute(SQL_CATEGORY_INSERT_NAME, {name});
  else
    db.execute(SQL_CATEGORY_INSERT, {name, kind});
  return db.last_insert_id();
}

json products_page_values(store::Db& db, std::string_view q_given, int64_t page) {
  std::string q = trim(q_given);
  // A page below 1 would give a negative offset.
  page = std::max<int64_t>(page, 1);
  int64_t limit = q.empty() ? PRODUCTS_LIMIT : PRODUCTS_SEARCH_LIMIT;
  // Keeps the product rows and the category list on the same state of the database, even if
  // another connection writes in between.
  store::ReadSnapshot snapshot(db);
  // On page 3 with a limit of 50 this asks for 51 rows from offset 100. The offset uses the plain
  // limit, so the extra row is shown again as the first of the next page.
  auto rows = search_query(db, q, SQL_PRODUCTS_ALL, SQL_PRODUCTS_TEXT, SQL_PRODUCTS_LIKE, limit + 1, (page - 1) * limit);
  size_t fetched = rows.size();
  if (static_cast<int64_t>(rows.size()) > limit) rows.erase(rows.begin() + limit, rows.end());
  json values = {{"rows", store::rows_to_json(rows)}, {"cats", store::rows_to_json(db.query(SQL_CATEGORIES))}, {"q", q}};
  values["has_rows"] = !rows.empty();
  add_paging(values, page, fetched, limit);
  return values;
}

// One page number drives two lists, products and variants, each with its own limit. A list that
// runs out earlier is simply empty on later pages, while has_next stays true as long as either one
// has more.
json stock_page_values(store::Db& db, std::string_view q_given, int64_t page) {
  std::string q = trim(q_given);
  page = std::max<int64_t>(page, 1);
  store::ReadSnapshot snapshot(db);
  auto rows = search_query(db, q, SQL_STOCK_ROWS_ALL, SQL_STOCK_ROWS_TEXT, SQL_STOCK_ROWS_LIKE, STOCK_LIMIT + 1,
                           (page - 1) * STOCK_LIMIT);
  auto variants = search_query(db, q, SQL_VARIANTS_ALL, SQL_VARIANTS_TEXT, SQL_VARIANTS_LIKE, VARIANTS_LIMIT + 1,
                               (page - 1) * VARIANTS_LIMIT);
  // Scales the product count to the variant limit so that add_paging can take one figure. The
  // division rounds down: with limits of 200 and 100, 201 products give 100, which would hide the
  // next page. For that reason the next line decides it from the unscaled counts.
  size_t fetched = std::max(rows.size() * VARIANTS_LIMIT / STOCK_LIMIT, variants.size());
  // Has to be computed before the two erase calls below, which remove the extra rows it looks for.
  bool more = static_cast<int64_t>(rows.size()) > STOCK_LIMIT || static_cast<int64_t>(variants.size()) > VARIANTS_LIMIT;
  if (static_cast<int64_t>(rows.size()) > STOCK_LIMIT) rows.erase(rows.begin() + STOCK_LIMIT, rows.end());
  if (static_cast<int64_t>(variants.size()) > VARIANTS_LIMIT) variants.erase(variants.begin() + VARIANTS_LIMIT, variants.end());
  json list = json::array();
  for (const auto& row : rows) {
    json item = row.to_json();
    double qty = row.real("qty");
    item["stock_value"] = qty * row.real("cost");
    // Reaching the minimum already counts as low, so a product with quantity 0 and minimum 0 is
    // marked too.
    item["low"] = qty <= row.real("min_stock");
    list.push_back(std::move(item));
  }
  json values = {{"rows", std::move(list)}, {"variants", store::rows_to_json(variants)}, {"q", q}};
  values["has_rows"] = !rows.empty();
  values["has_variants"] = !variants.empty();
  values["total_value"] = db.scalar(SQL_STOCK_VALUE).as_double();
  add_paging(values, page, fetched, VARIANTS_LIMIT);
  // Replaces the value add_paging derived from the scaled count, so it has to come after that
  // call.
  values["has_next"] = more;
  return values;
}

// Stores the product, its opening stock and, if named, a new category in one transaction, so none
// of them is left behind without the others. The opening quantity has no movement row because the
// ledger counts from it.
int64_t add_product(store::Db& db, const ProductForm& form, const Actor&) {
  store::Tx tx(db);
  // An id of 0 means no category and is stored as null.
  store::Value category = form.category_id ? store::Value(form.category_id) : store::Value(nullptr);
  std::string category_new = trim(form.category_new);
  // A typed category name wins over a selected id.
  if (!category_new.empty()) category = category_for_name(db, category_new);
  db.execute(SQL_PRODUCT_INSERT, {trim(form.barcode), trim(form.name), category, form.unit, form.unit2,
                                  form.unit2_ratio, form.weight_item, form.price, form.wholesale_price, form.cost,
                                  form.vat_rate, form.min_stock, trim(form.expiry_date)});
  // Read before the stock insert below, which would otherwise change what the last inserted id
  // refers to.
  int64_t id = db.last_insert_id();
  db.execute(SQL_FIRST_STOCK_ROW, {id, form.initial_stock});
  tx.commit();
  return id;
}

void adjust_stock(store::Db& db, int64_t product_id, double delta, std::string_view note_given, const Actor& actor) {
  std::string note = trim(note_given);
  if (note.empty()) note = "ajuste manual";
  store::Tx tx(db);
  // Variant 0 addresses the product itself, and the ref_id of 0 says that no document caused the
  // change. The delta is added to the quantity, so -2 takes two units out.
  change_stock(db, {product_id, 0, delta, Movement::adjust, 0, actor.user_id, note});
  tx.commit();
}

// A partial update: fields missing from the body keep their stored value. Both refusals after the
// lookup come before category_for_name, the first write, so a refused request creates no category.
Outcome update_product(store::Db& db, int64_t product_id, const json& body, const Actor&) {
  // Every value is read before the transaction: a number that does not parse stores nothing.
  auto text_of = [&](const char* key, const std::string& current) {
    // A null keeps the current text, whereas an empty string replaces it; for the name that leads
    // to the refusal below.
    return body.contains(key) && !body[key].is_null() ? trim(json_text(body, key)) : current;
  };
  auto number_of = [&](const char* key, double current) {
    // Unlike the texts, a number is taken from the body as soon as its key is present, so a null
    // does not keep the stored value.
    return body.contains(key) ? json_number(body, key, 0) : current;
  };
  store::Tx tx(db);
  auto product = db.query_one(SQL_PRODUCT_BY_ID, {product_id});
  if (!product) return refusal("商品不存在", 404);
  std::string name = text_of("name", product->text("name"));
  std::string barcode = text_of("barcode", product->text("barcode"));
  // Starts from the stored category, which a category_id in the body replaces and a category_new
  // replaces in turn.
  store::Value category = product->is_null("category_id") ? store::Value(nullptr) : (*product)["category_id"];
  if (body.contains("category_id")) {
    int64_t id = json_id(body, "category_id");
    category = id ? store::Value(id) : store::Value(nullptr);
  }
  // The units are stored as sent, without the trim that name and barcode get.
  std::string unit = body.contains("unit") && !body["unit"].is_null() ? json_text(body, "unit") : product->text("unit");
  std::string unit2 = body.contains("unit2") && !body["unit2"].is_null() ? json_text(body, "unit2") : product->text("unit2");
  double unit2_ratio = number_of("unit2_ratio", product->real("unit2_ratio"));
  // Any non-zero id counts as yes and is stored as 1, so the column holds just 0 or 1 after an
  // edit that sends the flag.
  int64_t weight_item = body.contains("weight_item") ? (json_id(body, "weight_item") ? 1 : 0) : product->integer("weight_item");
  double price = number_of("price", product->real("price"));
  double wholesale = number_of("wholesale_price", product->real("wholesale_price"));
  double cost = number_of("cost", product->real("cost"));
  double vat_rate = body.contains("vat_rate") ? json_number(body, "vat_rate", 15) : product->real("vat_rate");
  double min_stock = number_of("min_stock", product->real("min_stock"));
  std::string expiry = text_of("expiry_date", product->text("expiry_date"));
  int64_t active = body.contains("active") ? (json_id(body, "active") ? 1 : 0) : product->integer("active");
  std::string category_new = body.contains("category_new") ? trim(json_text(body, "category_new")) : "";

  if (name.empty()) return refusal("商品名称必填");
  // An inactive product may share its barcode with others. Switching it back on runs the check
  // even when the body sends no barcode, because the stored one was filled in above.
  if (active) {
    // Passing 0 as the variant id excludes no variant, so the product's own active variants count
    // as other owners too.
    if (auto owner = barcode_owner(db, barcode, product_id, 0)) return refusal(BARCODE_TAKEN + *owner);
  }
  if (!category_new.empty()) category = category_for_name(db, category_new);
  db.execute(SQL_PRODUCT_UPDATE, {barcode, name, category, unit, unit2, unit2_ratio, weight_item, price, wholesale,
                                  cost, vat_rate, min_stock, expiry, active, product_id});
  tx.commit();
  return success({{"product_id", product_id}});
}

// Works like update_product for one variant: omitted fields keep their stored value, and the
// refusals come before the only write.
Outcome update_variant(store::Db& db, int64_t variant_id, const json& body, const Actor&) {
  store::Tx tx(db);
  auto variant = db.query_one(SQL_VARIANT_BY_ID, {variant_id});
  if (!variant) return refusal("规格不存在", 404);
  std::string options = variant->text("options_json");
  // An "options" object takes precedence over the "options_json" text and needs no format check,
  // since dump() writes valid JSON from it.
  if (body.contains("options") && body["options"].is_object()) {
    options = body["options"].dump();
  } else if (body.contains("options_json") && !body["options_json"].is_null()) {
    options = trim(json_text(body, "options_json"));
    // With exceptions turned off, broken JSON yields a discarded value that is not an object. So
    // {"cor":"azul"} passes, [1] and plain words are refused, and an empty text is accepted as no
    // options.
    json parsed = json::parse(options, nullptr, false);
    if (!options.empty() && !parsed.is_object()) return refusal("规格选项格式不正确");
  }
  std::string barcode = body.contains("barcode") && !body["barcode"].is_null() ? trim(json_text(body, "barcode"))
                                                                               : variant->text("barcode");
  double price = body.contains("price") ? json_number(body, "price", 0) : variant->real("price");
  int64_t active = body.contains("active") ? (json_id(body, "active") ? 1 : 0) : variant->integer("active");
  if (active) {
    // The 0 excludes no product, so the barcode of the variant's own parent is also treated as
    // taken while that parent is active.
    if (auto owner = barcode_owner(db, barcode, 0, variant_id)) return refusal(BARCODE_TAKEN + *owner);
  }
  db.execute(SQL_VARIANT_UPDATE, {options, barcode, price, active, variant_id});
  tx.commit();
  return success({{"variant_id", variant_id}});
}

// Returns nullopt for an unknown id. The snapshot makes the product, its quantity and its variants
// come from one state, although they take three queries.
std::optional<json> product_detail(store::Db& db, int64_t product_id) {
  store::ReadSnapshot snapshot(db);
  auto product = db.query_one(SQL_PRODUCT_BY_ID, {product_id});
  if (!product) return std::nullopt;
  json detail = product->to_json();
  // This is the quantity held under variant 0 only; each entry in "variants" carries its own, and
  // the two are not added up.
  detail["qty"] = stock_quantity(db, product_id, 0);
  detail["variants"] = store::rows_to_json(db.query(SQL_PRODUCT_VARIANTS, {product_id}));
  return detail;
}

}  // namespace lojix::stock
