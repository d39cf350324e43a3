/*
 * Stores the staff list and the salary advances paid to it. Every write opens a store::Tx, runs a
 * single statement and commits before it answers, so a request is stored whole or not at all.
 * Deleting an employee only sets flags, while deleting an advance removes its row. Monthly payroll
 * generation picks up both: it takes employees by their active flag and advances by the month of
 * their date.
 */
#include "staff/employees.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/money.h"
#include "common/text.h"
#include "common/time.h"

namespace lojix::staff {

namespace {

// IS NOT 1 also keeps rows whose deleted is NULL; a plain <> 1 would drop them.
constexpr std::string_view SQL_EMPLOYEES =
    "SELECT * FROM employees WHERE deleted IS NOT 1 ORDER BY active DESC, name, id";
constexpr std::string_view SQL_UPDATE_EMPLOYEE =
    "UPDATE employees SET name = ?, nif = ?, phone = ?, position = ?, hire_date = ?, inps_number = ?, "
    "base_salary = ? WHERE id = ?";
constexpr std::string_view SQL_INSERT_EMPLOYEE =
    "INSERT INTO employees (name, nif, phone, position, hire_date, inps_number, base_salary) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Any active value other than 1, NULL included, becomes 1.
constexpr std::string_view SQL_TOGGLE =
    "UPDATE employees SET active = CASE WHEN active = 1 THEN 0 ELSE 1 END WHERE id = ?";
// The payroll selects its employees by active alone and does not look at deleted, so both columns
// have to change together.
constexpr std::string_view SQL_DELETE_EMPLOYEE = "UPDATE employees SET deleted = 1, active = 0 WHERE id = ?";
constexpr std::string_view SQL_INSERT_ADVANCE =
    "INSERT INTO salary_advances (employee_id, amount, advance_date, note) VALUES (?, ?, ?, ?)";
constexpr std::string_view SQL_DELETE_ADVANCE = "DELETE FROM salary_advances WHERE id = ?";

}  // namespace

std::string amount_input(double value) {
  // The bound keeps the cast inside int64_t and also turns away infinity, which equals its own
  // floor. 30000.0 gives "30000", while 1500.5 goes to shortest_decimal.
  if (std::floor(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<int64_t>(value));
  return shortest_decimal(value);
}

const char* const INVALID_DATE = "日期无效（格式 YYYY-MM-DD）";

json employee_rows(store::Db& db) {
  json rows = json::array();
  for (const store::Row& row : db.query(SQL_EMPLOYEES)) {
    json entry = row.to_json();
    entry["base_salary_fmt"] = dinheiro(row.real("base_salary"));
    entry["base_salary_input"] = amount_input(row.real("base_salary"));
    entry["is_active"] = row.integer("active") == 1;
    rows.push_back(std::move(entry));
  }
  return rows;
}

// An edit leaves active and deleted as they are, and an id that matches no row changes nothing.
void save_employee(store::Db& db, const EmployeeForm& form) {
  store::Tx tx(db);
  if (form.employee_id != 0) {
    db.execute(SQL_UPDATE_EMPLOYEE, {form.name, form.nif, form.phone, form.position, form.hire_date, form.inps_number,
                                     form.base_salary, form.employee_id});
  } else {
    db.execute(SQL_INSERT_EMPLOYEE, {form.name, form.nif, form.phone, form.position, form.hire_date, form.inps_number,
                                     form.base_salary});
  }
  tx.commit();
}

Outcome toggle_employee(store::Db& db, int64_t employee_id) {
  store::Tx tx(db);
  db.execute(SQL_TOGGLE, {employee_id});
  tx.commit();
  return success();
}

Outcome delete_employee(store::Db& db, int64_t employee_id) {
  store::Tx tx(db);
  db.execute(SQL_DELETE_EMPLOYEE, {employee_id});
  tx.commit();
  return success();
}

Outcome create_advance(store::Db& db, const json& body) {
  int64_t employee_id = json_id(body, "employee_id");
  double amount = json_number(body, "amount", 0);
  std::string date = trim(json_text(body, "advance_date"));
  std::string note = trim(json_text(body, "note"));
  if (employee_id == 0 || amount <= 0) return refusal("员工和金额必填");
  if (date.empty()) date = today_local();
  // The date's month decides which payroll deducts the advance: one that is not a date would be
  // paid out and never deducted.
  if (!is_valid_date(date)) return refusal(INVALID_DATE);
  store::Tx tx(db);
  db.execute(SQL_INSERT_ADVANCE, {employee_id, amount, date, note});
  // Taken right after the insert, before another insert can replace it.
  int64_t advance_id = db.last_insert_id();
  tx.commit();
  return success({{"id", advance_id}});
}

Outcome delete_advance(store::Db& db, int64_t advance_id) {
  store::Tx tx(db);
  db.execute(SQL_DELETE_ADVANCE, {advance_id});
  tx.commit();
  return success();
}

}  // namespace lojix::staff
