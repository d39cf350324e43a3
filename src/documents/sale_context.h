#pragma once
// Everything a sale document prints, gathered from the stored rows by the receipt routes and
// handed to the renderers. The renderers read only the typed members; `sale_row` keeps the whole
// sales row (with `cashier`) for the receipt page.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lojix::documents {

struct SaleLine {
  std::string name;          // the product's current name; empty when the product is gone
  std::string options_json;  // the variant's options; empty for a line without variant
  double qty = 0;
  double price = 0;
};

struct SalePayment {
  std::string method;  // cash, card, transfer, or whatever was stored
  double amount = 0;
};

struct VatRow {
  double vat_rate = 0;
  double vat = 0;
};

struct SaleCustomer {
  std::string name, nif, address, phone, email;
};

struct SaleContext {
  int64_t id = 0;
  std::string doc_type;
  std::string receipt_no;
  std::string created_at;
  std::string cashier;  // empty when the user no longer exists
  double subtotal = 0, discount = 0, vat_amount = 0, total = 0;
  std::vector<SaleLine> items;
  std::vector<SalePayment> payments;
  std::vector<VatRow> vat_breakdown;  // ascending by rate; may be empty
  std::string terminal;               // empty when the terminal does not exist
  std::optional<SaleCustomer> customer;
  std::optional<std::string> logo_path;
  std::optional<std::string> origin_no;  // a credit note: the number of the document it cancels
  nlohmann::json sale_row = nlohmann::json::object();
};

}  // namespace lojix::documents
