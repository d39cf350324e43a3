#include "web/pos/checkout.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "common/money.h"
#include "store/schema.h"
#include "web/pos/customers.h"
#include "web/pos/write_lock.h"

namespace lojix::web::pos {

namespace {

constexpr std::string_view SQL_SETTINGS =
    "SELECT vip_discount_rate, wholesale_discount_rate, auto_upload FROM settings WHERE id = 1";
// Product, variant and stock of every line, in line order: the lines come as a VALUES list of
// (line number, product_id, variant_id) parameters, one statement text per line count so that each
// stays prepared on the connection. Longer carts than CART_LOOKUP_MAX_LINES are looked up in groups.
constexpr std::string_view SQL_CART_LOOKUP_HEAD = "WITH j(k, product_id, variant_id) AS (VALUES ";
constexpr std::string_view SQL_CART_LOOKUP_TAIL =
    ") SELECT p.id product_id, p.name, p.wholesale_price, p.cost, p.vat_rate, v.id variant_found, v.options_json, "
    "s.product_id stock_found, s.qty FROM j "
    "LEFT JOIN products p ON p.id = j.product_id "
    "LEFT JOIN product_variants v ON v.id = j.variant_id AND v.product_id = p.id "
    "LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = j.variant_id "
    "ORDER BY j.k";
constexpr size_t CART_LOOKUP_MAX_LINES = 50;
constexpr std::string_view SQL_OPEN_SHIFT =
    "SELECT id FROM shifts WHERE terminal_id = ? AND status = 'open' ORDER BY id DESC LIMIT 1";
constexpr std::string_view SQL_CUSTOMER_ID_BY_NIF = "SELECT id FROM customers WHERE nif = ? ORDER BY id LIMIT 1";
constexpr std::string_view SQL_CUSTOMER_REFRESH =
    "UPDATE customers SET name = ?, address = ?, phone = ?, email = ? WHERE id = ?";
constexpr std::string_view SQL_CUSTOMER_ADD =
    "INSERT INTO customers (name, nif, phone, email, address) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view SQL_SALE_INSERT =
    "INSERT INTO sales (receipt_no, terminal_id, customer_id, user_id, subtotal, discount, vat_amount, total, "
    "doc_type, payment_method, shift_id, customer_name, customer_nif, customer_address, customer_phone, "
    "customer_email, nif_verified, tax_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_ITEM_INSERT =
    "INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, cost, discount, vat_rate) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, ?)";
// The pair's row is updated when present and created when absent, and the new quantity read back,
// in one statement under the write lock.
constexpr std::string_view SQL_STOCK_TAKE =
    "INSERT INTO stock (product_id, variant_id, qty) VALUES (?1, ?2, -?3) "
    "ON CONFLICT(product_id, variant_id) DO UPDATE SET qty = qty - ?3 RETURNING qty";
constexpr std::string_view SQL_MOVEMENT_INSERT =
    "INSERT INTO stock_movements (product_id, variant_id, delta, qty_after, type, ref_id, user_id) "
    "VALUES (?, ?, ?, ?, 'sale', ?, ?)";
constexpr std::string_view SQL_PAYMENT_INSERT = "INSERT INTO sale_payments (sale_id, method, amount) VALUES (?, ?, ?)";

struct PricedLine {
  int64_t product_id = 0;
  int64_t variant_id = 0;
  double qty = 0;
  double price = 0;  // the unit price charged, VAT included
  double cost = 0;
  double vat_rate = 0;
};

struct Payment {
  std::string method;
  double amount = 0;
};

// "Empty" as the till may send it for a missing list.
bool is_empty_value(const json& value) {
  return value.is_null() || (value.is_array() && value.empty()) || (value.is_object() && value.empty()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

const json& member_or_null(const json& object, std::string_view key) {
  static const json null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// A stored quantity as Python prints a number read from SQLite: reals with a decimal point.
std::string stored_number_text(const store::Value& value) {
  if (value.type() == store::Value::Type::real) return shortest_decimal(value.as_double());
  return value.as_text().empty() ? "0" : value.as_text();
}

// A quantity that must be a finite amount for the sums to mean anything.
double finite_or_throw(double value, const char* what) {
  if (!std::isfinite(value)) throw BadValue(std::string(what) + " out of range");
  return value;
}

std::vector<Payment> read_payments(const json& body) {
  std::vector<Payment> payments;
  const json& list = member_or_null(body, "payments");
  if (is_empty_value(list)) return payments;
  if (!list.is_array()) throw BadValue("payments is not a list");
  for (const json& entry : list) {
    if (!entry.is_object()) throw BadValue("a payment is not an object");
    payments.push_back({json_text(entry, "method", "cash"), json_amount(entry, "amount", 0)});
  }
  return payments;
}


// The lookup statement for `count` lines (1..CART_LOOKUP_MAX_LINES), built once per count.
const std::string& cart_lookup_sql(size_t count) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all(CART_LOOKUP_MAX_LINES + 1);
    for (size_t n = 1; n <= CART_LOOKUP_MAX_LINES; ++n) {
      std::string sql(SQL_CART_LOOKUP_HEAD);
      for (size_t i = 0; i < n; ++i) {
        if (i) sql += ", ";
        sql += "(" + std::to_string(i) + ", ?" + std::to_string(2 * i + 1) + ", ?" + std::to_string(2 * i + 2) + ")";
      }
      sql += SQL_CART_LOOKUP_TAIL;
      all[n] = std::move(sql);
    }
    return all;
  }();
  return texts.at(count);
}

// One row per line of `lines[0..count)`, in line order.
std::vector<store::Row> look_up_lines(store::Db& db, const std::vector<PricedLine>& lines, size_t count) {
  std::vector<store::Row> found;
  found.reserve(count);
  store::Params params;
  for (size_t first = 0; first < count; first += CART_LOOKUP_MAX_LINES) {
    size_t group = std::min(CART_LOOKUP_MAX_LINES, count - first);
    params.clear();
    for (size_t i = first; i < first + group; ++i) {
      params.emplace_back(lines[i].product_id);
      params.emplace_back(lines[i].variant_id);
    }
    std::vector<store::Row> rows = db.query(cart_lookup_sql(group), params);
    for (auto& row : rows) found.push_back(std::move(row));
  }
  return found;
}

}  // namespace

std::string_view doc_permission(std::string_view doc_type) {
  for (const auto& entry : DOC_PERMISSIONS)
    if (entry.doc_type == doc_type) return entry.perm;
  return {};
}

double customer_discount_rate(const store::Row& customer, double vip_rate, double wholesale_rate) {
  double own = customer.real("discount_rate");
  if (own != 0) return own;
  std::string type = customer.text("type");
  if (type == "vip") return vip_rate;
  if (type == "wholesale") return wholesale_rate;
  return 0;
}

Answer checkout(store::Db& db, const json& body, const Actor& actor) {
  // 1. The cart, and the type of every other member: a wrong type ends the request here,
  // whatever the document type, before anything is read or written.
  const json& items = member_or_null(body, "items");
  if (is_empty_value(items)) return refusal("购物车为空");
  if (!items.is_array()) throw BadValue("items is not a list");
  int64_t customer_id = json_id(body, "customer_id", 0);
  double manual_discount = finite_or_throw(json_amount(body, "discount", 0), "discount");
  int64_t terminal_id = json_id(body, "terminal_id", 0);
  std::string requested_type = json_text(body, "doc_type", "talao");
  FormalCustomer sent_customer = formal_customer_from_json(member_or_null(body, "customer"));
  std::vector<Payment> payments = read_payments(body);
  std::string payment_method = json_text(body, "payment_method", "cash");

  // Everything up to the first write reads one snapshot (no write lock is held for the checks).
  ReadSnapshot snapshot_reads(db);
  auto settings = db.query_one(SQL_SETTINGS);
  double vip_rate = settings ? settings->real("vip_discount_rate") : 0;
  double wholesale_rate = settings ? settings->real("wholesale_discount_rate") : 0;
  bool auto_upload = settings && settings->integer("auto_upload") != 0;

  // 2-3. The selected customer and its discount rate.
  std::optional<store::Row> customer;
  if (customer_id != 0) customer = find_customer(db, customer_id);
  bool wholesale = customer && customer->text("type") == "wholesale";
  double rate = customer ? customer_discount_rate(*customer, vip_rate, wholesale_rate) : 0;

  // 4. Every line against the catalogue and the stored stock, in cart order. The lines are read
  // first and looked up with one query; the checks then run line by line, so the first failing
  // line (a value of the wrong type included) decides the answer, as if each were looked up in turn.
  std::vector<PricedLine> lines(items.size());
  std::exception_ptr bad_line;
  size_t readable = 0;
  try {
    for (; readable < items.size(); ++readable) {
      const json& item = items[readable];
      if (!item.is_object()) throw BadValue("a cart line is not an object");
      auto product_id_value = item.find("product_id");
      if (product_id_value == item.end() || product_id_value->is_null()) throw BadValue("line without product_id");
      PricedLine& line = lines[readable];
      line.product_id = json_id(item, "product_id", 0);
      line.variant_id = json_id(item, "variant_id", 0);
      line.qty = json_required_amount(item, "qty");
      line.price = json_required_amount(item, "price");
    }
  } catch (...) {
    bad_line = std::current_exception();
  }
  std::vector<store::Row> found = look_up_lines(db, lines, readable);
  for (size_t i = 0; i < readable; ++i) {
    PricedLine& line = lines[i];
    const store::Row& row = found.at(i);
    if (row.is_null("product_id")) return refusal("商品不存在 #" + std::to_string(line.product_id));
    if (wholesale && row.real("wholesale_price") != 0) line.price = row.real("wholesale_price");
    line.cost = row.real("cost");
    line.vat_rate = row.real("vat_rate");
    std::string name = row.text("name");
    if (line.variant_id != 0) {
      if (row.is_null("variant_found")) return refusal("变体不存在 #" + std::to_string(line.variant_id));
      name = row.text("options_json");
    }
    bool has_stock = !row.is_null("stock_found");
    double available = has_stock ? row.real("qty") : 0;
    if (line.qty > available)
      return refusal("库存不足: " + name + " (剩 " + (has_stock ? stored_number_text(row["qty"]) : "0") + ")");
  }
  if (bad_line) std::rethrow_exception(bad_line);

  // 5. Prices: the larger of the automatic and the manual discount, VAT contained in the prices.
  double subtotal = 0;
  double vat = 0;
  for (const auto& line : lines) {
    double amount = line.qty * line.price;
    subtotal += amount;
    vat += amount * line.vat_rate / (100 + line.vat_rate);
  }
  finite_or_throw(subtotal, "subtotal");
  finite_or_throw(vat, "VAT");
  double automatic_discount = round2(subtotal * rate / 100);
  if (manual_discount > automatic_discount && manual_discount > 0 && !actor.can("discount"))
    return refusal("没有折扣权限", 403);
  double discount = std::max(manual_discount, automatic_discount);
  double total = subtotal - discount;
  if (total < 0) total = 0;

  // 6. Terminal and its open shift (selling without one is allowed).
  if (terminal_id == 0) terminal_id = 1;
  int64_t shift_id = db.scalar(SQL_OPEN_SHIFT, {terminal_id}).as_int();

  // 7-8. Document type and its permission. Credit notes are never issued here: with no
  // permission of their own they are refused like any type the user may not issue.
  std::string doc_type = store::find_doc_type(requested_type) ? requested_type : "talao";
  std::string_view needed = doc_permission(doc_type);
  if (needed.empty() || !actor.can(needed)) return refusal("没有开该票据类型的权限", 403);
  const store::DocType* type_entry = store::find_doc_type(doc_type);
  bool quotation = doc_type == "orcamento";
  bool formal = store::is_formal_doc(doc_type);

  // 9. The customer of a formal document must be in the file under a matching name.
  FormalCustomer snapshot;
  if (formal) {
    FormalCustomer given = sent_customer;
    if (given.nif.empty() && customer_id != 0 && customer) {
      given = {customer->text("nif"), customer->text("name"), customer->text("phone"), customer->text("address"),
               customer->text("email")};
    }
    if (auto error = validate_formal_customer(given)) return refusal(*error);
    snapshot = trimmed(given);
    NifVerification check = verify_nif(db, snapshot.nif, given.name);
    if (!check.verified) return refusal("开票前必须核验客户 NIF+姓名：" + check.message);
  }

  // 10. Payments must add up to the total within a cent; a quotation records none.
  if (!quotation) {
    if (payments.empty()) payments.push_back({payment_method, round2(total)});
    double paid = 0;
    for (const auto& payment : payments) paid += payment.amount;
    if (std::fabs(paid - total) > 0.01 || !std::isfinite(paid))
      return refusal("支付金额 " + shortest_decimal(round2(paid)) + " 与应收 " + shortest_decimal(round2(total)) +
                     " 不一致");
  } else {
    payments.clear();
  }
  std::string sale_method = quotation ? "quote" : payments.front().method;

  // The first write: from here on everything is one transaction, committed once at the end.
  snapshot_reads.end();
  WriteTransaction tx(db);
  store::Value sale_customer = customer_id != 0 ? store::Value(customer_id) : store::Value();
  if (formal) {
    store::Value existing = db.scalar(SQL_CUSTOMER_ID_BY_NIF, {snapshot.nif});
    if (!existing.is_null()) {
      db.execute(SQL_CUSTOMER_REFRESH,
                 {snapshot.name, snapshot.address, snapshot.phone, snapshot.email, existing.as_int()});
      sale_customer = existing.as_int();
    } else {
      db.execute(SQL_CUSTOMER_ADD, {snapshot.name, snapshot.nif, snapshot.phone, snapshot.email, snapshot.address});
      sale_customer = db.last_insert_id();
    }
  }

  // 11-12. The number, the sale, its lines and their stock movements.
  std::string receipt_no = store::next_doc_no(db, type_entry->prefix);
  bool authorized = auto_upload && !quotation;
  db.execute(SQL_SALE_INSERT, {receipt_no, terminal_id, sale_customer, actor.user_id, round2(subtotal),
                               round2(discount), round2(vat), round2(total), doc_type, sale_method, shift_id,
                               snapshot.name, snapshot.nif, snapshot.address, snapshot.phone, snapshot.email,
                               formal ? 1 : 0, authorized ? "authorized" : "pending"});
  int64_t sale_id = db.last_insert_id();
  for (const auto& line : lines) {
    db.execute(SQL_ITEM_INSERT,
               {sale_id, line.product_id, line.variant_id, line.qty, line.price, line.cost, line.vat_rate});
    if (quotation) continue;
    double after = db.scalar(SQL_STOCK_TAKE, {line.product_id, line.variant_id, line.qty}).as_double();
    db.execute(SQL_MOVEMENT_INSERT, {line.product_id, line.variant_id, -line.qty, after, sale_id, actor.user_id});
  }

  // 13. Payments in request order.
  for (const auto& payment : payments) db.execute(SQL_PAYMENT_INSERT, {sale_id, payment.method, round2(payment.amount)});

  // 14-15. (The upload flag went into the sale row.) One commit.
  tx.commit();

  json answer_customer = nullptr;
  if (customer)
    answer_customer = {{"name", customer->text("name")}, {"type", customer->text("type")}, {"discount", round2(discount)}};
  return success({{"receipt_no", receipt_no},
                  {"sale_id", sale_id},
                  {"total", round2(total)},
                  {"doc_type", doc_type},
                  {"customer", answer_customer}});
}

}  // namespace lojix::web::pos
