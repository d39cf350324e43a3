// Hub sync figures on a temporary PostgreSQL server (scripts/bench starts one unless
// LOJIX_BENCH_HUB_DATABASE names a server):
//   - 100,000 sales pushed from one shop to the hub end to end (sync passes of 500 rows over HTTP
//     into PostgreSQL), against a bare COPY of the same rows into a table of the same shape;
//   - 20 shops pushing at once, 20 pushes of 500 rows each: latency per push (p50, p99) and a
//     check that every row is stored exactly once.
//
//   scripts/bench sync
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "measure.h"
#include "common/paths.h"
#include "hub/hub.h"
#include "hub/pg.h"
#include "hub/server.h"
#include "store/db.h"
#include "store/schema.h"
#include "sync/sync.h"

namespace {

using lojix::bench::median;

constexpr int SALES = 100000;
constexpr int SHOPS = 20;
constexpr int PUSHES_PER_SHOP = 20;
constexpr int ROWS_PER_PUSH = 500;

std::string base_connection;
std::string database_name;
std::string connection;
std::string shop_key;
std::filesystem::path bench_home;
// The hub's handlers are installed with a reference to this pool, so it is created before the
// server and released after it in stop_hub.
std::unique_ptr<lojix::hub::PgPool> pool;
std::unique_ptr<httplib::Server> hub_server;
std::thread hub_thread;
int hub_port = 0;
std::string copy_data;  // the 100,000 sales in COPY text form

std::vector<double> copy_seconds, push_seconds;

void make_shop() {
  char pattern[] = "/tmp/lojix-bench-sync-XXXXXX";
  bench_home = mkdtemp(pattern);
  lojix::set_program_folder(bench_home);
  lojix::store::init_db();
  lojix::store::Db db = lojix::store::get_db();
  lojix::store::Tx tx(db);
  // One statement makes the sales. Sale 1 totals 50 + 1 * 1.25 = 51.25 and the largest total is 50
  // + 996 * 1.25 = 1295. Every seventh sale has a customer name with accents, so non-ASCII text
  // takes part in the measured path, and the dates spread over 1 to 20 December.
  db.exec_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(SALES) +
                 ") INSERT INTO sales (receipt_no, doc_type, total, payment_method, terminal_id, shift_id, "
                 "customer_name, customer_nif, created_at) SELECT printf('TL-20261220-%06d', i), 'talao', "
                 "round(50 + (i % 997) * 1.25, 2), 'cash', 1 + i % 3, i / 100, CASE WHEN i % 7 = 0 THEN 'João Évora' "
                 "ELSE '' END, '', datetime('2026-12-01 08:00:00', '+' || (i % 20) || ' days') FROM n");
  tx.commit();
  // The same rows as COPY lines, for the baseline.
  for (const auto& row : db.query(lojix::sync::SYNC_TABLES[0].sql.substr(0, lojix::sync::SYNC_TABLES[0].sql.find(" LIMIT")),
                                  {0})) {
    // The fields must stand in the column order of the COPY statement in BM_CopyBaseline, starting
    // with shop 1 and machine "bench". They go in unescaped, which works because the generated
    // values hold no tab, newline or backslash. An empty field arrives as empty text, since COPY
    // writes null as \N.
    copy_data += "1\tbench\t" + row.text("local_id") + "\t" + row.text("receipt_no") + "\t" + row.text("doc_type") + "\t" +
                 row.text("total") + "\t" + row.text("payment_method") + "\t" + row.text("created_at") + "\t" +
                 row.text("terminal_id") + "\t" + row.text("shift_id") + "\t" + row.text("customer_name") + "\t" +
                 row.text("customer_nif") + "\n";
  }
}

void start_hub() {
  const char* given = std::getenv("LOJIX_BENCH_HUB_DATABASE");
  if (!given || !*given) {
    std::fprintf(stderr, "LOJIX_BENCH_HUB_DATABASE is not set: run through scripts/bench sync\n");
    std::exit(1);
  }
  base_connection = given;
  database_name = "bench_sync_" + std::to_string(::getpid());
  lojix::hub::Pg(base_connection).exec_script("CREATE DATABASE " + database_name);
  // The setting is appended, so the given string has to be in keyword=value form rather than a
  // URI.
  connection = base_connection + " dbname=" + database_name;
  lojix::hub::Pg pg(connection);
  lojix::hub::migrate(pg);
  shop_key = lojix::hub::add_shop(pg, "Loja Bench");
  // This needs hub_sales from migrate. Copying the indexes makes COPY pay for their upkeep as the
  // hub's inserts do; LIKE does not copy foreign keys, so shop 1 need not exist.
  pg.exec_script("CREATE TABLE bench_copy (LIKE hub_sales INCLUDING DEFAULTS INCLUDING GENERATED INCLUDING INDEXES)");
  pool = std::make_unique<lojix::hub::PgPool>(connection, 32);
  hub_server = std::make_unique<httplib::Server>();
  lojix::hub::install_hub(*hub_server, *pool, "bench");
  // Port 0 lets the system pick a free port. Binding happens on this thread, so hub_port is known
  // before clients start, and the wait below holds them back until the server is running.
  hub_port = lojix::hub::bind_hub(*hub_server, "127.0.0.1", 0);
  hub_thread = std::thread([] { hub_server->listen_after_bind(); });
  while (!hub_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void stop_hub() {
  // stop() makes listen_after_bind return, which lets join finish. The server and the pool then
  // go, and the drop runs over the base connection because PostgreSQL refuses to drop the database
  // one is connected to; FORCE ends sessions still open.
  hub_server->stop();
  hub_thread.join();
  hub_server.reset();
  pool.reset();
  lojix::hub::Pg(base_connection).exec_script("DROP DATABASE IF EXISTS " + database_name + " WITH (FORCE)");
  std::error_code ignored;
  std::filesystem::remove_all(bench_home, ignored);
}

// The limit: the same 100,000 rows in one COPY into a table with the hub table's shape and keys.
void BM_CopyBaseline(benchmark::State& state) {
  lojix::hub::Pg pg(connection);
  for (auto _ : state) {
    state.PauseTiming();
    pg.exec_script("TRUNCATE bench_copy");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    pg.copy_in("COPY bench_copy (shop_id, machine_id, local_id, receipt_no, doc_type, total, payment_method, created_at, "
               "terminal_id, shift_id, customer_name, customer_nif) FROM STDIN",
               copy_data);
    copy_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["rows_per_s"] = benchmark::Counter(SALES * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// End to end: sync passes (SQLite read, JSON, HTTP, hub checks, inserts) until nothing is new.
void BM_PushSalesEndToEnd(benchmark::State& state) {
  lojix::hub::Pg pg(connection);
  lojix::sync::SyncConfig config;
  config.enabled = true;
  config.server = "http://127.0.0.1:" + std::to_string(hub_port);
  config.license_key = shop_key;
  config.machine_id = "caixa-1";
  for (auto _ : state) {
    state.PauseTiming();
    // Both the hub's rows and the local sync state are cleared, so that a repetition has the full
    // 100,000 sales to send; with the state kept, the next one would find nothing new at once.
    pg.exec_script("TRUNCATE hub_sales, hub_daily, hub_customers");
    std::filesystem::remove(lojix::sync::state_path());
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    int passes = 0;
    while (true) {
      auto result = lojix::sync::sync_once(config);
      if (!result.ok) {
        state.SkipWithError(result.message.c_str());
        return;
      }
      // The closing pass that finds nothing is part of the time but not of the pass count; with
      // 500 rows a pass, 100,000 sales take 200 passes.
      if (result.message == lojix::sync::MSG_NOTHING_NEW) break;
      ++passes;
    }
    push_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    int64_t stored = pg.exec("SELECT count(DISTINCT local_id) FROM hub_sales").integer(0, 0);
    if (stored != SALES) state.SkipWithError("rows lost or doubled");
    state.counters["passes"] = passes;
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(SALES * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushSalesEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

std::string push_body(const std::string& key, int push) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int i = 1; i <= ROWS_PER_PUSH; ++i) {
    // Push 0 covers ids 1 to 500 and push 19 covers 9501 to 10000, so the pushes of one shop do
    // not overlap. Shops do share ids, which is why the later check counts shop_id and local_id
    // together.
    int64_t id = static_cast<int64_t>(push) * ROWS_PER_PUSH + i;
    rows.push_back({{"local_id", id}, {"id", id}, {"receipt_no", "TL-" + std::to_string(id)}, {"doc_type", "talao"},
                    {"total", 100.5}, {"payment_method", "cash"}, {"created_at", "2026-12-20 10:00:00"},
                    {"terminal_id", 1}, {"shift_id", 0}, {"customer_name", ""}, {"customer_nif", ""}});
  }
  return nlohmann::ordered_json({{"license_key", key}, {"machine_id", "caixa-1"}, {"tables", {{"sales", rows}}}})
      .dump(-1, ' ', true);
}

// 20 shops at once, each from its own connection, pushing 500 rows at a time.
void BM_TwentyShopsAtOnce(benchmark::State& state) {
  lojix::hub::Pg pg(connection);
  std::vector<std::string> keys;
  for (int shop = 0; shop < SHOPS; ++shop) keys.push_back(lojix::hub::add_shop(pg, "Loja " + std::to_string(shop)));
  std::vector<std::vector<std::string>> bodies(SHOPS);
  for (int shop = 0; shop < SHOPS; ++shop)
    for (int push = 0; push < PUSHES_PER_SHOP; ++push) bodies[shop].push_back(push_body(keys[shop], push));
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    pg.exec_script("TRUNCATE hub_sales");
    latencies.clear();
    std::mutex mutex;
    std::atomic<int> failures{0};
    state.ResumeTiming();
    std::vector<std::thread> shops;
    for (int shop = 0; shop < SHOPS; ++shop) {
      // shop is captured by value because the loop variable changes while threads run; the rest is
      // captured by reference and outlives them, as they are joined in the same iteration.
      shops.emplace_back([&, shop] {
        httplib::Client client("127.0.0.1", hub_port);
        client.set_read_timeout(30, 0);
        for (const auto& body : bodies[shop]) {
          auto start = std::chrono::steady_clock::now();
          auto answer = client.Post("/api/sync/push", body, "application/json");
          double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          if (!answer || answer->status != 200 || answer->body.find("\"ok\":true") == std::string::npos) ++failures;
          // The lock is taken after the time is measured, so waiting for another shop is not part
          // of the latency.
          std::lock_guard lock(mutex);
          latencies.push_back(ms);
        }
      });
    }
    for (auto& shop : shops) shop.join();
    state.PauseTiming();
    auto counts = pg.exec("SELECT count(*), count(DISTINCT (shop_id, local_id)) FROM hub_sales");
    int64_t expected = static_cast<int64_t>(SHOPS) * PUSHES_PER_SHOP * ROWS_PER_PUSH;
    // 20 * 20 * 500 = 200,000 rows are expected. A lost row lowers both counts; a doubled one
    // raises the first above the second.
    if (failures > 0 || counts.integer(0, 0) != expected || counts.integer(0, 1) != expected)
      state.SkipWithError("a push failed, or rows were lost or doubled");
    std::sort(latencies.begin(), latencies.end());
    // There are 400 latencies, so p50 is the sorted element 200 and p99 element 396, with three
    // pushes above it.
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["max_ms"] = latencies.back();
    state.counters["rows"] = static_cast<double>(counts.integer(0, 0));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwentyShopsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_shop();
  start_hub();
  benchmark::RunSpecifiedBenchmarks();
  // A benchmark filter on the command line can leave either list empty, and then the ratio is left
  // out.
  if (!copy_seconds.empty() && !push_seconds.empty()) {
    // For the same rows, copy / push in seconds equals the push rate over the COPY rate: 0.5 s
    // against 5 s gives 0.1.
    double copy = median(copy_seconds), push = median(push_seconds);
    std::printf("\nmedian of %zu runs: COPY %.0f rows/s, end-to-end push %.0f rows/s, push/COPY = %.3f\n",
                push_seconds.size(), SALES / copy, SALES / push, copy / push);
  }
  stop_hub();
  benchmark::Shutdown();
  return 0;
}
