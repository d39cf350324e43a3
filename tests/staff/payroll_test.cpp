/*
 * Checks the payroll calculation and the database operations built on it. The first tests call
 * functions that take no database: amounts from given inputs and rates, defaults for stored rates,
 * document numbers and month strings. The others share a fixture with a database: they add
 * employees and advances, generate a month, edit rows and read them back. Generation comes before
 * an edit, because an edit needs the id of a stored row. A change to advances or rates reaches a
 * stored row when its month is generated again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "common/time.h"
#include "staff/employees.h"
#include "staff/payroll.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

using staff::_payroll_calc;
using staff::PayrollInput;
using staff::PayrollRates;

// The input lists base salary, bonus, leave pay, absence days and advances, in that order. INPS is
// taken on the gross, 32,000 × 8.5 % = 2,720, while an absent day costs a share of the base alone,
// so the bonus stays out of it. Net is 32,000 - 2,720 - 2,727.27 - 5,000 = 21,552.73.
TEST(PayrollCalc, TheWorkedExample) {
  // Base 30,000, bonus 2,000, 2 days of absence, advances of 5,000, default rates.
  staff::PayrollFigures pay = _payroll_calc({30000, 2000, 0, 2, 5000}, PayrollRates{});
  // EXPECT_EQ compares doubles with no tolerance, so an amount must come back as the very double
  // that the two-decimal literal gives.
  EXPECT_EQ(pay.gross, 32000);
  EXPECT_EQ(pay.inps_deduct, 2720);
  EXPECT_EQ(pay.absence_deduct, 2727.27);  // 2 × 30,000 / 22 = 2,727.2727…
  EXPECT_EQ(pay.net_salary, 21552.73);
}

TEST(PayrollCalc, HalfCentsRoundToEven) {
  // Exact binary halves of a cent (multiples of 1/8) go to the even cent; values just below or
  // above a printed half go the way their binary value lies.
  struct Case {
    const char* what;
    PayrollInput input;
    double employee_rate;
    int64_t base_days;
    double inps, absence, net;
  };
  // Net is worked out from deductions already rounded to the cent. In the first case 0.25 - 0.12 =
  // 0.13, where the unrounded 0.125 would leave 0.125 and round to 0.12. The rate of 0.0001 %
  // makes INPS so small that it rounds to 0 and leaves the other amounts alone.
  const Case cases[] = {
      // INPS at 50 %: 0.25 × 0.5 = 0.125 exactly -> 0.12; 0.75 × 0.5 = 0.375 -> 0.38.
      {"inps tie down", {0.25, 0, 0, 0, 0}, 50, 22, 0.12, 0, 0.13},
      {"inps tie up", {0.75, 0, 0, 0, 0}, 50, 22, 0.38, 0, 0.37},
      // INPS at 12.5 % of 1 and of 3: 0.125 -> 0.12, 0.375 -> 0.38.
      {"inps tie on bonus", {0, 1, 0, 0, 0}, 12.5, 22, 0.12, 0, 0.88},
      {"inps tie on leave pay", {0, 0, 3, 0, 0}, 12.5, 22, 0.38, 0, 2.62},
      // Absence: base 0.25 over 1 day, half a day = 0.125 -> 0.12; 1.5 days of 0.25 = 0.375 -> 0.38.
      {"absence tie down", {0.25, 0, 0, 0.5, 0}, 0.0001, 1, 0, 0.12, 0.13},
      {"absence tie up", {0.25, 0, 0, 1.5, 0}, 0.0001, 1, 0, 0.38, -0.13},
      // Net: 0.125 and 0.375 left after a negligible INPS.
      {"net tie down", {0.125, 0, 0, 0, 0}, 0.0001, 22, 0, 0, 0.12},
      {"net tie up", {0.375, 0, 0, 0, 0}, 0.0001, 22, 0, 0, 0.38},
      // 2.675 is stored as 2.67499999…: it rounds down although it prints as a half.
      {"binary value below the half", {0, 2.675, 0, 0, 0}, 100, 22, 2.67, 0, 0},
      // 1.045 is stored as 1.04499999…, 1.115 as 1.11499999… (× 100 gives exactly 111.5, a false
      // tie), 2.345 as 2.34500000…2.
      {"below", {1.045, 0, 0, 0, 0}, 0.0001, 22, 0, 0, 1.04},
      {"below, false tie", {1.115, 0, 0, 0, 0}, 0.0001, 22, 0, 0, 1.11},
      {"above", {2.345, 0, 0, 0, 0}, 0.0001, 22, 0, 0, 2.35},
      // Advances larger than the pay: the net is negative, not held at 0.
      {"negative net", {1000, 0, 0, 0, 2000}, 10, 22, 100, 0, -1100},
  };
  for (const Case& c : cases) {
    PayrollRates rates;
    rates.employee_rate = c.employee_rate;
    rates.base_days = c.base_days;
    staff::PayrollFigures pay = _payroll_calc(c.input, rates);
    EXPECT_EQ(pay.inps_deduct, c.inps) << c.what;
    EXPECT_EQ(pay.absence_deduct, c.absence) << c.what;
    EXPECT_EQ(pay.net_salary, c.net) << c.what;
  }
}

// Zero and empty values take the default, but a negative day count does not: -4 is raised to 1,
// since the absence deduction divides by it. 21.9 is cut to 21, not rounded to 22.
TEST(PayrollCalc, StoredRatesAndTheirDefaults) {
  using store::Value;
  struct Case {
    Value employee, employer, days;
    double employee_rate, employer_rate;
    int64_t base_days;
  };
  const Case cases[] = {
      {Value(8.5), Value(16.0), Value(22), 8.5, 16, 22},
      {Value(0.0), Value(0), Value(0), 8.5, 16, 22},           // 0 takes the default
      {Value(), Value(), Value(), 8.5, 16, 22},                // empty column
      {Value(""), Value(""), Value(""), 8.5, 16, 22},          // empty text
      {Value(11.0), Value(20.5), Value(26), 11, 20.5, 26},
      {Value(8.5), Value(16), Value(1), 8.5, 16, 1},
      {Value(8.5), Value(16), Value(-4), 8.5, 16, 1},          // at least one day
      {Value(8.5), Value(16), Value(21.9), 8.5, 16, 21},       // a whole number of days
  };
  for (const Case& c : cases) {
    PayrollRates rates = staff::effective_rates(c.employee, c.employer, c.days);
    EXPECT_EQ(rates.employee_rate, c.employee_rate);
    EXPECT_EQ(rates.employer_rate, c.employer_rate);
    EXPECT_EQ(rates.base_days, c.base_days);
  }
  // With one base day, one day of absence costs the whole base salary.
  PayrollRates one_day;
  one_day.base_days = 1;
  EXPECT_EQ(_payroll_calc({30000, 0, 0, 1, 0}, one_day).absence_deduct, 30000);
}

// The number joins the month without its dash to the employee id, padded to at least three digits:
// 7 gives 007, while 2345 is kept whole.
TEST(PayrollCalc, NumbersAndMonths) {
  EXPECT_EQ(staff::payroll_doc_no("2025-03", 7), "PY-202503-007");
  EXPECT_EQ(staff::payroll_doc_no("2025-03", 45), "PY-202503-045");
  EXPECT_EQ(staff::payroll_doc_no("2025-03", 2345), "PY-202503-2345");
  for (const char* good : {"2025-03", "1999-12", "2025-01"}) EXPECT_EQ(staff::payroll_month(good), good);
  // Each of these breaks the form of four digits, a dash and a month from 01 to 12. The text is
  // not trimmed or cut to fit, so a leading space or a day at the end also leads to the current
  // month, without an error.
  for (const char* bad : {"", "2025-3", "2025-13", "2025-00", "2025/03", "abcd-ef", "2025-03-01", " 2025-03"}) {
    EXPECT_EQ(staff::payroll_month(bad), this_month()) << bad;
  }
}

class Payroll : public DomainTest {
 protected:
  // Writes the row directly, so a test can start from an inactive or deleted employee without the
  // form and the toggle. The id has to be read before another insert takes its place.
  int64_t add_employee(const std::string& name, double base, int active = 1, int deleted = 0) {
    db.execute("INSERT INTO employees (name, nif, position, base_salary, active, deleted) VALUES (?, '', '', ?, ?, ?)",
               {name, base, active, deleted});
    return db.last_insert_id();
  }
  // Goes through create_advance, so amount and date must pass its checks. The return type is void
  // because ASSERT_EQ needs that; a failure leaves this helper only, and the calling test goes on.
  void add_advance(int64_t employee, double amount, const std::string& date) {
    ASSERT_EQ(staff::create_advance(db, {{"employee_id", employee}, {"amount", amount}, {"advance_date", date}}).status, 200);
  }
  // Looks up by employee and month, the pair that generation keeps to one row. A missing row comes
  // back as JSON null, which lets tests check for absence with is_null().
  json row_of(int64_t employee, const std::string& month) {
    auto row = db.query_one("SELECT * FROM payroll WHERE employee_id = ? AND year_month = ?", {employee, month});
    return row ? row->to_json() : json(nullptr);
  }
};

// Generates a month, changes what feeds it, and generates again. The second run must take the
// advances afresh and recalculate, yet keep what the owner typed and the salary already in the
// row.
TEST_F(Payroll, GeneratingTwiceRewritesOnlyTheCalculatedFields) {
  int64_t ana = add_employee("Ana", 30000);
  int64_t rui = add_employee("Rui", 45000);
  add_employee("Zé (inactive)", 20000, 0);
  add_advance(ana, 3000, "2025-03-02");
  add_advance(ana, 2000, "2025-03-31");  // the last day of the month counts for the month
  add_advance(ana, 999, "2025-04-01");

  Outcome first = staff::generate_payroll(db, {{"month", "2025-03"}});
  ASSERT_EQ(first.status, 200);
  // Three employees give two rows, as the inactive one is passed over.
  EXPECT_EQ(first.body["created"], 2);
  EXPECT_EQ(first.body["updated"], 0);
  json ana_row = row_of(ana, "2025-03");
  EXPECT_EQ(ana_row["doc_no"], staff::payroll_doc_no("2025-03", ana));
  // 3,000 + 2,000; the 999 dated 1 April belongs to the next month.
  EXPECT_EQ(ana_row["advance_deduct"].get<double>(), 5000);
  EXPECT_EQ(ana_row["paid"], 0);

  // The owner edits bonus, absence and paid; then an advance arrives, the salary changes and
  // a hand-typed advance is entered: the next run takes the month's advances again.
  ASSERT_EQ(staff::update_payroll(db, {{"id", ana_row["id"]}, {"bonus", 2000}, {"absence_days", "2"},
                                       {"advance_deduct", 100}, {"paid", true}}).status, 200);
  add_advance(rui, 1500, "2025-03-15");
  db.execute("UPDATE employees SET base_salary = 99999 WHERE id = ?", {ana});
  // Both snapshots come after the edits and before the second run, so a difference found later is
  // that run's doing. Rui's new advance is not in his row yet.
  json edited = row_of(ana, "2025-03");
  json rui_before = row_of(rui, "2025-03");

  Outcome second = staff::generate_payroll(db, {{"month", "2025-03"}});
  EXPECT_EQ(second.body["created"], 0);
  EXPECT_EQ(second.body["updated"], 2);
  json regenerated = row_of(ana, "2025-03");
  for (const char* kept : {"id", "doc_no", "year_month", "employee_id", "base_salary", "bonus", "leave_pay",
                           "absence_days", "paid"}) {
    EXPECT_EQ(regenerated[kept], edited[kept]) << kept;
  }
  EXPECT_EQ(regenerated["base_salary"].get<double>(), 30000);  // copied at creation only
  EXPECT_EQ(regenerated["advance_deduct"].get<double>(), 5000);  // the hand-typed 100 is replaced
  // Calculated from the stored base of 30,000, the kept bonus and absence days, and the fresh
  // 5,000 of advances; the employee's new salary of 99,999 plays no part.
  EXPECT_EQ(regenerated["net_salary"].get<double>(), 21552.73);  // the worked example
  EXPECT_EQ(row_of(rui, "2025-03")["advance_deduct"].get<double>(), 1500);
  EXPECT_NE(row_of(rui, "2025-03")["net_salary"], rui_before["net_salary"]);
  EXPECT_EQ(count("payroll"), 2);
}

TEST_F(Payroll, MonthFallbackAndNoEmployees) {
  Outcome none = staff::generate_payroll(db, {{"month", "2025-03"}});
  EXPECT_EQ(none.body["created"], 0);
  EXPECT_EQ(none.body["updated"], 0);
  int64_t ana = add_employee("Ana", 1000);
  // None of these is a usable month, not even the number 202503, and each run falls back to the
  // current one. The first run inserts Ana's row and the other four update it, so one row remains.
  for (json month : {json("nonsense"), json(""), json(nullptr), json(202503), json::array()}) {
    staff::generate_payroll(db, {{"month", month}});
  }
  EXPECT_FALSE(row_of(ana, this_month()).is_null());
  EXPECT_EQ(count("payroll"), 1);
}

// Two flags are at work. Being active decides who is generated and shown on the payroll page;
// being deleted decides who is left out of the employee list. The steps below move them
// separately.
TEST_F(Payroll, DeactivatedAndDeletedEmployees) {
  int64_t ana = add_employee("Ana", 30000);
  int64_t bia = add_employee("Bia", 20000);
  staff::generate_payroll(db, {{"month", "2025-03"}});
  staff::toggle_employee(db, bia);  // off the payroll after the month was generated

  json page = staff::payroll_page_values(db, "2025-03");
  ASSERT_EQ(page["payroll_rows"].size(), 1u);
  EXPECT_EQ(page["payroll_rows"][0]["emp_name"], "Ana");
  ASSERT_EQ(page["history"].size(), 1u);
  EXPECT_EQ(page["history"][0]["n"], 2);  // Bia's row still counts
  EXPECT_FALSE(row_of(bia, "2025-03").is_null());

  // Deleting hides and deactivates; toggling a deleted employee puts them back on the payroll
  // while the employee list keeps hiding them.
  staff::delete_employee(db, ana);
  // Bia is the one left: she is inactive but not deleted.
  EXPECT_EQ(staff::employee_rows(db).size(), 1u);
  // Neither is active now, Bia by the toggle and Ana by the deletion, so April gets no rows.
  EXPECT_EQ(staff::generate_payroll(db, {{"month", "2025-04"}}).body["created"], 0);
  staff::toggle_employee(db, ana);
  EXPECT_EQ(staff::generate_payroll(db, {{"month", "2025-04"}}).body["created"], 1);
  json list = staff::employee_rows(db);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Bia");
  EXPECT_EQ(staff::toggle_employee(db, 9999).status, 200);  // an unknown id changes nothing
}

TEST_F(Payroll, PlaceholdersForMonthsNotGenerated) {
  int64_t ana = add_employee("Ana", 30000);
  // The third decimal checks that sums are given to the cent: 1,000.005 + 500 must come out as
  // 1,500, in the row and in the map alike.
  add_advance(ana, 1000.005, "2025-05-03");
  add_advance(ana, 500, "2025-05-20");
  json page = staff::payroll_page_values(db, "2025-05");
  EXPECT_EQ(page["ym"], "2025-05");
  ASSERT_EQ(page["payroll_rows"].size(), 1u);
  json row = page["payroll_rows"][0];
  // Id 0 marks a row that is not stored, so there is nothing to edit yet; the employee is
  // identified by emp_id instead.
  EXPECT_EQ(row["id"], 0);
  EXPECT_EQ(row["emp_id"], ana);
  EXPECT_EQ(row["generated"], false);
  // Null keeps a net that was not calculated apart from a real net of 0.
  EXPECT_TRUE(row["net_salary"].is_null());
  EXPECT_EQ(row["base_salary"].get<double>(), 30000);
  EXPECT_EQ(row["advance_deduct"].get<double>(), 1500);
  // The key is the employee id as text, since JSON object keys are strings.
  EXPECT_EQ(page["adv_map"][std::to_string(ana)].get<double>(), 1500);
  ASSERT_EQ(page["advances"].size(), 2u);
  EXPECT_EQ(page["advances"][0]["emp_name"], "Ana");
  EXPECT_EQ(page["advances"][0]["advance_date"], "2025-05-03");
  EXPECT_EQ(staff::payroll_page_values(db, "garbage")["ym"], this_month());
}

TEST_F(Payroll, EditingARow) {
  int64_t ana = add_employee("Ana", 30000);
  staff::generate_payroll(db, {{"month", "2025-03"}});
  int64_t id = row_of(ana, "2025-03")["id"];

  // A snapshot to compare with after the failed calls; equal strings mean that nothing was stored.
  std::string before = nothing_written();
  Outcome missing = staff::update_payroll(db, {{"bonus", 5}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "工资单不存在");
  EXPECT_EQ(staff::update_payroll(db, {{"id", 424242}}).status, 404);
  // Values that are not finite numbers end in an exception, not in an answer with a status. The
  // text "1e999" has the form of a number but is beyond the range of a double.
  for (json bad : {json("lots"), json(true), json("1e999"), json("nan"), json::array()}) {
    EXPECT_ANY_THROW(staff::update_payroll(db, {{"id", id}, {"bonus", bad}})) << bad.dump();
  }
  EXPECT_EQ(nothing_written(), before);

  struct PaidCase {
    json value;
    int64_t stored;
  };
  // Paid is read as true or false from the JSON sent and stored as 1 or 0. A number counts as true
  // when it is not 0 and text when it is not empty, so "0" stores 1; the array gives 0 even with
  // something in it.
  const PaidCase paid_cases[] = {{true, 1}, {false, 0}, {1, 1}, {0.5, 1}, {0, 0}, {"yes", 1}, {"0", 1}, {"", 0},
                                 {json::array({1}), 0}};
  for (const PaidCase& c : paid_cases) {
    staff::update_payroll(db, {{"id", id}, {"paid", c.value}});
    EXPECT_EQ(row_of(ana, "2025-03")["paid"], c.stored) << c.value.dump();
  }
  // Set to 1 first, so that a null stored as 0 would show.
  staff::update_payroll(db, {{"id", id}, {"paid", 1}});
  staff::update_payroll(db, {{"id", id}, {"paid", nullptr}, {"bonus", nullptr}});  // null leaves them
  EXPECT_EQ(row_of(ana, "2025-03")["paid"], 1);

  // The bonus comes as text and the others as numbers; both are accepted. The advances typed here
  // stand until the month is generated again.
  Outcome edited = staff::update_payroll(db, {{"id", id}, {"bonus", "2000"}, {"absence_days", 2}, {"advance_deduct", 5000}});
  EXPECT_EQ(edited.body["net_salary"].get<double>(), 21552.73);
  json row = row_of(ana, "2025-03");
  EXPECT_EQ(row["inps_deduct"].get<double>(), 2720);
  EXPECT_EQ(row["absence_deduct"].get<double>(), 2727.27);
  EXPECT_EQ(row["paid"], 1);  // a paid row can still be edited
  // Empty text or 0 gives 0.
  staff::update_payroll(db, {{"id", id}, {"bonus", ""}, {"absence_days", 0}});
  EXPECT_EQ(row_of(ana, "2025-03")["bonus"].get<double>(), 0);
  // The advances were not sent and so stay at 5,000. Without bonus or absence, INPS is 8.5 % of
  // 30,000 = 2,550, and the net is 22,450.
  EXPECT_EQ(row_of(ana, "2025-03")["net_salary"].get<double>(), 30000 - 2550 - 5000);
}

TEST_F(Payroll, Settings) {
  struct Case {
    json body;
    double employee, employer;
    int64_t days;
  };
  // The cases run in order on one settings row. The second sends an empty body after 11, 20.5 and
  // 26 were stored, and the defaults come back: a field left out is reset, not kept.
  const Case cases[] = {
      {{{"inps_employee_rate", 11}, {"inps_employer_rate", "20.5"}, {"absence_base_days", 26}}, 11, 20.5, 26},
      {json::object(), 8.5, 16, 22},
      {{{"inps_employee_rate", nullptr}, {"inps_employer_rate", ""}, {"absence_base_days", 0}}, 8.5, 16, 22},
      {{{"inps_employee_rate", 0}, {"inps_employer_rate", 0}, {"absence_base_days", ""}}, 8.5, 16, 22},
      {{{"absence_base_days", 22.5}}, 8.5, 16, 22},  // a JSON number is cut to whole days
      {{{"absence_base_days", -3}}, 8.5, 16, 1},
      {{{"absence_base_days", "30"}}, 8.5, 16, 30},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(staff::save_payroll_settings(db, c.body).status, 200);
    auto row = db.query_one("SELECT inps_employee_rate, inps_employer_rate, absence_base_days FROM settings WHERE id = 1");
    EXPECT_EQ(row->real("inps_employee_rate"), c.employee) << c.body.dump();
    EXPECT_EQ(row->real("inps_employer_rate"), c.employer) << c.body.dump();
    EXPECT_EQ(row->integer("absence_base_days"), c.days) << c.body.dump();
  }
  std::string before = nothing_written();
  // Unlike the number 22.5, the text "22.5" is refused for the days, and a boolean is not taken as
  // a rate.
  for (json bad : {json{{"absence_base_days", "22.5"}}, json{{"inps_employee_rate", "abc"}},
                   json{{"inps_employer_rate", true}}}) {
    EXPECT_ANY_THROW(staff::save_payroll_settings(db, bad)) << bad.dump();
  }
  EXPECT_EQ(nothing_written(), before);

  // A stored rate of 0 is calculated as 8.5; saving settings recalculates no row.
  int64_t ana = add_employee("Ana", 10000);
  staff::generate_payroll(db, {{"month", "2025-03"}});
  // Written by SQL because save_payroll_settings turns 0 into 8.5 before storing and so cannot
  // leave a 0 here.
  db.execute("UPDATE settings SET inps_employee_rate = 0 WHERE id = 1");
  EXPECT_EQ(staff::payroll_rates(db).employee_rate, 8.5);
  staff::save_payroll_settings(db, {{"inps_employee_rate", 10}});
  // Still 8.5 % of 10,000, from the generation before the save; the next run applies the new 10 %
  // and gives 1,000.
  EXPECT_EQ(row_of(ana, "2025-03")["inps_deduct"].get<double>(), 850);
  staff::generate_payroll(db, {{"month", "2025-03"}});
  EXPECT_EQ(row_of(ana, "2025-03")["inps_deduct"].get<double>(), 1000);
}

TEST_F(Payroll, Advances) {
  int64_t ana = add_employee("Ana", 10000);
  std::string before = nothing_written();
  // A missing, zero or negative amount and a missing or zero employee get the same answer. Values
  // that do not parse, further down, throw instead.
  for (json body : {json::object(), json{{"employee_id", ana}}, json{{"employee_id", ana}, {"amount", 0}},
                    json{{"employee_id", ana}, {"amount", -5}}, json{{"employee_id", 0}, {"amount", 50}},
                    json{{"amount", 50}}}) {
    Outcome refused = staff::create_advance(db, body);
    EXPECT_EQ(refused.status, 400) << body.dump();
    EXPECT_EQ(refused.body["error"], "员工和金额必填");
  }
  EXPECT_ANY_THROW(staff::create_advance(db, {{"employee_id", ana}, {"amount", "cem"}}));
  EXPECT_ANY_THROW(staff::create_advance(db, {{"employee_id", "x"}, {"amount", 10}}));
  // The date must be a real day in the form YYYY-MM-DD: 30 February has the right shape and is
  // still refused, and single digits are not padded.
  for (const char* date : {"2025-02-30", "31/03/2025", "2025-3-1", "amanhã"}) {
    EXPECT_EQ(staff::create_advance(db, {{"employee_id", ana}, {"amount", 10}, {"advance_date", date}}).status, 400) << date;
  }
  EXPECT_EQ(nothing_written(), before);

  ASSERT_EQ(staff::create_advance(db, {{"employee_id", ana}, {"amount", "250"}, {"note", "  vale  "}}).status, 200);
  auto advance = db.query_one("SELECT * FROM salary_advances ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(advance->text("advance_date"), today_local());  // sent without a date
  EXPECT_EQ(advance->text("note"), "vale");
  EXPECT_EQ(advance->real("amount"), 250);

  // Deleting an advance already deducted leaves the row until the month is generated again.
  staff::generate_payroll(db, {});
  // No month was given, so the current one was generated, which is also the month of the advance,
  // dated today.
  EXPECT_EQ(row_of(ana, this_month())["advance_deduct"].get<double>(), 250);
  EXPECT_EQ(staff::delete_advance(db, advance->integer("id")).status, 200);
  // An id that does not exist gets the same 200 as a real one.
  EXPECT_EQ(staff::delete_advance(db, 987654).status, 200);
  EXPECT_EQ(row_of(ana, this_month())["advance_deduct"].get<double>(), 250);
  staff::generate_payroll(db, {});
  EXPECT_EQ(row_of(ana, this_month())["advance_deduct"].get<double>(), 0);
}

// One form serves for adding and editing: without an employee_id it inserts, with one it updates
// that row. The count at the end shows that the second save added nobody.
TEST_F(Payroll, EmployeeForm) {
  staff::EmployeeForm form;
  form.name = "Ana";
  form.base_salary = 30000;
  form.nif = "123456789";
  staff::save_employee(db, form);
  int64_t id = db.scalar("SELECT id FROM employees WHERE name = 'Ana'").as_int();
  auto row = db.query_one("SELECT * FROM employees WHERE id = ?", {id});
  EXPECT_EQ(row->integer("active"), 1);
  EXPECT_EQ(row->integer("deleted"), 0);
  form.employee_id = id;
  form.name = "Ana Lopes";
  form.base_salary = 32000;
  form.position = "Caixa";
  staff::save_employee(db, form);
  row = db.query_one("SELECT * FROM employees WHERE id = ?", {id});
  EXPECT_EQ(row->text("name"), "Ana Lopes");
  EXPECT_EQ(row->real("base_salary"), 32000);
  EXPECT_EQ(row->text("position"), "Caixa");
  EXPECT_EQ(count("employees"), 1);
}

}  // namespace
}  // namespace lojix::testing
