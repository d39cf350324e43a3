/*
 * Builds the register page and turns a sales slip into a formal document. For the page, one query
 * feeds a loop that works out what each document's state allows, narrows that by the actor's
 * permissions, and emits each row twice: whole, and cut down to what the page lays out. The
 * conversion checks the request first, then the slip under a transaction, then the customer, and
 * only after that takes a number and writes. The link it leaves on the slip is the state that
 * later conversions, and the action rules here, look at.
 */
#include "sales/register.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/money.h"
#include "common/text.h"
#include "customers/customers.h"
#include "store/schema.h"

namespace lojix::sales {

namespace {

// LEFT JOINs keep a sale in the list when its terminal, user, shift or linked document is absent.
// sales is joined twice more, once for each link: c2 is the document a slip became, nc2 the credit
// note that cancels it. pay_detail reads like "cash:10.0 + card:5.5" and is NULL for a sale
// without payment rows.
constexpr std::string_view SQL_REGISTER =
    "SELECT s.*, t.name terminal, u.username cashier, sh.opened_at shift_opened, c2.receipt_no converted_no, "
    "nc2.receipt_no nc_no, (SELECT GROUP_CONCAT(method || ':' || amount, ' + ') FROM sale_payments sp "
    "WHERE sp.sale_id = s.id) pay_detail FROM sales s LEFT JOIN terminals t ON t.id = s.terminal_id "
    "LEFT JOIN users u ON u.id = s.user_id LEFT JOIN shifts sh ON sh.id = s.shift_id "
    "LEFT JOIN sales c2 ON c2.id = s.converted_to LEFT JOIN sales nc2 ON nc2.id = s.nc_id "
    "ORDER BY s.id DESC LIMIT 100";
constexpr std::string_view SQL_CUSTOMERS = "SELECT * FROM customers ORDER BY name";

constexpr std::string_view SQL_SALE = "SELECT * FROM sales WHERE id = ?";
constexpr std::string_view SQL_ITEMS =
    "SELECT product_id, variant_id, qty, price, cost, discount, vat_rate FROM sale_items WHERE sale_id = ? "
    "ORDER BY id";
constexpr std::string_view SQL_CUSTOMER = "SELECT * FROM customers WHERE id = ?";
// The closing literal 1 is nif_verified: this insert runs only once the customer check has given a
// snapshot. Status, tax status and creation time are not named, so the table's defaults fill them.
constexpr std::string_view SQL_CONVERTED_INSERT =
    "INSERT INTO sales (receipt_no, terminal_id, customer_id, user_id, subtotal, discount, vat_amount, total, "
    "doc_type, payment_method, shift_id, customer_name, customer_nif, customer_address, customer_phone, "
    "customer_email, nif_verified) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";
constexpr std::string_view SQL_ITEM_COPY =
    "INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, cost, discount, vat_rate) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_LINK_SLIP = "UPDATE sales SET converted_to = ? WHERE id = ?";

// The members of a register row that the page shows: the page lays out these copies, so that each
// row is not turned into template data with every column of the sale.
constexpr const char* SHOWN_MEMBERS[] = {
    "id",           "receipt_no",    "created_at",  "doc_name",   "customer_name", "customer_nif", "has_nif",
    "terminal",     "cashier",       "shift_opened", "pay_detail", "total_text",    "is_voided",    "is_refunded",
    "is_authorized", "converted_to", "converted_no", "nc_id",      "nc_no",         "can_open",     "can_convert",
    "can_void",     "can_delete",    "can_mark",    "can_credit"};

// Each name here must also be known to store::find_doc_type, because convert_sale uses the entry
// it gets back directly.
constexpr std::string_view CONVERTIBLE_TYPES[] = {"fatura", "recibo", "fatura_recibo"};

// The type test comes first because get_ref throws on a value that is not a string; a number or
// null in to_type is thus answered with a refusal.
bool is_convertible_type(const json& to_type) {
  if (!to_type.is_string()) return false;
  for (std::string_view type : CONVERTIBLE_TYPES)
    if (to_type.get_ref<const std::string&>() == type) return true;
  return false;
}

// Returns a reference, so the object passed in must outlive its use; do not pass a temporary. The
// null is static so that the reference for a missing key stays valid after the return.
const json& member_or_null(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// The customer of a conversion, by the precedence of the request: the customer object, else the
// chosen (or the slip's) customer row, else the flat fields.
customers::FormalCustomer conversion_customer(store::Db& db, const json& body, const store::Row& slip) {
  // An id in the request wins; without one, the slip's own customer is used.
  int64_t customer_id = json_id(body, "customer_id", 0);
  if (customer_id == 0) customer_id = slip.integer("customer_id");
  customers::FormalCustomer given = customers::formal_customer_from_json(member_or_null(body, "customer"));
  // Only a NIF makes the customer object win. An object with just a name gives way to the customer
  // row below.
  if (!given.nif.empty()) return given;
  if (customer_id != 0) {
    if (std::optional<store::Row> row = db.query_one(SQL_CUSTOMER, {customer_id})) {
      given = {row->text("nif"), row->text("name"), row->text("phone"), row->text("address"), row->text("email")};
    }
    // An id whose row is gone ends here with whatever the customer object held; the flat fields
    // are not tried.
    return given;
  }
  // Reached only when neither the request nor the slip has a customer id. One of NIF or name is
  // enough to replace the object's values as a whole, never field by field.
  std::string nif = trim(json_text(body, "nif"));
  std::string name = trim(json_text(body, "customer_name"));
  if (!nif.empty() || !name.empty()) {
    given = {nif, name, json_text(body, "phone"), json_text(body, "address"), json_text(body, "email")};
  }
  return given;
}

}  // namespace

std::vector<store::Row> sales_register_rows(store::Db& db) { return db.query(SQL_REGISTER); }

// Mirrors the refusals in takeback.cpp and convert_sale, which check the state again when the
// action is asked for; a rule changed in one place must be changed in the other. A completed,
// pending, unconverted fatura gets remove and mark_uploaded; once authorized, it gets credit_note
// in place of remove.
DocumentActions document_actions(const store::Row& sale) {
  DocumentActions actions;
  std::string type = sale.text("doc_type");
  bool completed = sale.text("status") == "completed";
  bool converted = sale.integer("converted_to") != 0;
  bool pending = sale.text("tax_status") == "pending";
  bool quotation_or_note = type == "orcamento" || type == "nota_credito";
  actions.convert = type == "talao" && completed && !converted;
  actions.void_it = completed && !converted && (type == "talao" || type == "orcamento");
  // A credit note is never deleted (its goods went back when it was issued).
  actions.remove = completed && !converted && pending && type != "nota_credito";
  // Does not look at the tax status; the register page adds the condition that it is still
  // pending.
  actions.mark_uploaded = completed && !quotation_or_note;
  // Needs a tax status other than pending where remove needs pending, so a document is never
  // offered both.
  actions.credit_note =
      completed && sale.integer("nc_id") == 0 && !pending && !quotation_or_note && !converted;
  return actions;
}

json sales_register_values(store::Db& db, const Actor& actor) {
  // Opened before the first query and held to the end, so that it spans both the register and the
  // customer query.
  store::ReadSnapshot snapshot(db);
  std::vector<store::Row> rows = sales_register_rows(db);
  bool may_convert = actor.can("sale_convert");
  bool may_take_back = actor.can("sale_void");
  bool may_open = actor.can("pos");
  json list = json::array();
  json shown = json::array();
  for (const store::Row& row : rows) {
    json item = row.to_json();
    DocumentActions actions = document_actions(row);
    // A type the table does not know shows its stored text as its name.
    const store::DocType* type = store::find_doc_type(row.text("doc_type"));
    item["doc_name"] = type ? std::string(type->name) : row.text("doc_type");
    item["can_open"] = may_open;
    item["can_convert"] = may_convert && actions.convert;
    item["can_void"] = may_take_back && actions.void_it;
    item["can_delete"] = may_take_back && actions.remove;
    item["can_mark"] = may_take_back && actions.mark_uploaded && row.text("tax_status") == "pending";
    item["can_credit"] = may_take_back && actions.credit_note;
    item["is_voided"] = row.text("status") == "voided";
    item["is_refunded"] = row.text("status") == "refunded";
    item["is_authorized"] = row.text("tax_status") == "authorized";
    item["total_text"] = dinheiro(row.real("total"));
    item["has_nif"] = !row.text("customer_nif").empty();
    json line = json::object();
    // Runs after the computed members are set and before item is moved away. Indexing a missing
    // member yields null, so a misspelt name in SHOWN_MEMBERS shows up as null, not as an error.
    for (const char* member : SHOWN_MEMBERS) line[member] = item[member];
    shown.push_back(std::move(line));
    list.push_back(std::move(item));
  }
  json values = json::object();
  // Must be read before the list is moved out on the next line.
  values["has_rows"] = !list.empty();
  values["rows"] = std::move(list);
  values["shown"] = std::move(shown);
  values["customers"] = store::rows_to_json(db.query(SQL_CUSTOMERS));
  return values;
}

// Copies the slip into a new sale and leaves the original in place. It makes no stock movement and
// copies no payment rows: those stay with the slip, so close_shift counts the money once.
Outcome convert_sale(store::Db& db, int64_t sale_id, const json& body, const Actor& actor) {
  // 1-2. The target type and its permission, before the slip is looked up.
  const json& to_type_value = member_or_null(body, "to_type");
  if (!is_convertible_type(to_type_value)) return refusal("目标类型必须是 发票/收据/发票·收据");
  std::string to_type = to_type_value.get<std::string>();
  const store::DocType* target = store::find_doc_type(to_type);
  if (!actor.can(target->perm)) return refusal("没有开该票据类型的权限", 403);

  // 3-6 are checked under the write lock, so that two conversions of one slip cannot both pass.
  store::Tx tx(db);
  // From here on a refusal returns before the commit.
  std::optional<store::Row> slip = db.query_one(SQL_SALE, {sale_id});
  if (!slip) return refusal("原票据不存在", 404);
  if (slip->text("doc_type") != "talao") return refusal("只有小票可以转为正式票据");
  if (slip->integer("converted_to") != 0) return refusal("该小票已转换过");
  if (slip->text("status") != "completed") return refusal("已退回的票据不能转换");

  // 7-9. Its lines and the verified customer.
  std::vector<store::Row> lines = db.query(SQL_ITEMS, {sale_id});
  // A body value of the wrong type can still throw here, which is why this stands before the first
  // write.
  customers::FormalCheck check = customers::check_formal_customer(db, conversion_customer(db, body, *slip));
  if (!check.snapshot) return refusal(check.error);
  const customers::FormalCustomer& customer = *check.snapshot;

  // 10-14. Customer file, number, the new document, its lines and the slip's link.
  int64_t customer_id = customers::upsert_formal_customer(db, customer);
  // Taken after the last refusal, so a refused conversion does not use up a number.
  std::string receipt_no = store::next_doc_no(db, target->prefix);
  // Amounts, terminal, payment method and shift are the slip's, not computed again; the user is
  // the one converting. The values must keep the column order of the insert.
  db.execute(SQL_CONVERTED_INSERT,
             {receipt_no, (*slip)["terminal_id"], customer_id, actor.user_id, (*slip)["subtotal"],
              (*slip)["discount"], (*slip)["vat_amount"], (*slip)["total"], to_type, (*slip)["payment_method"],
              slip->integer("shift_id"), customer.name, customer.nif, customer.address, customer.phone,
              customer.email});
  int64_t new_id = db.last_insert_id();
  for (const store::Row& line : lines) {
    db.execute(SQL_ITEM_COPY, {new_id, line["product_id"], line["variant_id"], line["qty"], line["price"],
                               line["cost"], line["discount"], line["vat_rate"]});
  }
  // This link makes a second conversion fail, and it also stops the slip from being voided,
  // deleted or credited, so that only the formal document can be taken back.
  db.execute(SQL_LINK_SLIP, {new_id, sale_id});
  tx.commit();
  return success({{"new_sale_id", new_id}, {"receipt_no", receipt_no}, {"doc_type", to_type}});
}

}  // namespace lojix::sales
