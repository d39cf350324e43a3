/*
 * Books goods received, written off and counted as numbered documents and moves the stock
 * accordingly. Each booking method reads its request lines inside a transaction, takes a number,
 * inserts the document and then its items, and hands every quantity change to change_stock
 * together with the document's id. The document has to come before its items and movements because
 * they carry that id. The commit is the last step, so a refusal or an exception on the way returns
 * without reaching it. The page and sheet methods only read, and the sheets are built from rows
 * loaded beforehand.
 */
#include "stock/documents.h"

#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_input.h"
#include "common/money.h"
#include "common/text.h"
#include "common/time.h"
#include "documents/stock_sheets.h"
#include "stock/ledger.h"
#include "store/schema.h"

namespace lojix::stock {

using json = nlohmann::json;

namespace {

constexpr std::string_view SQL_PRODUCT = "SELECT id, name, cost FROM products WHERE id = ?";

constexpr std::string_view SQL_PURCHASES_RECENT =
    "SELECT p.*, s.name supplier FROM purchases p LEFT JOIN suppliers s ON s.id = p.supplier_id "
    "ORDER BY p.id DESC LIMIT 50";
constexpr std::string_view SQL_SUPPLIERS = "SELECT * FROM suppliers ORDER BY name";
// The status is fixed: a purchase is received when it is entered, and its stock moves in the same
// transaction.
constexpr std::string_view SQL_PURCHASE_INSERT =
    "INSERT INTO purchases (supplier_id, doc_no, total, status, user_id) VALUES (?, ?, ?, 'received', ?)";
// The variant is fixed at 0, matching the stock row that create_purchase raises.
constexpr std::string_view SQL_PURCHASE_ITEM_INSERT =
    "INSERT INTO purchase_items (purchase_id, product_id, variant_id, qty, cost, wholesale_price, sale_price) "
    "VALUES (?, ?, 0, ?, ?, ?, ?)";
constexpr std::string_view SQL_PRODUCT_COST = "SELECT cost FROM products WHERE id = ?";
constexpr std::string_view SQL_SET_COST = "UPDATE products SET cost = ? WHERE id = ?";
constexpr std::string_view SQL_SET_WHOLESALE = "UPDATE products SET wholesale_price = ? WHERE id = ?";
constexpr std::string_view SQL_SET_PRICE = "UPDATE products SET price = ? WHERE id = ?";
constexpr std::string_view SQL_SUPPLIER_INSERT = "INSERT INTO suppliers (name, nif, phone) VALUES (?, ?, ?)";
constexpr std::string_view SQL_PURCHASE = "SELECT * FROM purchases WHERE id = ?";
// A line whose product row is missing still appears, with an empty name.
constexpr std::string_view SQL_PURCHASE_LINES =
    "SELECT i.qty, i.cost, i.wholesale_price, i.sale_price, i.product_id, COALESCE(p.name, '') name "
    "FROM purchase_items i LEFT JOIN products p ON p.id = i.product_id WHERE i.purchase_id = ? ORDER BY i.id";
constexpr std::string_view SQL_SUPPLIER_NAME = "SELECT name FROM suppliers WHERE id = ?";

constexpr std::string_view SQL_WASTAGE_RECENT = "SELECT * FROM wastage ORDER BY id DESC LIMIT 50";
constexpr std::string_view SQL_WASTAGE_INSERT =
    "INSERT INTO wastage (doc_no, reason, total_cost, user_id, note) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view SQL_WASTAGE_ITEM_INSERT =
    "INSERT INTO wastage_items (wastage_id, product_id, variant_id, qty, cost) VALUES (?, ?, 0, ?, ?)";
constexpr std::string_view SQL_WASTAGE = "SELECT * FROM wastage WHERE id = ?";
constexpr std::string_view SQL_WASTAGE_LINES =
    "SELECT i.qty, i.cost, COALESCE(p.name, '') name FROM wastage_items i "
    "LEFT JOIN products p ON p.id = i.product_id WHERE i.wastage_id = ? ORDER BY i.id";

// The inner join and qty > 0 leave out products without a stock row and those at zero or below.
// Products with variants are left to the next query.
constexpr std::string_view SQL_COUNT_PRODUCTS =
    "SELECT p.id, 0 variant_id, p.name, p.barcode, p.unit, s.qty, p.cost FROM products p "
    "JOIN stock s ON s.product_id = p.id AND s.variant_id = 0 "
    "WHERE p.active = 1 AND p.has_variants = 0 AND s.qty > 0 ORDER BY p.name";
// Returns the same columns as SQL_COUNT_PRODUCTS, because _inventory_items puts both results into
// one list. The options follow the product's name after a dot, and barcode and cost are the
// variant's own.
constexpr std::string_view SQL_COUNT_VARIANTS =
    "SELECT p.id, v.id variant_id, p.name || ' · ' || COALESCE(v.options_json, '') name, v.barcode, p.unit, s.qty, "
    "v.cost FROM product_variants v JOIN products p ON p.id = v.product_id "
    "JOIN stock s ON s.product_id = v.product_id AND s.variant_id = v.id "
    "WHERE p.active = 1 AND s.qty > 0 ORDER BY p.name";
constexpr std::string_view SQL_COUNT_HISTORY = "SELECT * FROM inventory_counts ORDER BY id DESC LIMIT 10";
// Matching on the product as well turns away a variant id that belongs to another product.
constexpr std::string_view SQL_VARIANT_OF = "SELECT cost FROM product_variants WHERE id = ? AND product_id = ?";
constexpr std::string_view SQL_COUNT_INSERT =
    "INSERT INTO inventory_counts (doc_no, inv_date, total_diff_qty, total_diff_value, user_id) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view SQL_COUNT_ITEM_INSERT =
    "INSERT INTO inventory_count_items (count_id, product_id, variant_id, sys_qty, real_qty, diff) "
    "VALUES (?, ?, ?, ?, ?, ?)";


// A line's product id: absent, null or not a whole number ends the request (HTTP 500).
int64_t required_id(const json& line, const char* key) {
  if (!line.is_object() || !line.contains(key) || line[key].is_null()) throw BadValue(std::string("missing ") + key);
  return json_id(line, key);
}

// The result refers into body or to the static empty array, so body has to outlive it. Items that
// are absent or not an array read as an empty list, which the callers refuse.
const json& items_of(const json& body) {
  static const json none = json::array();
  if (body.contains("items") && body["items"].is_array()) return body["items"];
  return none;
}

std::string product_missing(int64_t id) { return "商品不存在 #" + std::to_string(id); }

}  // namespace

// ---- purchases ------------------------------------------------------------------------------

json purchases_page_values(store::Db& db) {
  store::ReadSnapshot snapshot(db);
  auto rows = db.query(SQL_PURCHASES_RECENT);
  return {{"rows", store::rows_to_json(rows)},
          {"suppliers", store::rows_to_json(db.query(SQL_SUPPLIERS))},
          {"has_rows", !rows.empty()}};
}

// Works in two passes: the first checks and reads all lines, the second writes them. The second
// pass raises the stock line by line and updates the product's cost and prices as it goes, so two
// lines for one product build on each other.
Outcome create_purchase(store::Db& db, const json& body, const Actor& actor) {
  const json& items = items_of(body);
  if (items.empty()) return refusal("入库明细为空");
  int64_t supplier_id = json_id(body, "supplier_id");

  struct Line {
    int64_t product_id;
    double qty, cost, wholesale, sale;
  };
  std::vector<Line> lines;
  store::Tx tx(db);
  // Every line is checked, and every number read, before anything is written.
  double total = 0;
  for (const json& item : items) {
    int64_t product_id = required_id(item, "product_id");
    double qty = json_number(item, "qty", 0);
    // Written as a negation so that a NaN is refused too.
    if (!(qty > 0)) return refusal("数量必须大于 0");
    if (!db.query_one(SQL_PRODUCT, {product_id})) return refusal(product_missing(product_id));
    Line line{product_id, qty, json_number(item, "cost", 0), json_number(item, "wholesale_price", 0),
              json_number(item, "sale_price", 0)};
    // Added up unrounded and rounded once after the loop, so small line amounts do not each lose a
    // fraction.
    total += line.qty * line.cost;
    lines.push_back(line);
  }
  std::string doc_no = store::next_doc_no(db, "CP");
  double stored_total = round2(total);
  // A supplier id of 0 is stored as null, which purchase_sheet reads as "no supplier".
  db.execute(SQL_PURCHASE_INSERT, {supplier_id ? store::Value(supplier_id) : store::Value(nullptr), doc_no,
                                   stored_total, actor.user_id});
  int64_t purchase_id = db.last_insert_id();
  for (const Line& line : lines) {
    db.execute(SQL_PURCHASE_ITEM_INSERT, {purchase_id, line.product_id, line.qty, line.cost, line.wholesale, line.sale});
    // Has to be read before change_stock, since the average below needs the quantity held before
    // this line arrived.
    double before = stock_quantity(db, line.product_id, 0);
    double after = change_stock(db, {line.product_id, 0, line.qty, Movement::purchase, purchase_id, actor.user_id});
    // A line without a cost still adds its quantity but leaves the product's cost as it was.
    if (line.cost > 0) {
      // Weighted average against the cost the product has now (an earlier line may have moved it).
      double current = db.scalar(SQL_PRODUCT_COST, {line.product_id}).as_double();
      // With 10 on hand at 5.00 and 30 received at 7.00, the cost becomes (50 + 210) ÷ 40 = 6.50.
      // When the stock is still not above zero after the receipt, the line's own cost is taken,
      // which also avoids dividing by zero.
      double cost = after > 0 ? (before * current + line.qty * line.cost) / after : line.cost;
      db.execute(SQL_SET_COST, {round2(cost), line.product_id});
    }
    // A wholesale or sale price that is not above zero keeps the present one; if several lines
    // name the product, the last price given stays.
    if (line.wholesale > 0) db.execute(SQL_SET_WHOLESALE, {line.wholesale, line.product_id});
    if (line.sale > 0) db.execute(SQL_SET_PRICE, {line.sale, line.product_id});
  }
  tx.commit();
  return success({{"doc_no", doc_no}, {"total", stored_total}, {"purchase_id", purchase_id}});
}

// Only the name is required; the answer carries the new id together with the trimmed name.
Outcome create_supplier(store::Db& db, const json& body, const Actor&) {
  std::string name = trim(json_text(body, "name"));
  if (name.empty()) return refusal("供应商名称必填");
  std::string nif = trim(json_text(body, "nif"));
  std::string phone = trim(json_text(body, "phone"));
  store::Tx tx(db);
  db.execute(SQL_SUPPLIER_INSERT, {name, nif, phone});
  int64_t id = db.last_insert_id();
  tx.commit();
  return success({{"supplier", {{"id", id}, {"name", name}}}});
}

// An unknown purchase gives an empty array, not an error.
json purchase_lines(store::Db& db, int64_t purchase_id) {
  return store::rows_to_json(db.query(SQL_PURCHASE_LINES, {purchase_id}));
}

// Loads everything the sheet prints under one snapshot and ends it before the PDF is built, so
// rendering does not hold it open. The total is the one stored with the purchase, not a new sum of
// the lines.
std::optional<Sheet> purchase_sheet(store::Db& db, int64_t purchase_id) {
  store::ReadSnapshot snapshot(db);
  auto purchase = db.query_one(SQL_PURCHASE, {purchase_id});
  if (!purchase) return std::nullopt;
  std::vector<documents::SheetLine> lines;
  for (const auto& row : db.query(SQL_PURCHASE_LINES, {purchase_id}))
    lines.push_back({row.text("name"), row.real("qty"), row.real("cost")});
  std::string supplier;
  if (!purchase->is_null("supplier_id")) {
    // The supplier stays an empty text when the purchase has none or its row no longer exists.
    if (auto row = db.query_one(SQL_SUPPLIER_NAME, {purchase->integer("supplier_id")})) supplier = row->text("name");
  }
  ShopSettings settings = store::read_shop_settings(db);
  snapshot.end();
  documents::PurchaseSheetDoc doc{purchase->text("doc_no"), purchase->text("created_at"), purchase->real("total")};
  return Sheet{doc.doc_no + ".pdf", documents::build_purchase_pdf(doc, lines, supplier, settings)};
}

// ---- wastage --------------------------------------------------------------------------------

json wastage_page_values(store::Db& db) {
  auto rows = db.query(SQL_WASTAGE_RECENT);
  return {{"rows", store::rows_to_json(rows)}, {"has_rows", !rows.empty()}};
}

// Costs come from the product and not from the request. All lines are checked against the stock
// before the first one is written, so one line short of stock refuses the whole document.
Outcome create_wastage(store::Db& db, const json& body, const Actor& actor) {
  const json& items = items_of(body);
  if (items.empty()) return refusal("明细为空");
  std::string reason = json_text(body, "reason");
  if (reason.empty()) reason = "expirado";
  std::string note = trim(json_text(body, "note"));

  struct Line {
    int64_t product_id;
    double qty, cost;
  };
  std::vector<Line> lines;
  std::map<int64_t, double> taken;  // what earlier lines of this document take from a product
  store::Tx tx(db);
  double total = 0;
  for (const json& item : items) {
    int64_t product_id = required_id(item, "product_id");
    double qty = json_number(item, "qty", 0);
    if (!(qty > 0)) return refusal("数量必须大于 0");
    auto product = db.query_one(SQL_PRODUCT, {product_id});
    if (!product) return refusal(product_missing(product_id));
    // The stock does not move until the second loop, so the earlier lines of this request are
    // subtracted here. With 10 in stock and a first line of 6, a second line of 5 for the same
    // product finds 4 and is refused.
    double available = stock_quantity(db, product_id, 0) - taken[product_id];
    if (qty > available)
      return refusal("库存不足: " + product->text("name") + " (剩 " + shortest_decimal(available) + ")");
    taken[product_id] += qty;
    // The cost is copied into the line, so later purchases that move the product's cost do not
    // change this document's value.
    double cost = product->real("cost");
    total += qty * cost;
    lines.push_back({product_id, qty, cost});
  }
  std::string doc_no = store::next_doc_no(db, "CS");
  double stored_total = round2(total);
  db.execute(SQL_WASTAGE_INSERT, {doc_no, reason, stored_total, actor.user_id, note});
  int64_t wastage_id = db.last_insert_id();
  for (const Line& line : lines) {
    db.execute(SQL_WASTAGE_ITEM_INSERT, {wastage_id, line.product_id, line.qty, line.cost});
    // The item stores a positive quantity; the movement carries it as negative.
    change_stock(db, {line.product_id, 0, -line.qty, Movement::wastage, wastage_id, actor.user_id});
  }
  tx.commit();
  return success({{"doc_no", doc_no}, {"wastage_id", wastage_id}, {"total_cost", stored_total}});
}

// Like purchase_sheet, it reads under one snapshot, prints the stored total and gives nullopt for
// an unknown id.
std::optional<Sheet> wastage_sheet(store::Db& db, int64_t wastage_id) {
  store::ReadSnapshot snapshot(db);
  auto wastage = db.query_one(SQL_WASTAGE, {wastage_id});
  if (!wastage) return std::nullopt;
  std::vector<documents::SheetLine> lines;
  for (const auto& row : db.query(SQL_WASTAGE_LINES, {wastage_id}))
    lines.push_back({row.text("name"), row.real("qty"), row.real("cost")});
  ShopSettings settings = store::read_shop_settings(db);
  snapshot.end();
  documents::WastageSheetDoc doc{wastage->text("doc_no"), wastage->text("created_at"), wastage->text("reason"),
                                 wastage->text("note"), wastage->real("total_cost")};
  return Sheet{doc.doc_no + ".pdf", documents::build_wastage_pdf(doc, lines, settings)};
}

// ---- inventory count ------------------------------------------------------------------------

json _inventory_items(store::Db& db) {
  // Both queries share a snapshot so that products and variants show the same moment. Variants
  // follow after all the plain products; each part is sorted by name, the joined list is not.
  store::ReadSnapshot snapshot(db);
  json items = store::rows_to_json(db.query(SQL_COUNT_PRODUCTS));
  for (auto& row : store::rows_to_json(db.query(SQL_COUNT_VARIANTS))) items.push_back(std::move(row));
  return items;
}

json inventory_page_values(store::Db& db, std::string_view date_given) {
  std::string date = trim(date_given);
  if (date.empty()) date = today_local();
  json items = _inventory_items(db);
  // Read before items is moved into the result, after which it no longer holds the list.
  bool has_items = !items.empty();
  return {{"items", std::move(items)},
          {"inv_date", date},
          {"history", store::rows_to_json(db.query(SQL_COUNT_HISTORY))},
          {"has_items", has_items}};
}

// Compares each counted quantity with the recorded one, stores every compared line and sets the
// stock where they differ. The document is inserted after the comparison because it holds the
// totals of all differences.
Outcome confirm_inventory(store::Db& db, const json& body, const Actor& actor) {
  std::string date = trim(json_text(body, "date"));
  if (date.empty()) date = today_local();
  const json& items = items_of(body);
  if (items.empty()) return refusal("盘点明细为空");

  struct Line {
    int64_t product_id, variant_id;
    double recorded, counted, diff;
  };
  store::Tx tx(db);
  // Every counted quantity is read first: one negative refuses the whole count.
  std::vector<std::tuple<int64_t, int64_t, double>> requested;
  for (const json& item : items) {
    int64_t product_id = required_id(item, "product_id");
    int64_t variant_id = json_id(item, "variant_id");
    double counted = json_number(item, "real_qty", 0);
    if (counted < 0) return refusal("实盘数量不能为负数");
    requested.emplace_back(product_id, variant_id, counted);
  }
  std::string doc_no = store::next_doc_no(db, "IN");
  std::vector<Line> lines;
  // A pair named twice is compared the second time with what the first line set, so that its
  // movements still add up to its quantity.
  std::map<std::pair<int64_t, int64_t>, double> recorded_now;
  double total_qty = 0, total_value = 0;
  int64_t adjusted = 0;
  for (const auto& [product_id, variant_id, counted] : requested) {
    auto product = db.query_one(SQL_PRODUCT, {product_id});
    // An unknown product, or a variant that is not this product's, is left out of the document
    // without refusing the rest of the count.
    if (!product) continue;
    double cost = product->real("cost");
    // A variant id of 0 means the product itself; otherwise the variant's own cost values the
    // difference.
    if (variant_id) {
      auto variant = db.query_one(SQL_VARIANT_OF, {variant_id, product_id});
      if (!variant) continue;
      cost = variant->real("cost");
    }
    auto key = std::make_pair(product_id, variant_id);
    auto seen = recorded_now.find(key);
    // With 10 recorded, a first line counting 8 gives -2 and a second line for the same pair
    // counting 9 is compared with 8 and gives +1. The movements lead from 10 to 9, the last count.
    double recorded = seen != recorded_now.end() ? seen->second : stock_quantity(db, product_id, variant_id);
    double diff = round2(counted - recorded);
    // A count of 10.004 against 10 recorded is no difference, and the stock stays at 10.
    if (std::fabs(diff) < 0.005) diff = 0;
    // The map has to mirror what the stock will hold: the counted quantity when the line moves it,
    // the recorded one when the line is skipped below.
    if (diff != 0) recorded_now[key] = counted;
    else if (seen == recorded_now.end()) recorded_now[key] = recorded;
    // Differences are added without their sign, so a shortage of 2 and a surplus of 2 give 4 and
    // do not cancel out.
    total_qty += std::fabs(diff);
    total_value += std::fabs(diff) * cost;
    lines.push_back({product_id, variant_id, recorded, counted, diff});
  }
  db.execute(SQL_COUNT_INSERT, {doc_no, date, round2(total_qty), round2(total_value), actor.user_id});
  int64_t count_id = db.last_insert_id();
  for (const Line& line : lines) {
    db.execute(SQL_COUNT_ITEM_INSERT, {count_id, line.product_id, line.variant_id, line.recorded, line.counted, line.diff});
    // The item above is stored even without a difference, so the document shows the full count;
    // only the stock movement is skipped.
    if (line.diff == 0) continue;
    StockChange change{line.product_id, line.variant_id, line.diff, Movement::count, count_id, actor.user_id};
    // Passes the counted quantity itself, since the rounded difference may miss it: 10 recorded
    // and 8.337 counted give -1.66, which would lead to 8.34.
    change.set_to = line.counted;
    change_stock(db, change);
    // Counts lines, so a pair named twice with two differences adds 2.
    ++adjusted;
  }
  tx.commit();
  return success({{"doc_no", doc_no},
                  {"diff_qty", round2(total_qty)},
                  {"diff_value", round2(total_value)},
                  {"adjusted", adjusted},
                  {"count_id", count_id}});
}

// The date only labels the sheet and its file name; the quantities are those recorded now,
// whatever day is given. A text that is not a valid date is replaced by today.
Sheet inventory_sheet(store::Db& db, std::string_view date_given) {
  std::string date(date_given);
  if (!is_valid_date(date)) date = today_local();
  json items = _inventory_items(db);
  std::vector<documents::InventorySheetLine> lines;
  double total = 0;
  for (const json& item : items) {
    auto text = [&](const char* key) { return item[key].is_string() ? item[key].get<std::string>() : std::string(); };
    // A null column prints as empty text or 0, so an item without a cost adds nothing to the
    // total.
    auto number = [&](const char* key) { return item[key].is_number() ? item[key].get<double>() : 0.0; };
    documents::InventorySheetLine line{text("barcode"), text("name"), text("unit"), number("qty"), number("cost")};
    total += line.qty * line.cost;
    lines.push_back(std::move(line));
  }
  ShopSettings settings = store::read_shop_settings(db);
  return Sheet{"Inventario_" + date + ".pdf", documents::build_inventory_pdf(date, lines, settings, round2(total))};
}

}  // namespace lojix::stock
