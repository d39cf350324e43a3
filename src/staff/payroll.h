#pragma once
// The monthly payroll: one pay row per active employee and month, its calculation, generation for
// the whole staff, editing one row at a time, the INPS settings and the rows the sheets print.
//
//   PayrollRates rates = payroll_rates(db);           // stored rates with their defaults
//   PayrollFigures pay = _payroll_calc({30000, 2000, 0, 2, 5000}, rates);
//   pay.net_salary;                                     // 21552.73
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_input.h"
#include "common/outcome.h"
#include "store/db.h"

namespace lojix::staff {

// The rates as the calculation uses them: a stored employee rate of 0 or empty counts as 8.5, an
// employer rate of 0 or empty as 16, and the base days are a whole number, 22 when 0 or empty,
// at least 1.
struct PayrollRates {
  double employee_rate = 8.5;
  double employer_rate = 16;
  int64_t base_days = 22;
};
PayrollRates payroll_rates(store::Db& db);
// The same rule over raw stored values (null for an empty column).
PayrollRates effective_rates(const store::Value& employee_rate, const store::Value& employer_rate,
                             const store::Value& base_days);

// What a row holds before the calculation.
struct PayrollInput {
  double base_salary = 0;
  double bonus = 0;
  double leave_pay = 0;
  double absence_days = 0;
  double advance_deduct = 0;
};
struct PayrollFigures {
  double gross = 0;           // base + bonus + leave pay, not rounded
  double inps_deduct = 0;     // gross × employee rate ÷ 100, 2 decimals half-even
  double absence_deduct = 0;  // absence days × base ÷ base days, 2 decimals
  double net_salary = 0;      // gross − the three deductions, 2 decimals; may be negative
};
PayrollFigures _payroll_calc(const PayrollInput& input, const PayrollRates& rates);
// The employer's INPS charge printed on the payslip (never stored).
double employer_charge(double gross, const PayrollRates& rates);

// "PY-" + YYYYMM + "-" + the employee id padded to three digits.
std::string payroll_doc_no(std::string_view month, int64_t employee_id);
// A month "YYYY-MM" (month 01 to 12); anything else, empty included, is the current month.
std::string payroll_month(std::string_view text);

// GET /payroll: ym, employees, payroll_rows, history, settings, advances, adv_map (and the same
// figures formatted for the page: see payroll.cpp).
json payroll_page_values(store::Db& db, std::string_view month_text);
// POST /api/payroll/generate: month.
Outcome generate_payroll(store::Db& db, const json& body);
// POST /api/payroll/update: id and any of bonus, leave_pay, absence_days, advance_deduct, paid.
Outcome update_payroll(store::Db& db, const json& body);
// POST /api/payroll/settings: inps_employee_rate, inps_employer_rate, absence_base_days.
Outcome save_payroll_settings(store::Db& db, const json& body);

// A pay row joined with its employee (emp_name, nif, position, inps_number), or nullopt.
std::optional<json> payroll_sheet_row(store::Db& db, int64_t payroll_id);

// A pay sheet rendered and archived in the payroll folder.
struct PaySheet {
  std::string bytes;
  std::string file_name;
};
enum class PaySheetKind { payslip, receipt };
// nullopt when no pay row has that id.
std::optional<PaySheet> pay_sheet(store::Db& db, int64_t payroll_id, PaySheetKind kind);

}  // namespace lojix::staff
