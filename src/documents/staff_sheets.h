#pragma once
// The sheets of the day close and the payroll: the daily settlement (A4), the payslip (A4) and the
// pay receipt an employee signs (A5). Each takes rows as JSON plus the shop's settings and returns
// the bytes of the PDF; it writes no file and touches no database.
#include <string>

#include <nlohmann/json.hpp>

#include "common/shop_settings.h"

namespace lojix::documents {

// `settlement`: the daily_settlements row; `detail`: the parsed detail_json array (may be empty).
std::string build_daily_pdf(const nlohmann::json& settlement, const nlohmann::json& detail, const ShopSettings& shop);
// `row`: the payroll row with the employee's emp_name, nif, position and inps_number.
std::string build_payslip_pdf(const nlohmann::json& row, const ShopSettings& shop);
std::string build_pay_receipt_pdf(const nlohmann::json& row, const ShopSettings& shop);

}  // namespace lojix::documents
