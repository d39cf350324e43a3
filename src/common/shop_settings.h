#pragma once
// The shop's settings as the documents and the domain code read them: the settings row (id 1)
// typed once per request, instead of the row handed around as JSON.
//
//   ShopSettings shop = store::read_shop_settings(db);
//   std::string pdf = documents::build_talao_pdf(sale, shop);
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lojix {

struct ShopSettings {
  // Letterhead and documents.
  std::string company_name, nif, address, phone, email;
  std::string receipt_header, receipt_footer;
  std::string paper_size;  // "A4" (also when empty) or anything else for A5
  std::string logo;        // file name under data/uploads, or empty
  std::string lang;
  double vat_rate = 0;
  // Customers' default discounts by type (percent).
  double vip_discount_rate = 0, wholesale_discount_rate = 0;
  // Payroll.
  double inps_employee_rate = 0, inps_employer_rate = 0;
  double absence_base_days = 0;
  bool auto_upload = false;
  bool auto_print_talao = false;

  // From the settings row as JSON (store::Row::to_json): absent or null fields are empty or 0;
  // a number in a text field is written as JSON writes it.
  static ShopSettings from_row(const nlohmann::json& row);
};

// The company's own lines of a letterhead: the name, "NIF: " + nif, the address and "Tel: " +
// phone, each only when not empty (what a document prints while receipt_header is empty).
std::vector<std::string> company_lines(const ShopSettings& shop);

}  // namespace lojix
