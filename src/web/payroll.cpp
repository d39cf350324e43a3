// Staff and pay: the employee file, salary advances, the monthly payroll and its sheets.
//
// Values of templates/employees.html: rows (every employee not deleted, all columns, plus
// base_salary_fmt and is_active, and edit: the row's edit form values, edit_open), active ones first,
// then by name; new_employee, the new-employee form's values; error, with a form sent back.
// Values of templates/payroll.html: see staff::payroll_page_values (ym, employees, payroll_rows,
// history, settings, advances, adv_map, rates, and the formatted *_fmt / *_input members), plus
// payroll_json, the same rows and rates as JSON text for the page's script.
#include "common/text.h"
#include "staff/employees.h"
#include "staff/payroll.h"
#include "store/db.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

Reply sheet_reply(Request& request, staff::PaySheetKind kind) {
  std::optional<staff::PaySheet> sheet = staff::pay_sheet(request.db(), request.param_int("pid"), kind);
  if (!sheet) return error_page(404);
  return file_reply(std::move(sheet->bytes), "application/pdf", sheet->file_name, false);
}

// The fields of the employee form, shown again as typed when the form comes back with an error.
constexpr const char* EMPLOYEE_FIELDS[] = {"name", "nif", "phone", "position", "base_salary", "hire_date", "inps_number"};

// The employee page; with an error (status 400) the form that was sent, the new one or a row's
// edit form, is shown again open with what was typed.
Reply employees_page(Request& request, const std::string& error) {
  bool again = !error.empty();
  std::string edited = again ? trim(request.form("employee_id")) : "";
  json rows = staff::employee_rows(request.db());
  for (json& row : rows) {
    json edit = json::object();
    bool typed = again && row["id"].dump() == edited;
    for (const char* field : EMPLOYEE_FIELDS) {
      std::string stored = std::string(field) == "base_salary" ? "base_salary_input" : field;
      const json& value = row.contains(stored) ? row[stored] : json();
      edit[field] = typed ? request.form(field) : value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    }
    row["edit"] = std::move(edit);
    row["edit_open"] = typed;
  }
  json fresh = json::object();
  for (const char* field : EMPLOYEE_FIELDS) fresh[field] = again && edited.empty() ? request.form(field) : "";
  json values = {{"rows", rows}, {"has_rows", !rows.empty()}, {"page_title", "员工"}, {"new_employee", fresh}};
  if (!again) return page(request, "employees.html", values);
  values["error"] = error;
  Reply answer = page(request, "employees.html", values);
  answer.status = 400;
  return answer;
}

}  // namespace

void register_payroll_routes(Router& router) {
  router.add("GET", "/employees", [](Request& request) { return employees_page(request, ""); });
  router.add("POST", "/employees", [](Request& request) {
    staff::EmployeeForm form;
    form.employee_id = request.form_int("employee_id", 0);
    form.name = trim(request.form("name"));
    form.nif = trim(request.form("nif"));
    form.phone = trim(request.form("phone"));
    form.position = trim(request.form("position"));
    form.hire_date = trim(request.form("hire_date"));
    form.inps_number = trim(request.form("inps_number"));
    // The salary is money as the pages show it ("30,000"); one that is not an amount answers the
    // form again as typed, with nothing stored.
    auto base_salary = request.form_money("base_salary", 0);
    if (!base_salary) return employees_page(request, invalid_number("基本工资"));
    form.base_salary = *base_salary;
    staff::save_employee(request.db(), form);
    return redirect("/employees");
  });
  router.add("POST", "/api/employees/<eid>/toggle", [](Request& request) {
    return reply(staff::toggle_employee(request.db(), request.param_int("eid")));
  });
  router.add("POST", "/api/employees/<eid>/delete", [](Request& request) {
    return reply(staff::delete_employee(request.db(), request.param_int("eid")));
  });
  router.add("POST", "/api/advances/create", [](Request& request) {
    return reply(staff::create_advance(request.db(), request.json_body()));
  });
  router.add("POST", "/api/advances/<aid>/delete", [](Request& request) {
    return reply(staff::delete_advance(request.db(), request.param_int("aid")));
  });

  router.add("GET", "/payroll", [](Request& request) {
    json values = staff::payroll_page_values(request.db(), request.query("month"));
    values["payroll_json"] = script_json({{"rows", values["payroll_rows"]}, {"rates", values["rates"]}});
    values["page_title"] = "工资";
    return page(request, "payroll.html", values);
  });
  router.add("POST", "/api/payroll/generate", [](Request& request) {
    return reply(staff::generate_payroll(request.db(), request.json_body()));
  });
  router.add("POST", "/api/payroll/update", [](Request& request) {
    return reply(staff::update_payroll(request.db(), request.json_body()));
  });
  router.add("POST", "/api/payroll/settings", [](Request& request) {
    return reply(staff::save_payroll_settings(request.db(), request.json_body()));
  });
  router.add("GET", "/payroll/pdf/<pid>", [](Request& request) { return sheet_reply(request, staff::PaySheetKind::payslip); });
  router.add("GET", "/payroll/receipt/<pid>",
             [](Request& request) { return sheet_reply(request, staff::PaySheetKind::receipt); });
}

}  // namespace lojix::web
