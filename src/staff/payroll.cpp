/*
 * Turns salaries, extras, absences and advances into one stored pay row per employee and month,
 * and reads those rows back for the page and the printed sheets. Generation and editing both go
 * through _payroll_calc with the rates of payroll_rates, so stored deductions and net salaries
 * follow one rule. Generation has to come first: edits and sheets address a row by its id. Saving
 * new rates leaves stored rows alone; a row takes them when it is next generated or edited. Each
 * of these writes reads its rows and rates inside the transaction that stores the result.
 */
#include "staff/payroll.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/money.h"
#include "common/time.h"
#include "documents/staff_sheets.h"
#include "sales/sale_document.h"
#include "store/schema.h"
#include "staff/employees.h"

namespace lojix::staff {

namespace {

// The initial values of PayrollRates repeat these three numbers and apply when there is no
// settings row, so a change here has to be made there too.
constexpr double DEFAULT_EMPLOYEE_RATE = 8.5;
constexpr double DEFAULT_EMPLOYER_RATE = 16;
constexpr int64_t DEFAULT_BASE_DAYS = 22;

constexpr std::string_view SQL_RATES =
    "SELECT inps_employee_rate, inps_employer_rate, absence_base_days, company_name FROM settings WHERE id = 1";
// Needs no test on deleted, because delete_employee clears active as well.
constexpr std::string_view SQL_ACTIVE_EMPLOYEES = "SELECT * FROM employees WHERE active = 1 ORDER BY name, id";
constexpr std::string_view SQL_MONTH_ROWS = "SELECT * FROM payroll WHERE year_month = ?";
// The advances a month deducts: those whose date begins with the month.
constexpr std::string_view SQL_MONTH_ADVANCE_SUMS =
    "SELECT employee_id, SUM(amount) total FROM salary_advances WHERE substr(advance_date, 1, 7) = ? "
    "GROUP BY employee_id";
// The LEFT JOIN keeps an advance whose employee row is missing, with a null emp_name.
constexpr std::string_view SQL_MONTH_ADVANCES =
    "SELECT a.*, e.name emp_name FROM salary_advances a LEFT JOIN employees e ON e.id = a.employee_id "
    "WHERE substr(a.advance_date, 1, 7) = ? ORDER BY a.advance_date, a.id";
// SUM(paid) is the number of paid rows because update_payroll writes only 0 or 1 for a paid value
// it is given. The limit counts months that have pay rows, not calendar months.
constexpr std::string_view SQL_HISTORY =
    "SELECT year_month, COUNT(*) n, COALESCE(SUM(net_salary), 0) net, COALESCE(SUM(inps_deduct), 0) inps, "
    "COALESCE(SUM(paid), 0) paid_n FROM payroll GROUP BY year_month ORDER BY year_month DESC LIMIT 24";
// A new row starts with no bonus, leave pay or absence; paid is not listed and takes the column's
// default.
constexpr std::string_view SQL_INSERT_ROW =
    "INSERT INTO payroll (doc_no, year_month, employee_id, base_salary, bonus, leave_pay, absence_days, "
    "absence_deduct, advance_deduct, inps_deduct, net_salary) VALUES (?, ?, ?, ?, 0, 0, 0, ?, ?, ?, ?)";
// A later run rewrites only what the month's advances and the rates decide.
constexpr std::string_view SQL_REGENERATE_ROW =
    "UPDATE payroll SET advance_deduct = ?, inps_deduct = ?, absence_deduct = ?, net_salary = ? WHERE id = ?";
constexpr std::string_view SQL_ROW = "SELECT * FROM payroll WHERE id = ?";
// base_salary is not among the columns, so a row keeps the salary it was created with even after
// the employee's own salary changes.
constexpr std::string_view SQL_UPDATE_ROW =
    "UPDATE payroll SET bonus = ?, leave_pay = ?, absence_days = ?, advance_deduct = ?, inps_deduct = ?, "
    "absence_deduct = ?, net_salary = ?, paid = ? WHERE id = ?";
constexpr std::string_view SQL_SAVE_SETTINGS =
    "UPDATE settings SET inps_employee_rate = ?, inps_employer_rate = ?, absence_base_days = ? WHERE id = 1";
// The LEFT JOIN still finds the pay row when its employee is missing; the joined fields are then
// null.
constexpr std::string_view SQL_SHEET_ROW =
    "SELECT p.*, e.name emp_name, e.nif, e.position, e.inps_number FROM payroll p "
    "LEFT JOIN employees e ON e.id = p.employee_id WHERE p.id = ?";

// The test for empty is needed because all_of is true on an empty range.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PayrollInput input_of(const store::Row& row) {
  return {row.real("base_salary"), row.real("bonus"), row.real("leave_pay"), row.real("absence_days"),
          row.real("advance_deduct")};
}

// The page's view of one row: the values of the row plus their money texts.
void add_formatted(json& entry) {
  // A value that is null or not a number counts as 0; operator[] inserts a missing key into the
  // entry as null.
  auto number = [&](const char* key) { return entry[key].is_number() ? entry[key].get<double>() : 0.0; };
  PayrollInput input{number("base_salary"), number("bonus"), number("leave_pay"), number("absence_days"),
                     number("advance_deduct")};
  // The gross has no column in the statements above, so it is added up again here as _payroll_calc
  // does it.
  entry["gross_fmt"] = dinheiro(input.base_salary + input.bonus + input.leave_pay);
  for (const char* key : {"base_salary", "bonus", "leave_pay", "advance_deduct", "inps_deduct", "absence_deduct"}) {
    entry[std::string(key) + "_fmt"] = dinheiro(number(key));
    entry[std::string(key) + "_input"] = amount_input(number(key));
  }
  entry["absence_days_input"] = general_number(number("absence_days"));
  // A row not generated yet has a null net salary and shows a dash, which keeps it apart from a
  // calculated net of zero.
  entry["net_fmt"] = entry["net_salary"].is_number() ? json(dinheiro(entry["net_salary"].get<double>())) : json("—");
  entry["negative"] = entry["net_salary"].is_number() && entry["net_salary"].get<double>() < 0;
  entry["is_paid"] = entry["paid"].is_number() && entry["paid"].get<double>() != 0;
}

}  // namespace

// Zero means "not set", so a rate of exactly 0 cannot be configured. Stored values 0, 0 and -3
// give 8.5, 16 and 1: the default replaces only a zero, and the lower bound of 1 catches negative
// days.
PayrollRates effective_rates(const store::Value& employee_rate, const store::Value& employer_rate,
                             const store::Value& base_days) {
  PayrollRates rates;
  double employee = employee_rate.as_double();
  double employer = employer_rate.as_double();
  rates.employee_rate = employee == 0 ? DEFAULT_EMPLOYEE_RATE : employee;
  rates.employer_rate = employer == 0 ? DEFAULT_EMPLOYER_RATE : employer;
  int64_t days = base_days.as_int();
  rates.base_days = std::max<int64_t>(days == 0 ? DEFAULT_BASE_DAYS : days, 1);
  return rates;
}

PayrollRates payroll_rates(store::Db& db) {
  auto row = db.query_one(SQL_RATES);
  if (!row) return PayrollRates{};
  return effective_rates((*row)["inps_employee_rate"], (*row)["inps_employer_rate"], (*row)["absence_base_days"]);
}

// Each deduction is rounded before it is subtracted, so the net agrees with the two-decimal
// amounts stored beside it. With base 30000, bonus 2000, 2 absence days, an advance of 5000 and
// the default rates: gross 32000, INPS 2720, absence 2 × 30000 ÷ 22 = 2727.27, net 21552.73.
PayrollFigures _payroll_calc(const PayrollInput& input, const PayrollRates& rates) {
  PayrollFigures figures;
  figures.gross = input.base_salary + input.bonus + input.leave_pay;
  figures.inps_deduct = round2(figures.gross * (rates.employee_rate / 100));
  // An absent day costs a share of the base salary only; bonus and leave pay do not raise it. The
  // bound prevents a division by zero when a caller fills in the rates itself.
  double day_rate = input.base_salary / static_cast<double>(std::max<int64_t>(rates.base_days, 1));
  figures.absence_deduct = round2(input.absence_days * day_rate);
  figures.net_salary = round2(figures.gross - figures.inps_deduct - figures.absence_deduct - input.advance_deduct);
  return figures;
}

// Does not enter the net salary. A gross of 32000 at 16 gives 5120.
double employer_charge(double gross, const PayrollRates& rates) { return round2(gross * rates.employer_rate / 100); }

// "2025-03" and employee 7 give "PY-202503-007". Three digits are a minimum: id 1234 is written in
// full. The number depends on month and employee alone, so a second row for the same pair would
// repeat it.
std::string payroll_doc_no(std::string_view month, int64_t employee_id) {
  std::string compact;
  for (char c : month)
    if (c != '-') compact += c;
  char id[32];
  std::snprintf(id, sizeof id, "%03lld", static_cast<long long>(employee_id));
  return "PY-" + compact + "-" + id;
}

std::string payroll_month(std::string_view text) {
  // The length is tested first so that the fixed positions read after it exist. "2025-13" passes
  // this line, fails the month range below and ends as the current month.
  if (text.size() == 7 && text[4] == '-' && is_digits(text.substr(0, 4)) && is_digits(text.substr(5, 2))) {
    int month = (text[5] - '0') * 10 + (text[6] - '0');
    if (month >= 1 && month <= 12) return std::string(text);
  }
  return this_month();
}

// Shows one entry for each active employee: the stored pay row when the month has one, otherwise a
// preview with the advances already filled in. Nothing is written, so opening a month does not
// generate it.
json payroll_page_values(store::Db& db, std::string_view month_text) {
  std::string month = payroll_month(month_text);
  // One snapshot covers all the queries, so employees, pay rows and advances belong to the same
  // state of the database. It ends before the JSON is built, which works on rows already in
  // memory.
  store::ReadSnapshot snapshot(db);
  PayrollRates rates = payroll_rates(db);
  std::vector<store::Row> employees = db.query(SQL_ACTIVE_EMPLOYEES);
  std::map<int64_t, store::Row> rows;
  // Should an employee have two rows in the month, emplace keeps the first one read.
  for (store::Row& row : db.query(SQL_MONTH_ROWS, {month})) rows.emplace(row.integer("employee_id"), std::move(row));
  std::vector<store::Row> advances = db.query(SQL_MONTH_ADVANCES, {month});
  std::vector<store::Row> history = db.query(SQL_HISTORY);
  auto settings = db.query_one(SQL_RATES);
  snapshot.end();

  // adv_map: each employee's advances of the month, rounded after each addition.
  std::map<int64_t, double> advance_sums;
  json advances_view = json::array();
  for (const store::Row& advance : advances) {
    double& sum = advance_sums[advance.integer("employee_id")];
    sum = round2(sum + advance.real("amount"));
    json entry = advance.to_json();
    entry["amount_fmt"] = dinheiro(advance.real("amount"));
    advances_view.push_back(std::move(entry));
  }
  json adv_map = json::object();
  for (const auto& [employee_id, sum] : advance_sums) adv_map[std::to_string(employee_id)] = sum;

  json payroll_rows = json::array();
  json employees_view = json::array();
  // The loop runs over active employees, so the row of someone since deactivated is not listed
  // here, although the history totals still include it.
  for (const store::Row& employee : employees) {
    int64_t employee_id = employee.integer("id");
    employees_view.push_back(employee.to_json());
    json entry;
    auto found = rows.find(employee_id);
    // Salary and deductions come from the stored row, names and numbers from the employee as it is
    // now. The stored advance_deduct can therefore differ from adv_map until the month is
    // generated again.
    if (found != rows.end()) {
      entry = found->second.to_json();
      entry["emp_name"] = employee.text("name");
      entry["nif"] = employee.text("nif");
      entry["inps_number"] = employee.text("inps_number");
      entry["position"] = employee.text("position");
      entry["generated"] = true;
    } else {
      auto sum = advance_sums.find(employee_id);
      // An id of 0 and a generated of false mark an entry without a pay row. Its deductions stay
      // at 0 and its net is null because _payroll_calc has not run for it.
      entry = {{"id", 0},
               {"emp_name", employee.text("name")},
               {"nif", employee.text("nif")},
               {"emp_id", employee_id},
               {"base_salary", employee.real("base_salary")},
               {"bonus", 0},
               {"leave_pay", 0},
               {"absence_days", 0},
               {"inps_deduct", 0},
               {"absence_deduct", 0},
               {"paid", 0},
               {"advance_deduct", sum == advance_sums.end() ? 0.0 : sum->second},
               {"net_salary", nullptr},
               {"generated", false}};
    }
    add_formatted(entry);
    entry["index"] = payroll_rows.size();
    payroll_rows.push_back(std::move(entry));
  }

  json history_view = json::array();
  for (const store::Row& month_row : history) {
    json entry = month_row.to_json();
    entry["net_fmt"] = dinheiro(month_row.real("net"));
    entry["inps_fmt"] = dinheiro(month_row.real("inps"));
    history_view.push_back(std::move(entry));
  }

  json settings_view = json::object();
  // These are the raw settings, null where the column is empty; the rates with their defaults
  // applied go into values["rates"] below.
  settings_view["inps_employee_rate"] = settings ? (*settings)["inps_employee_rate"].to_json() : json(nullptr);
  settings_view["inps_employer_rate"] = settings ? (*settings)["inps_employer_rate"].to_json() : json(nullptr);
  settings_view["absence_base_days"] = settings ? (*settings)["absence_base_days"].to_json() : json(nullptr);
  // The page's letterhead still names the shop.
  settings_view["company_name"] = settings ? (*settings)["company_name"].to_json() : json(nullptr);

  json values = json::object();
  values["ym"] = month;
  values["employees"] = employees_view;
  values["payroll_rows"] = payroll_rows;
  values["history"] = history_view;
  values["settings"] = settings_view;
  values["advances"] = advances_view;
  values["adv_map"] = adv_map;
  values["has_rows"] = !payroll_rows.empty();
  values["has_employees"] = !employees_view.empty();
  values["has_advances"] = !advances_view.empty();
  values["has_history"] = !history_view.empty();
  // What the page's script needs to recalculate a row as it is typed, by the server's rule.
  values["rates"] = {{"employee_rate", rates.employee_rate},
                     {"employer_rate", rates.employer_rate},
                     {"base_days", rates.base_days}};
  values["rates_employee_text"] = general_number(rates.employee_rate);
  values["rates_employer_text"] = general_number(rates.employer_rate);
  values["rates_days_text"] = std::to_string(rates.base_days);
  return values;
}

// Adds the month's missing rows and recalculates the existing ones, all in one transaction, so it
// can be repeated after advances or rates change. Rows of employees who are no longer active are
// left untouched.
Outcome generate_payroll(store::Db& db, const json& body) {
  // Anything but a YYYY-MM text, a number included, is the current month.
  auto given = body.find("month");
  std::string month = payroll_month(given != body.end() && given->is_string() ? given->get<std::string>() : "");
  store::Tx tx(db);
  PayrollRates rates = payroll_rates(db);
  std::vector<store::Row> employees = db.query(SQL_ACTIVE_EMPLOYEES);
  std::map<int64_t, store::Row> rows;
  for (store::Row& row : db.query(SQL_MONTH_ROWS, {month})) rows.emplace(row.integer("employee_id"), std::move(row));
  std::map<int64_t, double> advance_sums;
  for (const store::Row& sum : db.query(SQL_MONTH_ADVANCE_SUMS, {month}))
    advance_sums[sum.integer("employee_id")] = sum.real("total");

  int64_t created = 0, updated = 0;
  for (const store::Row& employee : employees) {
    int64_t employee_id = employee.integer("id");
    auto sum = advance_sums.find(employee_id);
    double advance = sum == advance_sums.end() ? 0.0 : round2(sum->second);
    auto existing = rows.find(employee_id);
    if (existing != rows.end()) {
      // Bonus, leave pay, absence days and base salary come from the row, so earlier edits to them
      // survive. The advance does not: the month's sum replaces an advance_deduct that was typed
      // in by hand.
      PayrollInput input = input_of(existing->second);
      input.advance_deduct = advance;
      PayrollFigures pay = _payroll_calc(input, rates);
      db.execute(SQL_REGENERATE_ROW,
                 {advance, pay.inps_deduct, pay.absence_deduct, pay.net_salary, existing->second.integer("id")});
      ++updated;
    } else {
      // Copies the employee's present salary into the row; later runs work from that copy.
      PayrollInput input{employee.real("base_salary"), 0, 0, 0, advance};
      PayrollFigures pay = _payroll_calc(input, rates);
      db.execute(SQL_INSERT_ROW, {payroll_doc_no(month, employee_id), month, employee_id, input.base_salary,
                                  pay.absence_deduct, advance, pay.inps_deduct, pay.net_salary});
      ++created;
    }
  }
  tx.commit();
  return success({{"created", created}, {"updated", updated}});
}

// Changes the fields the request names, keeps the others from the stored row and recalculates the
// deductions and the net from the mix.
Outcome update_payroll(store::Db& db, const json& body) {
  int64_t payroll_id = json_id(body, "id");
  // Every value is read before the write begins: one that does not parse ends the request with
  // nothing stored.
  auto given = [&](const char* key) -> std::optional<double> {
    // Absent and null both mean "keep the stored value", whereas a 0 replaces it; the optional
    // keeps the two cases apart.
    if (!body.contains(key) || body[key].is_null()) return std::nullopt;
    return json_value_number(body[key], 0);
  };
  std::optional<double> bonus = given("bonus"), leave_pay = given("leave_pay"),
                        absence_days = given("absence_days"), advance_deduct = given("advance_deduct");
  std::optional<int64_t> paid;
  if (body.contains("paid") && !body["paid"].is_null()) {
    const json& value = body["paid"];
    // Any non-empty text counts as paid, "0" and "false" included; an array or object counts as
    // not paid.
    bool on = false;
    if (value.is_boolean()) on = value.get<bool>();
    else if (value.is_number()) on = value.get<double>() != 0;
    else if (value.is_string()) on = !value.get<std::string>().empty();
    paid = on ? 1 : 0;
  }

  store::Tx tx(db);
  // Read inside the transaction, so the values that are kept come from the same state the update
  // is written to.
  auto row = db.query_one(SQL_ROW, {payroll_id});
  if (!row) return refusal("工资单不存在", 404);
  PayrollInput input = input_of(*row);
  if (bonus) input.bonus = *bonus;
  if (leave_pay) input.leave_pay = *leave_pay;
  if (absence_days) input.absence_days = *absence_days;
  if (advance_deduct) input.advance_deduct = *advance_deduct;
  int64_t paid_flag = paid ? *paid : row->integer("paid");
  // Runs even when the request only sets paid, so the row then takes the rates in force now.
  PayrollFigures pay = _payroll_calc(input, payroll_rates(db));
  db.execute(SQL_UPDATE_ROW, {input.bonus, input.leave_pay, input.absence_days, input.advance_deduct, pay.inps_deduct,
                              pay.absence_deduct, pay.net_salary, paid_flag, payroll_id});
  tx.commit();
  return success({{"net_salary", pay.net_salary}});
}

Outcome save_payroll_settings(store::Db& db, const json& body) {
  double employee_rate = json_number(body, "inps_employee_rate", 0);
  double employer_rate = json_number(body, "inps_employer_rate", 0);
  int64_t base_days = json_id(body, "absence_base_days", 0);
  // A zero is stored as the default itself, so the settings form shows the number in use
  // afterwards. Base days of 0 become 22, and negative ones become 1 through the bound below.
  if (employee_rate == 0) employee_rate = DEFAULT_EMPLOYEE_RATE;
  if (employer_rate == 0) employer_rate = DEFAULT_EMPLOYER_RATE;
  if (base_days == 0) base_days = DEFAULT_BASE_DAYS;
  base_days = std::max<int64_t>(base_days, 1);
  store::Tx tx(db);
  db.execute(SQL_SAVE_SETTINGS, {employee_rate, employer_rate, base_days});
  tx.commit();
  return success();
}

std::optional<json> payroll_sheet_row(store::Db& db, int64_t payroll_id) {
  auto row = db.query_one(SQL_SHEET_ROW, {payroll_id});
  if (!row) return std::nullopt;
  return row->to_json();
}

// Renders from the stored row without recalculating it, archives the bytes and returns the same
// bytes. The two kinds have different name endings, so the payslip and the receipt of one row do
// not share a file name: "PY-202503-007_contracheque.pdf" and "PY-202503-007_recibo.pdf".
std::optional<PaySheet> pay_sheet(store::Db& db, int64_t payroll_id, PaySheetKind kind) {
  std::optional<json> row = payroll_sheet_row(db, payroll_id);
  if (!row) return std::nullopt;
  ShopSettings settings = store::read_shop_settings(db);
  PaySheet sheet;
  // A doc_no that is not text leaves just the ending as the file name.
  std::string doc_no = (*row)["doc_no"].is_string() ? (*row)["doc_no"].get<std::string>() : "";
  if (kind == PaySheetKind::payslip) {
    sheet.bytes = documents::build_payslip_pdf(*row, settings);
    sheet.file_name = doc_no + "_contracheque.pdf";
  } else {
    sheet.bytes = documents::build_pay_receipt_pdf(*row, settings);
    sheet.file_name = doc_no + "_recibo.pdf";
  }
  sales::_save_doc("payroll", sheet.file_name, sheet.bytes);
  return sheet;
}

}  // namespace lojix::staff
