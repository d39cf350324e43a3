// The sale context of a stored sale, and the renderer choice of its document.
#include <string>

#include "common/paths.h"
#include "documents/pdf.h"
#include "store/db.h"
#include "store/schema.h"
#include "sales/sale_document.h"

namespace lojix::sales {

using nlohmann::json;

namespace {

// The LEFT JOIN still finds the sale when its user row is gone; the cashier is then NULL.
constexpr std::string_view SQL_SALE =
    "SELECT s.*, u.username cashier FROM sales s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = ?";
// A variant id of 0 means no variant, so options_json is NULL there. A line whose product row is
// gone still prints, with an empty name.
constexpr std::string_view SQL_ITEMS =
    "SELECT si.qty, si.price, COALESCE(p.name, '') name, pv.options_json FROM sale_items si "
    "LEFT JOIN products p ON p.id = si.product_id "
    "LEFT JOIN product_variants pv ON si.variant_id != 0 AND pv.id = si.variant_id "
    "WHERE si.sale_id = ? ORDER BY si.id";
constexpr std::string_view SQL_PAYMENTS = "SELECT method, amount FROM sale_payments WHERE sale_id = ? ORDER BY id";
// Prices include VAT, so the tax is taken out of the gross: 2 x 6.15 at 23 % is 12.30 * 23 / 123 =
// 2.30. The sum is rounded once for each rate, not line by line.
constexpr std::string_view SQL_VAT_BREAKDOWN =
    "SELECT vat_rate, ROUND(SUM(qty * price * vat_rate / (100 + vat_rate)), 2) vat FROM sale_items "
    "WHERE sale_id = ? GROUP BY vat_rate ORDER BY vat_rate";
constexpr std::string_view SQL_SETTINGS = "SELECT * FROM settings WHERE id = 1";
constexpr std::string_view SQL_TERMINAL_NAME = "SELECT name FROM terminals WHERE id = ?";
constexpr std::string_view SQL_CUSTOMER = "SELECT * FROM customers WHERE id = ?";
constexpr std::string_view SQL_RECEIPT_NO = "SELECT receipt_no FROM sales WHERE id = ?";

std::string text_of(const json& row, const char* key) { return documents::field_text(row, key); }

// The prefix lets one reader serve two row shapes: "customer_" reads customer_name and the like
// from a sale, an empty prefix reads name and the like from a customer row.
documents::SaleCustomer customer_of(const json& object, const char* prefix) {
  std::string p(prefix);
  return {text_of(object, (p + "name").c_str()), text_of(object, (p + "nif").c_str()),
          text_of(object, (p + "address").c_str()), text_of(object, (p + "phone").c_str()),
          text_of(object, (p + "email").c_str())};
}

}  // namespace

// Fills two views of the same rows side by side, typed values for the renderers and JSON for the
// page; a new column usually has to be added to both. It only reads.
std::optional<SaleDocumentContext> _sale_ctx(store::Db& db, int64_t sale_id) {
  std::optional<store::Row> sale_row = db.query_one(SQL_SALE, {sale_id});
  if (!sale_row) return std::nullopt;
  SaleDocumentContext context;
  documents::SaleContext& sale = context.sale;
  // Kept whole because later steps read columns that have no typed field: the customer snapshot
  // below and nc_from in _sale_pdf_bytes.
  sale.sale_row = sale_row->to_json();
  sale.id = sale_row->integer("id");
  sale.doc_type = sale_row->text("doc_type");
  sale.receipt_no = sale_row->text("receipt_no");
  sale.created_at = sale_row->text("created_at");
  sale.cashier = sale_row->text("cashier");
  sale.subtotal = sale_row->real("subtotal");
  sale.discount = sale_row->real("discount");
  sale.vat_amount = sale_row->real("vat_amount");
  sale.total = sale_row->real("total");

  for (const store::Row& row : db.query(SQL_ITEMS, {sale_id})) {
    sale.items.push_back({row.text("name"), row.text("options_json"), row.real("qty"), row.real("price")});
    context.items.push_back(row.to_json());
  }
  for (const store::Row& row : db.query(SQL_PAYMENTS, {sale_id})) {
    sale.payments.push_back({row.text("method"), row.real("amount")});
    context.payments.push_back(row.to_json());
  }
  for (const store::Row& row : db.query(SQL_VAT_BREAKDOWN, {sale_id})) {
    sale.vat_breakdown.push_back({row.real("vat_rate"), row.real("vat")});
    context.vat_breakdown.push_back(row.to_json());
  }
  // Without a settings row the JSON stays {}, and the shop settings are built from that. The order
  // matters, since the next line reads what this one stores.
  if (std::optional<store::Row> settings = db.query_one(SQL_SETTINGS)) context.settings = settings->to_json();
  context.shop = ShopSettings::from_row(context.settings);
  sale.terminal = db.scalar(SQL_TERMINAL_NAME, {sale_row->integer("terminal_id")}).as_text();

  // A formal document prints the customer verified when it was issued (the snapshot on the
  // sale), whatever the customer file says now; other sales print the customer's current row.
  if (!sale_row->text("customer_nif").empty()) {
    sale.customer = customer_of(sale.sale_row, "customer_");
    // This branch gives the page five keys, while the branch below gives it the whole customer
    // row; a page that needs another key must allow for its absence here.
    context.customer = {{"name", sale.customer->name},
                        {"nif", sale.customer->nif},
                        {"address", sale.customer->address},
                        {"phone", sale.customer->phone},
                        {"email", sale.customer->email}};
  } else if (int64_t customer_id = sale_row->integer("customer_id"); customer_id != 0) {
    // If the customer row is gone, the typed customer stays unset and the JSON stays null, as for
    // a sale without a customer.
    if (std::optional<store::Row> customer = db.query_one(SQL_CUSTOMER, {customer_id})) {
      context.customer = customer->to_json();
      sale.customer = customer_of(context.customer, "");
    }
  }

  // Only joins the path; whether the logo file exists is not checked here.
  if (!context.shop.logo.empty()) sale.logo_path = (data_folder() / "uploads" / context.shop.logo).string();
  return context;
}

std::string _sale_pdf_bytes(store::Db& db, const SaleDocumentContext& context) {
  const documents::SaleContext& sale = context.sale;
  if (sale.doc_type == "talao") return documents::build_talao_pdf(sale, context.shop);
  // A copy, because the context is const and the origin number is added for this rendering only.
  documents::SaleContext with_origin = sale;
  if (sale.doc_type == "nota_credito") {
    // value() covers a missing nc_from and is_number() covers a NULL one; both count as 0, meaning
    // no origin.
    int64_t origin = sale.sale_row.value("nc_from", json(0)).is_number() ? sale.sale_row["nc_from"].get<int64_t>() : 0;
    if (origin != 0) {
      store::Value number = db.scalar(SQL_RECEIPT_NO, {origin});
      // When the credited sale no longer exists, origin_no is left as it was and the document is
      // still rendered.
      if (!number.is_null()) with_origin.origin_no = number.as_text();
    }
  }
  return documents::build_doc_pdf(with_origin, context.shop, store::doc_title(sale.doc_type));
}

}  // namespace lojix::sales
