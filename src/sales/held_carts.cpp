/*
 * Parks a till's cart as one row of JSON text and gives it back later. Suspending stores the cart
 * as sent, with its discount, customer, terminal and a computed total; listing reads just the
 * summary columns, and resuming returns the contents and deletes the row, so a held cart can be
 * resumed once. Products, prices and stock are not looked up here.
 */
#include "sales/held_carts.h"

#include <cmath>

#include "common/money.h"
#include "customers/customers.h"

namespace lojix::sales {

namespace {

constexpr std::string_view SQL_CUSTOMER_NAME = "SELECT name FROM customers WHERE id = ?";
constexpr std::string_view SQL_CART_INSERT =
    "INSERT INTO suspended_carts (cart_json, discount, customer_id, customer_name, total, item_count, user_id, "
    "terminal_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_CART_LIST =
    "SELECT id, customer_name, total, item_count, created_at FROM suspended_carts ORDER BY id DESC";
constexpr std::string_view SQL_CART_FIND = "SELECT * FROM suspended_carts WHERE id = ?";
constexpr std::string_view SQL_CART_DELETE = "DELETE FROM suspended_carts WHERE id = ?";

}  // namespace

Outcome suspend_cart(store::Db& db, const json& body, const Actor& actor) {
  auto cart_member = body.find("cart");
  if (cart_member == body.end() || cart_member->is_null() || (cart_member->is_array() && cart_member->empty()) ||
      (cart_member->is_string() && cart_member->get_ref<const std::string&>().empty()))
    return refusal("购物车为空");
  const json& cart = *cart_member;
  if (!cart.is_array()) throw BadValue("cart is not a list");

  int64_t customer_id = json_id(body, "customer_id", 0);
  std::string customer_name;
  // The name is copied into the row, so the list shows it as it was at suspension; resuming looks
  // the customer up again by id.
  if (customer_id != 0) customer_name = db.scalar(SQL_CUSTOMER_NAME, {customer_id}).as_text();
  double discount = json_number(body, "discount", 0);
  int64_t terminal_id = json_id(body, "terminal_id", 0);
  if (terminal_id == 0) terminal_id = 1;

  double sum = 0;
  for (const json& element : cart) {
    if (!element.is_object()) throw BadValue("a cart element is not an object");
    sum += json_required_number(element, "qty") * json_required_number(element, "price");
  }
  // Two units at 3.50 with a discount of 1 give 6.00. A discount above the sum leaves a negative
  // total.
  double total = round2(sum - discount);
  // Checked once after the arithmetic, since an overflowing product or sum carries through as
  // infinity or NaN.
  if (!std::isfinite(total)) throw BadValue("cart total out of range");

  // Non-ASCII characters are kept as themselves; invalid UTF-8 cannot reach here (the body parsed).
  std::string cart_json = cart.dump();
  store::Tx tx(db);
  // The item count is the number of cart elements, not units: one line with qty 3 counts as 1.
  db.execute(SQL_CART_INSERT, {cart_json, discount, customer_id, customer_name, total,
                               static_cast<int64_t>(cart.size()), actor.user_id, terminal_id});
  int64_t id = db.last_insert_id();
  tx.commit();
  return success({{"id", id}});
}

json list_suspended_carts(store::Db& db) { return store::rows_to_json(db.query(SQL_CART_LIST)); }

Outcome resume_cart(store::Db& db, int64_t cart_id) {
  // Read and delete under the write lock, so two tills resuming at once cannot both get the cart.
  store::Tx tx(db);
  auto row = db.query_one(SQL_CART_FIND, {cart_id});
  if (!row) return refusal("挂起单不存在", 404);
  json customer = nullptr;
  int64_t customer_id = row->integer("customer_id");
  // The customer stays null in the answer when none was stored or the id is no longer found.
  if (customer_id != 0)
    if (auto found = customers::find_customer(db, customer_id)) customer = found->to_json();
  json cart = json::parse(row->text("cart_json"), nullptr, false);
  // Unparseable text becomes an empty cart instead of an exception, and the row is still deleted.
  if (cart.is_discarded()) cart = json::array();
  db.execute(SQL_CART_DELETE, {cart_id});
  tx.commit();
  return success({{"cart", std::move(cart)},
                  {"discount", row->real("discount")},
                  {"customer", std::move(customer)},
                  {"terminal_id", row->integer("terminal_id")}});
}

Outcome delete_suspended_cart(store::Db& db, int64_t cart_id) {
  store::Tx tx(db);
  // An id that matches no row deletes nothing and still answers success, so repeating the request
  // is harmless.
  db.execute(SQL_CART_DELETE, {cart_id});
  tx.commit();
  return success();
}

}  // namespace lojix::sales
