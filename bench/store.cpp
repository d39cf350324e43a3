// Store figures: the raw checkout limit, init_db on a large shop database, and the day total
// through the created_at index against the date() filter that cannot use it.
//
//   scripts/bench store
//
// The large database (1,000,000 sales, 5,000,000 lines) is built once into
// $LOJIX_BENCH_CACHE (default: the temporary folder) and reused by later runs.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "measure.h"
#include "common/paths.h"
#include "raw_checkout.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

using lojix::bench::median;
using lojix::bench::time_ms;

using namespace lojix;
namespace fs = std::filesystem;

// A new value does not rebuild an existing cached database by itself: big_database_home compares
// BIG_VERSION, so change both together. Sale ids run from 1 to this number.
constexpr int BIG_SALES = 1'000'000;
constexpr int LINES_PER_SALE = 5;
// Bump when the shape of the cached database changes.
constexpr const char* BIG_VERSION = "v1";
// A day in the middle of the generated history (sales every 86 s from 2022-01-01 on).
constexpr const char* DAY = "2023-06-15";
// Exclusive upper bound of the range filter. It must be the day right after DAY, or the two
// filters in bench_day_totals select different rows and the run stops with an error.
constexpr const char* NEXT_DAY = "2023-06-16";



void exec(sqlite3* handle, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql.substr(0, 80));
  }
}

std::string read_schema() {
  std::ifstream in(resource_folder() / "schema.sql", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bulk-builds the large database without a journal, indexes last; then init_db adds the
// indexes and the migrated columns and back-fills the counters, as on a real upgrade.
void build_big_database(const fs::path& home) {
  // Removing the whole folder takes an old READY marker with it, so a build that breaks off
  // halfway is not mistaken for a finished one on the next run.
  fs::remove_all(home);
  fs::create_directories(home / "data");
  auto file = home / "data" / "demo.db";
  std::printf("building %s (once) ...\n", file.c_str());
  std::fflush(stdout);
  auto begin = std::chrono::steady_clock::now();
  sqlite3* handle = nullptr;
  if (sqlite3_open(file.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("cannot create " + file.string());
  // Without a rollback journal a failed load cannot be undone, which is acceptable because the
  // file is then rebuilt from nothing. The negative cache size is in KiB, so about 1 GB.
  exec(handle, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -1000000");
  exec(handle, read_schema());
  // Drop the indexes for the bulk load; init_db creates them again.
  std::vector<std::string> indexes;
  sqlite3_stmt* statement = nullptr;
  // "sql IS NOT NULL" leaves out the indexes SQLite makes itself for UNIQUE and PRIMARY KEY
  // constraints, which DROP INDEX refuses. The names are gathered and the statement finalized
  // first, since an open read on the schema table would block the drops.
  sqlite3_prepare_v2(handle, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL", -1,
                     &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW)
    indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  for (const auto& name : indexes) exec(handle, "DROP INDEX " + name);
  exec(handle, "BEGIN");
  exec(handle, "INSERT INTO terminals (name) VALUES ('收银台 1'), ('收银台 2')");
  exec(handle,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
       "INSERT INTO products (barcode, name, price, cost) SELECT 5600000000000 + x, 'Produto ' || x, 100, 80 FROM c");
  // Sale x is made x * 86 seconds after 08:00 on 2022-01-01, so a full day holds about 1,004 sales
  // and the last falls on 2024-09-22. The total of 500 contains 15% tax: 500 * 15 / 115 = 65.22.
  // Ids above 999,500 stay pending, which gives 500 such rows, and x / 100 is integer division, so
  // a hundred neighbouring sales share a shift.
  exec(handle,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(BIG_SALES) +
           "), s(x, at) AS (SELECT x, datetime('2022-01-01 08:00:00', '+' || (x * 86) || ' seconds') FROM c) "
           "INSERT INTO sales (id, receipt_no, terminal_id, user_id, subtotal, discount, vat_amount, total, doc_type, "
           "payment_method, status, tax_status, created_at, shift_id) "
           "SELECT x, 'TL-' || strftime('%Y%m%d', at) || '-' || printf('%07d', x), 1 + x % 2, 1, 500, 0, 65.22, 500, "
           "'talao', 'cash', 'completed', CASE WHEN x > " +
           std::to_string(BIG_SALES - 500) + " THEN 'pending' ELSE 'authorized' END, at, x / 100 FROM s");
  // The join with k (0 to 4) makes five lines per sale, and 5 * 100 equals the sale's subtotal.
  // Sale 1 gets products 8 to 12; the modulus 2000 must match the number of products inserted
  // above.
  exec(handle,
       "INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, cost, discount, vat_rate) "
       "SELECT s.id, 1 + (s.id * 7 + k.k) % 2000, 0, 1, 100, 80, 0, 15 FROM sales s, "
       "(SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4) k");
  exec(handle, "INSERT INTO sale_payments (sale_id, method, amount) SELECT id, 'cash', total FROM sales");
  exec(handle, "COMMIT");
  // SQLite cannot switch to WAL inside a transaction, so this follows COMMIT. The mode is stored
  // in the file and holds for later connections.
  exec(handle, "PRAGMA journal_mode = WAL");
  sqlite3_close(handle);
  set_program_folder(home);
  store::init_db();  // indexes, migrated columns, counters
  std::ofstream(home / "READY") << BIG_VERSION;
  std::printf("built in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

fs::path big_database_home() {
  const char* cache = std::getenv("LOJIX_BENCH_CACHE");
  fs::path home = fs::path(cache && *cache ? cache : fs::temp_directory_path().string()) / "lojix-bench-store-big";
  std::ifstream ready(home / "READY");
  // A missing marker leaves this empty, which does not match BIG_VERSION and so leads to a build.
  std::string version;
  ready >> version;
  if (version != BIG_VERSION || !fs::exists(home / "data" / "demo.db")) build_big_database(home);
  return home;
}

void bench_raw_checkouts() {
  std::printf("\n== raw checkout-shaped transaction (BEGIN IMMEDIATE, counter upsert RETURNING, sale, "
              "10 x (item, stock read, stock update, movement), payment, COMMIT) ==\n");
  for (int threads : {1, 8}) {
    std::vector<bench::RawCheckoutResult> runs;
    for (int run = 0; run < 3; ++run) runs.push_back(bench::measure_raw_checkouts(threads, 3000));
    // Sorted from slowest to fastest, so runs[1] is the median. The whole result is kept, and the
    // figures printed together belong to one run.
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.per_second < b.per_second; });
    std::printf("median of 3 runs: ");
    bench::print_raw_checkouts(runs[1]);
  }
}

void bench_init_db(const fs::path& home) {
  set_program_folder(home);
  store::Db db = store::get_db();
  long long sales = db.scalar("SELECT COUNT(*) FROM sales").as_int();
  // MAX(id) replaces COUNT(*), which would walk all five million lines; the two agree while ids
  // run from 1 without gaps.
  long long lines = db.scalar("SELECT MAX(id) FROM sale_items").as_int();
  std::printf("\n== init_db on an up-to-date database: %lld sales, %lld lines (%s) ==\n", sales, lines,
              store::database_path().c_str());
  std::vector<double> runs;
  store::init_db();  // warm the file cache
  for (int i = 0; i < 21; ++i) runs.push_back(time_ms([] {
    // A true result is taken to mean that init_db had to create the database, so the time would
    // describe a different job than the up-to-date check.
    if (store::init_db()) throw std::runtime_error("the database was not there");
  }));
  std::printf("init_db: median %.2f ms over %zu runs (min %.2f, max %.2f); goal <= 100 ms\n", median(runs),
              runs.size(), *std::min_element(runs.begin(), runs.end()), *std::max_element(runs.begin(), runs.end()));
}

void bench_day_totals(const fs::path& home) {
  set_program_folder(home);
  store::Db db = store::get_db();
  constexpr std::string_view SQL_RANGE =
      "SELECT COUNT(*) AS n, COALESCE(SUM(total), 0) AS total FROM sales WHERE created_at >= ? AND created_at < ?";
  constexpr std::string_view SQL_DATE =
      "SELECT COUNT(*) AS n, COALESCE(SUM(total), 0) AS total FROM sales WHERE date(created_at) = ?";
  std::printf("\n== count and sum of one day's sales (%s) ==\n", DAY);
  auto range = db.query_one(SQL_RANGE, {DAY, NEXT_DAY});
  auto by_date = db.query_one(SQL_DATE, {DAY});
  // Exact comparison of the sums works because the totals are whole numbers. For 2023-06-15 the
  // generated sales 532,131 to 533,134 match: 1,004 sales with a total of 502,000.
  if (range->integer("n") != by_date->integer("n") || range->real("total") != by_date->real("total"))
    throw std::runtime_error("the two day filters disagree");
  std::string plan;
  for (const auto& row : db.query("EXPLAIN QUERY PLAN " + std::string(SQL_RANGE), {DAY, NEXT_DAY}))
    plan += row.text("detail") + "; ";
  std::vector<double> range_ms, date_ms;
  for (int i = 0; i < 201; ++i) range_ms.push_back(time_ms([&] { db.query_one(SQL_RANGE, {DAY, NEXT_DAY}); }));
  for (int i = 0; i < 11; ++i) date_ms.push_back(time_ms([&] { db.query_one(SQL_DATE, {DAY}); }));
  double fast = median(range_ms), slow = median(date_ms);
  std::printf("day has %lld sales, total %.2f; range plan: %s\n", static_cast<long long>(range->integer("n")),
              range->real("total"), plan.c_str());
  std::printf("created_at >= day AND < next day (index): median %.3f ms over %zu runs; goal <= 1 ms\n", fast,
              range_ms.size());
  std::printf("date(created_at) = day (full scan):       median %.1f ms over %zu runs; goal >= 100 ms\n", slow,
              date_ms.size());
  std::printf("ratio date() / range: %.0fx\n", slow / fast);
}

}  // namespace

int main(int, char**) {
  try {
    bench_raw_checkouts();
    fs::path home = big_database_home();
    bench_init_db(home);
    bench_day_totals(home);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_store: %s\n", error.what());
    return 1;
  }
}
