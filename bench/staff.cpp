// Day close and payroll figures, each against a baseline measured in the same run:
//   - settling a day of 5,000 sales and 20 closed shifts (goal <= 50 ms median), against the same
//     reads and insert written straight on SQLite in one BEGIN IMMEDIATE;
//   - the /daily page's values over a database of 1,000,000 sales (goal <= 10 ms), by the
//     created_at index, against the same day figures through date(created_at) = day;
//   - generating the payroll of 200 employees (goal <= 20 ms), against 200 bare UPDATEs in one
//     transaction;
//   - one payslip PDF (goal <= 10 ms), against a one-line page with the same fonts.
// Run with `scripts/bench staff` (release build). The large database is built once into
// $LOJIX_BENCH_CACHE (default: the temporary folder) and reused.
#include <sqlite3.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "measure.h"
#include "common/paths.h"
#include "common/time.h"
#include "documents/layout.h"
#include "documents/staff_sheets.h"
#include "staff/daily.h"
#include "staff/payroll.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/setup.h"
#include "web/connection_guard.h"
#include "web/pipeline.h"

namespace {

using lojix::bench::median;
using lojix::bench::time_ms;

using namespace lojix;
namespace fs = std::filesystem;
using nlohmann::json;

// build_big writes this into the READY file and bench_daily_page compares it on every run. Change
// it whenever the rows made by build_big change, or a cached database with the old rows goes on
// being measured.
constexpr const char* BIG_VERSION = "v2";
// This must be a day that holds generated sales. One million sales at 86 s steps span about 995
// days from 2022-01-01, and this day is 530 days in, so about 1,000 sales fall on it.
constexpr const char* BIG_DAY = "2023-06-15";



// Runs one or more statements separated by semicolons. There is no row callback, so SELECTs are
// stepped to their end and their rows dropped, which is what the settlement baseline needs. A
// failure throws with SQLite's own message.
void raw_exec(sqlite3* handle, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied first because SQLite owns the buffer, which has to be freed before the
    // throw leaves the function.
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

// A fresh shop folder with the schema.
fs::path fresh_home(const std::string& name) {
  // The process id keeps two runs at the same time out of each other's folder. The remove_all
  // below clears what an earlier process with the same id may have left.
  fs::path home = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "data");
  // The folder has to be set before init_db, which takes no path of its own.
  set_program_folder(home);
  store::init_db();
  return home;
}

// 20 tills with one closed shift each and 5,000 sales of today, paid in three methods.
void fill_day(store::Db& db, const std::string& day) {
  store::Tx tx(db);
  db.exec_script(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) "
      "INSERT INTO terminals (id, name) SELECT x, 'Caixa ' || printf('%02d', x) FROM c");
  // The figures agree with each other: opening cash 1000 plus cash sales 50000 makes 51000, the
  // declared 50990 gives diff -10, and card matches at 30000, so diff_card is 0. Sales_total is
  // 50000 + 30000.
  db.execute(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20) "
      "INSERT INTO shifts (terminal_id, user_id, opening_cash, status, opened_at, closed_at, cash_sales, card_sales, "
      "declared_cash, declared_card, diff, diff_card, sales_total) "
      "SELECT x, 1, 1000, 'closed', ? || ' 08:00:00', ? || ' 20:00:00', 50000, 30000, 50990, 30000, -10, 0, 80000 FROM c",
      {day, day});
  // Sale x goes to terminal and shift 1 + x % 20. This relies on the shifts of the fresh database
  // having ids 1 to 20 in terminal order. Sales are 8 s apart, so the last one, at 40,000 s after
  // 08:00, falls at 19:06:40, before the shifts close at 20:00. Every 97th sale is voided, 51 in
  // all.
  db.execute(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) "
      "INSERT INTO sales (receipt_no, terminal_id, user_id, subtotal, discount, vat_amount, total, doc_type, "
      "payment_method, status, tax_status, created_at, shift_id) "
      "SELECT 'TL-X-' || x, 1 + x % 20, 1, 500, x % 7, 65.22, 500 - x % 7, 'talao', 'cash', "
      "CASE WHEN x % 97 = 0 THEN 'voided' ELSE 'completed' END, 'pending', "
      "datetime(? || ' 08:00:00', '+' || (x * 8) || ' seconds'), 1 + x % 20 FROM c",
      {day});
  // Each sale gets one payment for its full total, with the method taken from its id: 3 is cash, 4
  // is card, 5 is transfer. Voided sales get one too, so the payment query has rows to leave out.
  db.exec_script(
      "INSERT INTO sale_payments (sale_id, method, amount) "
      "SELECT id, CASE id % 3 WHEN 0 THEN 'cash' WHEN 1 THEN 'card' ELSE 'transfer' END, total FROM sales");
  tx.commit();
}

// Times settle_day through the application code, then the same SQL through raw_exec on the same
// database, so that the ratio shows what the application adds.
void bench_settle() {
  fs::path home = fresh_home("lojix-bench-staff-day");
  store::Db db = store::get_db();
  std::string day = today_local();
  fill_day(db, day);
  std::printf("\n== settling a day of 5,000 sales and 20 closed shifts ==\n");
  std::vector<double> settle_ms, raw_ms;
  // The first of the 41 rounds runs with cold caches and is dropped, which leaves 40 samples. The
  // baseline loop does the same.
  for (int i = 0; i < 41; ++i) {
    double ms = time_ms([&] {
      Outcome made = staff::settle_day(db, {{"day", day}}, Actor{1, {}});
      if (made.status != 200) throw std::runtime_error(made.body.dump());
    });
    if (i > 0) settle_ms.push_back(ms);
    // Removes the settlement outside the timed part, so that each round settles a day that has
    // none yet.
    db.execute("DELETE FROM daily_settlements");
  }
  // The baseline: the same reads and the insert, straight on SQLite, in one write transaction.
  sqlite3* raw = db.handle();
  std::string next = add_days(day, 1);
  // sqlite3_exec cannot bind parameters, so the day is written into the text and the placeholders
  // of the three shared queries are filled in below.
  std::string reads = "SELECT COUNT(*) FROM daily_settlements WHERE day = '" + day +
                      "'; SELECT COUNT(*) FROM shifts WHERE status = 'open'; " +
                      std::string(staff::SQL_DAY_TILLS) + "; " + std::string(staff::SQL_DAY_SALES) + "; " +
                      std::string(staff::SQL_DAY_PAYMENTS) + ";";
  // Bind the day by text replacement of the parameters (only our own constants pass here).
  std::string script;
  // Placeholders are replaced by turns: the first becomes day, the second next, the third day
  // again. Each shared query must therefore take its parameters as a (day, next) pair in that
  // order. A numbered placeholder, or a question mark inside a literal, would break the script.
  for (char c : reads) {
    if (c == '?') {
      // Static, because the count has to survive from one character of the loop to the next.
      static int flip = 0;
      script += "'" + ((flip++ % 2 == 0) ? day : next) + "'";
    } else {
      script += c;
    }
  }
  // The script is built once, before the timing. Each round times the lock, the reads, the insert
  // and the commit, and the DELETE stays outside as in the loop above.
  for (int i = 0; i < 41; ++i) {
    double ms = time_ms([&] {
      raw_exec(raw, "BEGIN IMMEDIATE");
      raw_exec(raw, script);
      raw_exec(raw, "INSERT INTO daily_settlements (doc_no, day) VALUES ('DS-RAW', '" + day + "'); COMMIT");
    });
    if (i > 0) raw_ms.push_back(ms);
    raw_exec(raw, "DELETE FROM daily_settlements");
  }
  double ours = median(settle_ms), base = median(raw_ms);
  std::printf("settle_day:                     median %.2f ms over %zu runs; goal <= 50 ms\n", ours, settle_ms.size());
  std::printf("same SQL straight on SQLite:    median %.2f ms; ratio %.2fx\n", base, ours / base);
  fs::remove_all(home);
}

// Wipes the folder and builds it from nothing, so a half-built database from an interrupted run is
// never continued. The READY file is written last, and only its presence with the right version
// makes the folder count as complete.
void build_big(const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home / "data");
  auto file = home / "data" / "demo.db";
  std::printf("building %s (once) ...\n", file.c_str());
  std::fflush(stdout);
  set_program_folder(home);
  store::init_db();
  store::BusinessSetup setup;
  // bench_daily_page signs in as admin with this same password, so the two must change together.
  setup.admin_password = "bench-pw";
  // Two terminals, to match the 1 + x % 2 used for the sales and the tills 1 and 2 used for the
  // shifts.
  setup.terminal_count = 2;
  store::setup_business(setup);
  sqlite3* handle = nullptr;
  sqlite3_open(file.c_str(), &handle);
  raw_exec(handle, "PRAGMA synchronous = OFF; BEGIN");
  // 1,000,000 sales every 86 s from 2022-01-01 (about 1,000 a day), one payment each, and two
  // shifts a day closed in the evening.
  raw_exec(handle,
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000), "
           "s(x, at) AS (SELECT x, datetime('2022-01-01 08:00:00', '+' || (x * 86) || ' seconds') FROM c) "
           "INSERT INTO sales (id, receipt_no, terminal_id, user_id, subtotal, discount, vat_amount, total, doc_type, "
           "payment_method, status, tax_status, created_at, shift_id) "
           "SELECT x, 'TL-' || x, 1 + x % 2, 1, 500, 0, 65.22, 500, 'talao', 'cash', "
           "CASE WHEN x % 101 = 0 THEN 'voided' ELSE 'completed' END, 'authorized', at, 0 FROM s");
  raw_exec(handle, "INSERT INTO sale_payments (sale_id, method, amount) SELECT id, 'cash', total FROM sales");
  // d runs from 0 to 1000, so 1,001 days times two tills make 2,002 shifts. That reaches past the
  // last sale, on day 995. The sales carry shift_id 0 and are not tied to these shifts.
  raw_exec(handle,
           "WITH RECURSIVE d(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM d WHERE x < 1000) "
           "INSERT INTO shifts (terminal_id, user_id, opening_cash, status, opened_at, closed_at, cash_sales, sales_total) "
           "SELECT t, 1, 1000, 'closed', date('2022-01-01', '+' || x || ' days') || ' 08:00:00', "
           "date('2022-01-01', '+' || x || ' days') || ' 21:00:00', 250000, 250000 FROM d, (SELECT 1 t UNION ALL SELECT 2)");
  raw_exec(handle, "COMMIT");
  sqlite3_close(handle);
  // Written after COMMIT and close, so a build that throws earlier leaves no marker and the next
  // run starts over.
  std::ofstream(home / "READY") << BIG_VERSION;
}

void bench_daily_page() {
  const char* cache = std::getenv("LOJIX_BENCH_CACHE");
  // An empty variable counts as unset and falls back to the temporary folder.
  fs::path home = fs::path(cache && *cache ? cache : fs::temp_directory_path().string()) / "lojix-bench-staff-big";
  std::ifstream ready(home / "READY");
  std::string version;
  // If READY is missing the read fails and version stays empty, which differs from BIG_VERSION and
  // so triggers the build.
  ready >> version;
  if (version != BIG_VERSION) build_big(home);
  // Needed when the cached database is reused, since build_big, which also sets the folder, is
  // then skipped.
  set_program_folder(home);
  store::init_db();
  store::Db db = store::get_db();
  std::printf("\n== /daily values over %lld sales (day %s) ==\n",
              static_cast<long long>(db.scalar("SELECT COUNT(*) FROM sales").as_int()), BIG_DAY);
  std::string next = add_days(BIG_DAY, 1);
  // Prints SQLite's plan for each query, so that a reader can see whether an index is used or a
  // table is scanned.
  for (std::string_view sql : {staff::SQL_DAY_SALES, staff::SQL_DAY_PAYMENTS, staff::SQL_DAY_TILLS}) {
    std::string plan;
    for (const auto& row : db.query("EXPLAIN QUERY PLAN " + std::string(sql), {BIG_DAY, next})) plan += row.text("detail") + "; ";
    std::printf("plan: %s\n", plan.c_str());
  }
  // An untimed first call, which brings the pages of the day into the cache before the 201 timed
  // ones.
  json values = staff::daily_page_values(db, BIG_DAY);
  std::vector<double> page_ms;
  for (int i = 0; i < 201; ++i) page_ms.push_back(time_ms([&] { values = staff::daily_page_values(db, BIG_DAY); }));
  // The baseline: the same sales figures through date(), which reads every row.
  constexpr std::string_view SQL_BY_DATE =
      "SELECT COUNT(*), SUM(total) FROM sales WHERE date(created_at) = ? AND status IS NOT 'voided'";
  std::vector<double> date_ms;
  // Seven runs are enough here, as each one reads the whole table. It computes only the count and
  // the total, so it does less work than the page values it is compared with.
  for (int i = 0; i < 7; ++i) date_ms.push_back(time_ms([&] { db.query_one(SQL_BY_DATE, {BIG_DAY}); }));
  double ours = median(page_ms), slow = median(date_ms);
  std::printf("daily_page_values: %s sales of the day; median %.3f ms over %zu runs; goal <= 10 ms\n",
              values["preview"]["sales_count"].dump().c_str(), ours, page_ms.size());

  // The whole page through the real server, in Portuguese, on one keep-alive connection.
  web::reset_app_for_tests();
  web::GuardedServer server;
  web::install_application(server);
  // Port 0 lets the system pick a free port. Binding happens before the thread starts, so the port
  // is known when the client is made.
  int port = web::bind_server(server, "127.0.0.1", 0);
  // listen_after_bind blocks until stop is called, so it needs a thread of its own.
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  auto signed_in = client.Post("/login", "username=admin&password=bench-pw", "application/x-www-form-urlencoded");
  if (!signed_in || signed_in->status != 302) throw std::runtime_error("sign-in failed");
  std::string cookie = signed_in->get_header_value("Set-Cookie");
  // Keeps only the name=value part: "a=b; Path=/" becomes "a=b", the form a Cookie header takes.
  cookie = cookie.substr(0, cookie.find(';'));
  auto lang = client.Get("/lang/pt", {{"Cookie", cookie}});
  // The cookie set by the language reply replaces the one from sign-in for the timed requests.
  cookie = lang->get_header_value("Set-Cookie").substr(0, lang->get_header_value("Set-Cookie").find(';'));
  std::vector<double> http_ms;
  std::string path = std::string("/daily?day=") + BIG_DAY;
  for (int i = 0; i < 201; ++i) {
    http_ms.push_back(time_ms([&] {
      auto reply = client.Get(path, {{"Cookie", cookie}});
      if (!reply || reply->status != 200) throw std::runtime_error("/daily failed");
    }));
  }
  // stop must come before join, or join would wait forever. The join must end before server goes
  // out of scope, because the thread holds a reference to it.
  server.stop();
  thread.join();
  std::printf("GET /daily (pt, rendered and translated, one connection): median %.3f ms; goal <= 10 ms\n",
              median(http_ms));
  std::printf("the day's sales through date(created_at): median %.1f ms; ratio %.0fx\n", slow, slow / ours);
}

void bench_payroll() {
  fs::path home = fresh_home("lojix-bench-staff-pay");
  store::Db db = store::get_db();
  // Salaries run from 20,037 to 27,400. Every third employee, 66 of 200, has an advance dated
  // within the month generated below, so that the payroll has advances to look up.
  db.exec_script(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
      "INSERT INTO employees (name, base_salary) SELECT 'Funcionário ' || x, 20000 + x * 37 FROM c; "
      "INSERT INTO salary_advances (employee_id, amount, advance_date) SELECT id, 1000, '2025-03-10' FROM employees "
      "WHERE id % 3 = 0");
  std::printf("\n== payroll of 200 employees ==\n");
  std::vector<double> create_ms, update_ms, raw_ms;
  for (int i = 0; i < 31; ++i) {
    // With the table empty, the first call below has to create 200 rows, and the second, for the
    // same month, finds them and updates them. The two paths are timed apart.
    db.execute("DELETE FROM payroll");
    double created = time_ms([&] { staff::generate_payroll(db, {{"month", "2025-03"}}); });
    double updated = time_ms([&] { staff::generate_payroll(db, {{"month", "2025-03"}}); });
    if (i > 0) create_ms.push_back(created), update_ms.push_back(updated);
  }
  sqlite3* raw = db.handle();
  sqlite3_stmt* statement = nullptr;
  // Adding 0 makes SQLite write the row while leaving the salary as it was, so the payslip below
  // still shows generated figures.
  sqlite3_prepare_v2(raw, "UPDATE payroll SET net_salary = net_salary + 0 WHERE id = ?", -1, &statement, nullptr);
  std::vector<long long> ids;
  // Uses the rows left by the last round above, as the loop deletes only at the start of a round.
  for (const auto& row : db.query("SELECT id FROM payroll")) ids.push_back(row.integer("id"));
  for (int i = 0; i < 31; ++i) {
    double ms = time_ms([&] {
      raw_exec(raw, "BEGIN IMMEDIATE");
      for (long long id : ids) {
        sqlite3_bind_int64(statement, 1, id);
        sqlite3_step(statement);
        // A statement has to be reset before the next id can be bound to it.
        sqlite3_reset(statement);
      }
      raw_exec(raw, "COMMIT");
    });
    if (i > 0) raw_ms.push_back(ms);
  }
  sqlite3_finalize(statement);
  double base = median(raw_ms);
  std::printf("generate (200 rows created):  median %.2f ms; goal <= 20 ms; %.1fx the baseline\n", median(create_ms),
              median(create_ms) / base);
  std::printf("generate again (200 updated): median %.2f ms; %.1fx the baseline\n", median(update_ms),
              median(update_ms) / base);
  std::printf("200 bare UPDATEs in one transaction: median %.2f ms\n", base);

  json row = *staff::payroll_sheet_row(db, ids.front());
  ShopSettings settings = store::read_shop_settings(db);
  documents::warm_up_fonts();
  // Untimed builds after the fonts are loaded, so that one-time work does not count in the
  // samples.
  for (int i = 0; i < 20; ++i) documents::build_payslip_pdf(row, settings);
  documents::PageSetup page{documents::A4, {documents::mm(14), documents::mm(14), documents::mm(12), documents::mm(12)}, "x"};
  std::vector<documents::Flowable> one_line{documents::Paragraph{"<b>Lojix</b> 1,234 CVE", documents::styles::cell}};
  std::vector<double> slip_ms, receipt_ms, line_ms;
  // Adds up the PDF sizes and is used in the last printf, so the compiler cannot drop the builds
  // as unused work.
  size_t sink = 0;
  // The three documents take turns within one round, so a slow spell of the machine touches all of
  // them rather than one median.
  for (int i = 0; i < 301; ++i) {
    slip_ms.push_back(time_ms([&] { sink += documents::build_payslip_pdf(row, settings).size(); }));
    receipt_ms.push_back(time_ms([&] { sink += documents::build_pay_receipt_pdf(row, settings).size(); }));
    line_ms.push_back(time_ms([&] { sink += documents::render_pdf(page, one_line).size(); }));
  }
  std::printf("payslip PDF:      median %.3f ms; goal <= 10 ms; %.1fx the baseline\n", median(slip_ms),
              median(slip_ms) / median(line_ms));
  std::printf("pay receipt PDF:  median %.3f ms; %.1fx the baseline\n", median(receipt_ms),
              median(receipt_ms) / median(line_ms));
  std::printf("one-line page:    median %.3f ms (baseline)%s\n", median(line_ms), sink ? "" : " ");
  fs::remove_all(home);
}

}  // namespace

// Each benchmark sets its own program folder, so none depends on the data of another. An exception
// ends the run with status 1 and skips the benchmarks after it. A missed goal does not change the
// status.
int main() {
  try {
    bench_settle();
    bench_payroll();
    bench_daily_page();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_staff: %s\n", error.what());
    return 1;
  }
}
