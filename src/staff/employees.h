#pragma once
// The employee file the payroll runs on, and the salary advances a month's payroll deducts.
// Employees are never removed: a deleted one is hidden and keeps its payroll history.
#include <cstdint>
#include <string>

#include "common/json_input.h"
#include "common/outcome.h"
#include "store/db.h"

namespace lojix::staff {

// An amount as an input field shows it: whole numbers without decimals ("30000"), others in
// their shortest form ("1500.5").
std::string amount_input(double value);

// Every employee not deleted (all columns), active ones first, then by name.
json employee_rows(store::Db& db);

// The fields of the employee form, trimmed; an employee_id of 0 adds a new employee.
struct EmployeeForm {
  int64_t employee_id = 0;
  std::string name, nif, phone, position, hire_date, inps_number;
  double base_salary = 0;
};
// Overwrites the seven fields of that employee, or inserts a new one.
void save_employee(store::Db& db, const EmployeeForm& form);
// Flips the active flag (an unknown id changes nothing); always ok.
Outcome toggle_employee(store::Db& db, int64_t employee_id);
// Hides the employee and takes them off the payroll; rows and advances stay.
Outcome delete_employee(store::Db& db, int64_t employee_id);

// The refusal of a day or advance date that is not a real YYYY-MM-DD date.
extern const char* const INVALID_DATE;

// POST /api/advances/create: employee_id, amount, advance_date (today when empty), note.
Outcome create_advance(store::Db& db, const json& body);
// Deletes the advance (also ok when there was none).
Outcome delete_advance(store::Db& db, int64_t advance_id);

}  // namespace lojix::staff
