/*
 * Reads the settings row, held as JSON, into a typed ShopSettings and derives the letterhead lines
 * from the result. Each field goes through one of two lenient readers, for text or for numbers, so
 * a missing or null column becomes empty or 0 instead of an exception. The letterhead lines are
 * built from the typed struct alone.
 */
#include "common/shop_settings.h"

#include <nlohmann/json.hpp>

namespace lojix {

namespace {

std::string text_field(const nlohmann::json& row, const char* key) {
  auto found = row.find(key);
  if (found == row.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  // Other JSON types become their JSON text, so the number 2400 in a text column reads as "2400".
  return found->dump();
}

double number_field(const nlohmann::json& row, const char* key) {
  auto found = row.find(key);
  // Only JSON numbers count: the string "15" gives 0. The two flags are read through here as well,
  // so they must arrive as numbers.
  if (found == row.end() || !found->is_number()) return 0;
  return found->get<double>();
}

}  // namespace

ShopSettings ShopSettings::from_row(const nlohmann::json& row) {
  ShopSettings shop;
  // Anything but an object, such as null, yields the defaults: empty texts, zero rates, both flags
  // off.
  if (!row.is_object()) return shop;
  shop.company_name = text_field(row, "company_name");
  shop.nif = text_field(row, "nif");
  shop.address = text_field(row, "address");
  shop.phone = text_field(row, "phone");
  shop.email = text_field(row, "email");
  shop.receipt_header = text_field(row, "receipt_header");
  shop.receipt_footer = text_field(row, "receipt_footer");
  shop.paper_size = text_field(row, "paper_size");
  shop.logo = text_field(row, "logo");
  shop.lang = text_field(row, "lang");
  shop.vat_rate = number_field(row, "vat_rate");
  shop.vip_discount_rate = number_field(row, "vip_discount_rate");
  shop.wholesale_discount_rate = number_field(row, "wholesale_discount_rate");
  shop.inps_employee_rate = number_field(row, "inps_employee_rate");
  shop.inps_employer_rate = number_field(row, "inps_employer_rate");
  shop.absence_base_days = number_field(row, "absence_base_days");
  shop.auto_upload = number_field(row, "auto_upload") != 0;
  shop.auto_print_talao = number_field(row, "auto_print_talao") != 0;
  return shop;
}

std::vector<std::string> company_lines(const ShopSettings& shop) {
  std::vector<std::string> lines;
  if (!shop.company_name.empty()) lines.push_back(shop.company_name);
  if (!shop.nif.empty()) lines.push_back("NIF: " + shop.nif);
  if (!shop.address.empty()) lines.push_back(shop.address);
  if (!shop.phone.empty()) lines.push_back("Tel: " + shop.phone);
  return lines;
}

}  // namespace lojix
