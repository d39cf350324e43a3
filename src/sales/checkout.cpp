#include "sales/checkout.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/money.h"
#include "store/schema.h"
#include "customers/customers.h"
#include "stock/ledger.h"

namespace lojix::sales {

namespace {

constexpr std::string_view SQL_SETTINGS =
    "SELECT vip_discount_rate, wholesale_discount_rate, auto_upload FROM settings WHERE id = 1";
// Product, variant and stock of every line, in line order: the lines come as a VALUES list of
// (line number, product_id, variant_id) parameters, one statement text per line count so that each
// stays prepared on the connection. Longer carts than CART_LOOKUP_MAX_LINES are looked up in groups.
constexpr std::string_view SQL_CART_LOOKUP_HEAD = "WITH j(k, product_id, variant_id) AS (VALUES ";
constexpr std::string_view SQL_CART_LOOKUP_TAIL =
    ") SELECT p.id product_id, p.name, p.price retail_price, p.wholesale_price, p.cost, p.vat_rate, v.id variant_found, "
    "v.options_json, v.price variant_price, "
    "s.product_id stock_found, s.qty FROM j "
    "LEFT JOIN products p ON p.id = j.product_id "
    "LEFT JOIN product_variants v ON v.id = j.variant_id AND v.product_id = p.id "
    "LEFT JOIN stock s ON s.product_id = p.id AND s.variant_id = j.variant_id "
    "ORDER BY j.k";
constexpr size_t CART_LOOKUP_MAX_LINES = 50;
// The largest quantity one line may sell.
constexpr double MAX_LINE_QTY = 1'000'000;
constexpr std::string_view SQL_OPEN_SHIFT =
    "SELECT id FROM shifts WHERE terminal_id = ? AND status = 'open' ORDER BY id DESC LIMIT 1";
constexpr std::string_view SQL_SALE_INSERT =
    "INSERT INTO sales (receipt_no, terminal_id, customer_id, user_id, subtotal, discount, vat_amount, total, "
    "doc_type, payment_method, shift_id, customer_name, customer_nif, customer_address, customer_phone, "
    "customer_email, nif_verified, tax_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_ITEM_INSERT =
    "INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, cost, discount, vat_rate) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, ?)";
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
    payments.push_back({json_text(entry, "method", "cash"), json_number(entry, "amount", 0)});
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

// What the till sent, every member read and type-checked before anything is looked up: a wrong
// type ends the request here, whatever the document type.
struct CartRequest {
  const json* items = nullptr;
  int64_t customer_id = 0;
  double manual_discount = 0;
  int64_t terminal_id = 0;
  std::string requested_type;
  customers::FormalCustomer sent_customer;
  std::vector<Payment> payments;
  std::string payment_method;
};

CartRequest read_cart_request(const json& body, const json& items) {
  CartRequest request;
  request.items = &items;
  request.customer_id = json_id(body, "customer_id", 0);
  request.manual_discount = finite_or_throw(json_number(body, "discount", 0), "discount");
  request.terminal_id = json_id(body, "terminal_id", 0);
  request.requested_type = json_text(body, "doc_type", "talao");
  request.sent_customer = customers::formal_customer_from_json(member_or_null(body, "customer"));
  request.payments = read_payments(body);
  request.payment_method = json_text(body, "payment_method", "cash");
  return request;
}

// The lines as sent; a line that cannot be read is remembered, not thrown at once, so that an
// earlier line's refusal still decides the answer (as if each line were looked up in turn).
struct SentLines {
  std::vector<PricedLine> lines;
  size_t readable = 0;
  std::exception_ptr bad_line;
};

SentLines read_lines(const json& items) {
  SentLines sent;
  sent.lines.resize(items.size());
  try {
    for (; sent.readable < items.size(); ++sent.readable) {
      const json& item = items[sent.readable];
      if (!item.is_object()) throw BadValue("a cart line is not an object");
      auto product_id_value = item.find("product_id");
      if (product_id_value == item.end() || product_id_value->is_null()) throw BadValue("line without product_id");
      PricedLine& line = sent.lines[sent.readable];
      line.product_id = json_id(item, "product_id", 0);
      line.variant_id = json_id(item, "variant_id", 0);
      line.qty = json_required_number(item, "qty");
      line.price = json_required_number(item, "price");
    }
  } catch (const BadValue&) {
    sent.bad_line = std::current_exception();
  }
  return sent;
}

// Every readable line against the catalogue and the stored stock, in cart order: the line's cost,
// VAT rate and (for a wholesale customer) wholesale price are filled in; the first line that fails
// answers the refusal.
std::optional<Outcome> check_lines(store::Db& db, SentLines& sent, bool wholesale, bool may_discount) {
  std::vector<store::Row> found = look_up_lines(db, sent.lines, sent.readable);
  for (size_t i = 0; i < sent.readable; ++i) {
    PricedLine& line = sent.lines[i];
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
    // A quantity must be a real amount sold: none or less would put goods back on the shelf as a
    // sale, and an absurd one breaks every sum after it.
    if (!(line.qty > 0) || line.qty > MAX_LINE_QTY) return refusal("数量无效: " + name);
    // A price below the one this checkout charges (the variant's or the product's, the wholesale
    // price for a wholesale customer) is a discount.
    double own_price = row.real("retail_price");
    if (line.variant_id != 0 && row.real("variant_price") != 0) own_price = row.real("variant_price");
    if (wholesale && row.real("wholesale_price") != 0) own_price = row.real("wholesale_price");
    if (!(line.price >= 0)) return refusal("单价无效: " + name);
    if (line.price < own_price - 0.005 && !may_discount) return refusal("没有折扣权限，单价不能低于售价: " + name, 403);
    bool has_stock = !row.is_null("stock_found");
    double available = has_stock ? row.real("qty") : 0;
    if (line.qty > available)
      return refusal("库存不足: " + name + " (剩 " + (has_stock ? stored_number_text(row["qty"]) : "0") + ")");
  }
  if (sent.bad_line) std::rethrow_exception(sent.bad_line);
  return std::nullopt;
}

struct Totals {
  double subtotal = 0;
  double vat = 0;
  double automatic_discount = 0;
};

// VAT is contained in the prices; the automatic discount is the customer's rate on the subtotal.
Totals add_up(const std::vector<PricedLine>& lines, double rate) {
  Totals totals;
  for (const auto& line : lines) {
    double amount = line.qty * line.price;
    totals.subtotal += amount;
    totals.vat += amount * line.vat_rate / (100 + line.vat_rate);
  }
  finite_or_throw(totals.subtotal, "subtotal");
  finite_or_throw(totals.vat, "VAT");
  totals.automatic_discount = round2(totals.subtotal * rate / 100);
  return totals;
}

// Payments must add up to the total within a cent (none given: one of the payment method for the
// whole total).
std::optional<Outcome> reconcile_payments(std::vector<Payment>& payments, const std::string& method, double total) {
  if (payments.empty()) payments.push_back({method, round2(total)});
  for (const auto& payment : payments)
    if (!(payment.amount >= 0)) return refusal("支付金额不能为负数");
  double paid = 0;
  for (const auto& payment : payments) paid += payment.amount;
  if (std::fabs(paid - total) > 0.01 || !std::isfinite(paid))
    return refusal("支付金额 " + shortest_decimal(round2(paid)) + " 与应收 " + shortest_decimal(round2(total)) +
                   " 不一致");
  return std::nullopt;
}

}  // namespace

Outcome checkout(store::Db& db, const json& body, const Actor& actor) {
  // 1. The cart and the type of every other member.
  const json& items = member_or_null(body, "items");
  if (is_empty_value(items)) return refusal("购物车为空");
  if (!items.is_array()) throw BadValue("items is not a list");
  CartRequest cart = read_cart_request(body, items);

  // Everything up to the first write reads one snapshot (no write lock is held for the checks).
  store::ReadSnapshot snapshot_reads(db);
  auto settings = db.query_one(SQL_SETTINGS);
  double vip_rate = settings ? settings->real("vip_discount_rate") : 0;
  double wholesale_rate = settings ? settings->real("wholesale_discount_rate") : 0;
  bool auto_upload = settings && settings->integer("auto_upload") != 0;

  // 2-3. The selected customer and its discount rate.
  std::optional<store::Row> customer;
  if (cart.customer_id != 0) customer = customers::find_customer(db, cart.customer_id);
  bool wholesale = customer && customer->text("type") == "wholesale";
  double rate = customer ? customers::customer_discount_rate(*customer, vip_rate, wholesale_rate) : 0;

  // 4. Every line against the catalogue and the stock.
  SentLines sent = read_lines(items);
  if (auto refused = check_lines(db, sent, wholesale, actor.can("discount"))) return *refused;
  const std::vector<PricedLine>& lines = sent.lines;

  // 5. Prices: the larger of the automatic and the manual discount.
  Totals totals = add_up(lines, rate);
  double manual_discount = cart.manual_discount;
  if (manual_discount > totals.automatic_discount && manual_discount > 0 && !actor.can("discount"))
    return refusal("没有折扣权限", 403);
  double discount = std::max(manual_discount, totals.automatic_discount);
  double total = std::max(0.0, totals.subtotal - discount);

  // 6. Terminal and its open shift (selling without one is allowed).
  int64_t terminal_id = cart.terminal_id == 0 ? 1 : cart.terminal_id;
  int64_t shift_id = db.scalar(SQL_OPEN_SHIFT, {terminal_id}).as_int();

  // 7-8. Document type and its permission. Credit notes are never issued here: with no
  // permission of their own they are refused like any type the user may not issue.
  const store::DocType* type_entry = store::find_doc_type(cart.requested_type);
  if (!type_entry) type_entry = store::find_doc_type("talao");
  if (type_entry->perm.empty() || !actor.can(type_entry->perm)) return refusal("没有开该票据类型的权限", 403);
  std::string doc_type(type_entry->key);
  bool quotation = doc_type == "orcamento";
  bool formal = type_entry->formal;

  // 9. The customer of a formal document must be in the file under a matching name.
  customers::FormalCustomer snapshot;
  if (formal) {
    customers::FormalCustomer given = cart.sent_customer;
    if (given.nif.empty() && cart.customer_id != 0 && customer) {
      given = {customer->text("nif"), customer->text("name"), customer->text("phone"), customer->text("address"),
               customer->text("email")};
    }
    customers::FormalCheck check = customers::check_formal_customer(db, given);
    if (!check.snapshot) return refusal(check.error);
    snapshot = std::move(*check.snapshot);
  }

  // 10. Payments; a quotation records none.
  std::vector<Payment>& payments = cart.payments;
  if (quotation) {
    payments.clear();
  } else if (auto refused = reconcile_payments(payments, cart.payment_method, total)) {
    return *refused;
  }
  std::string sale_method = quotation ? "quote" : payments.front().method;

  // The first write: from here on everything is one transaction, committed once at the end.
  snapshot_reads.end();
  store::Tx tx(db);
  store::Value sale_customer = cart.customer_id != 0 ? store::Value(cart.customer_id) : store::Value();
  if (formal) sale_customer = customers::upsert_formal_customer(db, snapshot);

  // 11-12. The number, the sale, its lines and their stock movements.
  std::string receipt_no = store::next_doc_no(db, type_entry->prefix);
  bool authorized = auto_upload && !quotation;
  db.execute(SQL_SALE_INSERT, {receipt_no, terminal_id, sale_customer, actor.user_id, round2(totals.subtotal),
                               round2(discount), round2(totals.vat), round2(total), doc_type, sale_method, shift_id,
                               snapshot.name, snapshot.nif, snapshot.address, snapshot.phone, snapshot.email,
                               formal ? 1 : 0, authorized ? "authorized" : "pending"});
  int64_t sale_id = db.last_insert_id();
  for (const auto& line : lines) {
    db.execute(SQL_ITEM_INSERT,
               {sale_id, line.product_id, line.variant_id, line.qty, line.price, line.cost, line.vat_rate});
    if (quotation) continue;
    stock::change_stock(db, {line.product_id, line.variant_id, -line.qty, stock::Movement::sale, sale_id, actor.user_id});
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

}  // namespace lojix::sales
