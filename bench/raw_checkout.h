/*
 * Runs a fixed sale-shaped write transaction directly on SQLite and times it, to give other
 * benchmarks a figure to divide by. A run first builds a fresh seeded database, then starts one
 * thread per connection, each with its own set of prepared statements. The threads draw work from
 * one shared counter and keep their latencies in separate lists, which are merged into rates and
 * percentiles after the join. The statements name terminal, user and shift 1 as literals, so they
 * depend on the seeding step having run on an empty file.
 */
#pragma once
// The raw limit of a checkout: the same writes a checkout makes, done straight on SQLite with
// our schema and connection settings, without any of the program's own code in between.
// Benchmarks of the real checkout print their figures as a ratio against this, in the same run:
//
//   #include "raw_checkout.h"
//   auto raw = lojix::bench::measure_raw_checkouts(1, 2000);
//   lojix::bench::print_raw_checkouts(raw);   // checkouts/s, p50, p99
//   double ratio = my_checkouts_per_second / raw.per_second;
//
// Header only, so that every bench_* program can include it.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "store/db.h"
#include "store/schema.h"

namespace lojix::bench {

// The workers draw product ids from 1 up to this number, so the seeded products must have exactly
// those ids.
inline constexpr int RAW_CHECKOUT_PRODUCTS = 500;
// The amounts bound in run() are written out for this count: 10 lines at 100 make 1000.0. Changing
// it alone would leave the sale and its payment out of step with the lines.
inline constexpr int RAW_CHECKOUT_LINES = 10;

// The statements of one checkout, prepared once per connection.
class RawCheckout {
 public:
  // Prepares the statements in the order of SQL, so that the enum values index statements_. The
  // handle is borrowed and must stay open for the life of this object.
  explicit RawCheckout(sqlite3* handle) : handle_(handle) {
    for (const char* sql : SQL) {
      sqlite3_stmt* statement = nullptr;
      check(sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
      statements_.push_back(statement);
    }
  }
  // Must run before the connection closes; measure_raw_checkouts declares the checkout after its
  // Db, so it is destroyed first.
  ~RawCheckout() {
    for (auto* statement : statements_) sqlite3_finalize(statement);
  }
  // A copy would hold the same statement pointers and finalize them twice.
  RawCheckout(const RawCheckout&) = delete;
  RawCheckout& operator=(const RawCheckout&) = delete;

  // One checkout of RAW_CHECKOUT_LINES lines with product ids from `products` (1-based), one
  // cash payment, committed once. Returns the sale id.
  int64_t run(const int* products, const char* day) {
    // BEGIN IMMEDIATE takes the write lock before anything is read, so the stock and counter
    // values seen below can't be changed by another connection before the commit.
    step_done(statements_[BEGIN]);
    auto* counter = statements_[COUNTER];
    // SQLITE_STATIC keeps the pointer without copying, and these bindings are not cleared
    // afterwards, so `day` must stay valid for the whole call.
    sqlite3_bind_text(counter, 1, "TL", 2, SQLITE_STATIC);
    sqlite3_bind_text(counter, 2, day, -1, SQLITE_STATIC);
    // The upsert returns the number to use: 1 for the first checkout of a day, the stored n + 1
    // for later ones.
    if (sqlite3_step(counter) != SQLITE_ROW) fail();
    int64_t n = sqlite3_column_int64(counter, 0);
    while (sqlite3_step(counter) == SQLITE_ROW) {
    }
    sqlite3_reset(counter);
    char receipt[40];
    // Day 20240105 with n = 7 gives TL-20240105-0007; from 10000 on the number simply grows wider
    // than four digits.
    std::snprintf(receipt, sizeof receipt, "TL-%s-%04lld", day, static_cast<long long>(n));

    auto* sale = statements_[SALE];
    sqlite3_bind_text(sale, 1, receipt, -1, SQLITE_TRANSIENT);
    // Subtotal and total are 10 x 100. The VAT is the part contained in that total at 15 %: 1000 x
    // 15 / 115 = 130.43.
    sqlite3_bind_double(sale, 2, 1000.0);
    sqlite3_bind_double(sale, 3, 130.43);
    sqlite3_bind_double(sale, 4, 1000.0);
    step_done(sale);
    // Read before the item inserts, which would replace the connection's last rowid with their
    // own.
    int64_t sale_id = sqlite3_last_insert_rowid(handle_);

    for (int i = 0; i < RAW_CHECKOUT_LINES; ++i) {
      int product = products[i];
      auto* item = statements_[ITEM];
      sqlite3_bind_int64(item, 1, sale_id);
      sqlite3_bind_int(item, 2, product);
      sqlite3_bind_double(item, 3, 1.0);
      sqlite3_bind_double(item, 4, 100.0);
      sqlite3_bind_double(item, 5, 80.0);
      step_done(item);

      auto* read = statements_[STOCK_READ];
      sqlite3_bind_int(read, 1, product);
      // A product without a stock row counts as 0, so its first sale inserts a row with -1. With a
      // row of 1000000 the update writes 999999, and a second line for the same product in this
      // cart reads that and writes 999998.
      double qty = 0;
      bool found = false;
      int rc = sqlite3_step(read);
      if (rc == SQLITE_ROW) {
        qty = sqlite3_column_double(read, 0);
        found = true;
      } else if (rc != SQLITE_DONE) {
        fail();
      }
      // Ends the read so that no cursor stays open on stock while its row is written.
      sqlite3_reset(read);
      double after = qty - 1.0;
      // Both statements take the quantity first and the product second, so the same two binds
      // serve either choice.
      auto* write = statements_[found ? STOCK_UPDATE : STOCK_INSERT];
      sqlite3_bind_double(write, 1, after);
      sqlite3_bind_int(write, 2, product);
      step_done(write);

      auto* movement = statements_[MOVEMENT];
      sqlite3_bind_int(movement, 1, product);
      sqlite3_bind_double(movement, 2, -1.0);
      sqlite3_bind_double(movement, 3, after);
      sqlite3_bind_int64(movement, 4, sale_id);
      step_done(movement);
    }
    auto* payment = statements_[PAYMENT];
    sqlite3_bind_int64(payment, 1, sale_id);
    sqlite3_bind_double(payment, 2, 1000.0);
    step_done(payment);
    step_done(statements_[COMMIT]);
    return sale_id;
  }

 private:
  // The order must match SQL entry by entry; a statement inserted in one list only would shift the
  // ones after it.
  enum { BEGIN, COUNTER, SALE, ITEM, STOCK_READ, STOCK_UPDATE, STOCK_INSERT, MOVEMENT, PAYMENT, COMMIT };
  static constexpr const char* SQL[] = {
      "BEGIN IMMEDIATE",
      "INSERT INTO doc_seq (prefix, day, n) VALUES (?, ?, 1) ON CONFLICT(prefix, day) DO UPDATE SET n = n + 1 "
      "RETURNING n",
      "INSERT INTO sales (receipt_no, terminal_id, customer_id, user_id, subtotal, discount, vat_amount, total, "
      "doc_type, payment_method, shift_id) VALUES (?1, 1, NULL, 1, ?2, 0, ?3, ?4, 'talao', 'cash', 1)",
      "INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, cost, discount, vat_rate) "
      "VALUES (?, ?, 0, ?, ?, ?, 0, 15)",
      "SELECT qty FROM stock WHERE product_id = ? AND variant_id = 0",
      "UPDATE stock SET qty = ? WHERE product_id = ? AND variant_id = 0",
      "INSERT INTO stock (qty, product_id, variant_id) VALUES (?, ?, 0)",
      "INSERT INTO stock_movements (product_id, variant_id, delta, qty_after, type, ref_id, user_id) "
      "VALUES (?, 0, ?, ?, 'sale', ?, 1)",
      "INSERT INTO sale_payments (sale_id, method, amount) VALUES (?, 'cash', ?)",
      "COMMIT",
  };

  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  // Copies the error text before the ROLLBACK, because that call overwrites the connection's
  // message. A rollback with no transaction open just fails, and its result is ignored.
  [[noreturn]] void fail() {
    std::string message = sqlite3_errmsg(handle_);
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw std::runtime_error("raw checkout: " + message);
  }
  // Resets and clears the statement before looking at the result, so it can be used again even
  // after an error. Rows it returns are dropped.
  void step_done(sqlite3_stmt* statement) {
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (rc != SQLITE_DONE) fail();
  }

  sqlite3* handle_;
  std::vector<sqlite3_stmt*> statements_;
};

// One checkout-shaped transaction on a connection (statements prepared for this call only;
// keep a RawCheckout per connection for repeated use).
inline int64_t raw_checkout(store::Db& db, const int* products, const char* day) {
  RawCheckout checkout(db.handle());
  return checkout.run(products, day);
}

// A new database file with the base script, the migrations, a terminal, a shift, a user and
// RAW_CHECKOUT_PRODUCTS products with stock: the shape a checkout writes into.
inline void prepare_raw_checkout_db(const std::filesystem::path& file) {
  // The -wal and -shm files go with the database, since a leftover log must not be paired with the
  // new file. Removing a file that doesn't exist is not an error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  std::ifstream in(resource_folder() / "schema.sql", std::ios::binary);
  std::stringstream schema;
  schema << in.rdbuf();
  // An unopened file leaves the stream empty too, so this one test covers both a missing and an
  // empty script.
  if (schema.str().empty()) throw std::runtime_error("schema.sql not found in " + resource_folder().string());
  store::Db db = store::Db::open(file);
  db.exec_script(schema.str());
  store::_migrate(db);
  // One transaction for the seeding; otherwise each of the thousand-odd inserts would be committed
  // on its own.
  store::Tx tx(db);
  db.execute("INSERT INTO terminals (name) VALUES ('收银台 1')");
  db.execute("INSERT INTO users (username, role) VALUES ('caixa', 'cashier')");
  db.execute("INSERT INTO shifts (terminal_id, user_id, status) VALUES (1, 1, 'open')");
  for (int i = 1; i <= RAW_CHECKOUT_PRODUCTS; ++i) {
    db.execute("INSERT INTO products (barcode, name, price, cost) VALUES (?, ?, 100, 80)",
               {std::to_string(5600000000000LL + i), "Produto " + std::to_string(i)});
    db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 1000000)", {db.last_insert_id()});
  }
  tx.commit();
}

// `count` is the number of transactions that finished, and `seconds` is wall time over all
// threads, including opening the connections and preparing the statements.
struct RawCheckoutResult {
  int threads = 0;
  int count = 0;
  double seconds = 0;
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Takes the list by value because it sorts it. The rank is rounded to the nearest entry without
// interpolation: four values at 0.5 give 0.5 x 3 + 0.5 = 2, the third smallest. An empty list
// gives 0.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// `count` checkouts spread over `threads` connections (one thread each) on a fresh database
// in `file` (a temporary file when empty). Latency is per transaction, waits for the write
// lock included.
inline RawCheckoutResult measure_raw_checkouts(int threads, int count, std::filesystem::path file = {}) {
  // Remembered before `file` is filled in, since afterwards an own temporary file looks like a
  // caller's, and only the former is deleted at the end.
  bool temporary = file.empty();
  if (temporary)
    file = std::filesystem::temp_directory_path() /
           ("lojix-raw-checkout-" + std::to_string(::getpid()) + "-" + std::to_string(threads) + ".db");
  prepare_raw_checkout_db(file);
  // One list per thread, sized before the threads start, so the workers record without a lock.
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      try {
        store::Db db = store::Db::open(file);
        RawCheckout checkout(db.handle());
        // Seeds are fixed per thread, so the carts drawn repeat from run to run; which thread
        // takes how many still varies.
        std::mt19937 random(1234 + t);
        std::uniform_int_distribution<int> product(1, RAW_CHECKOUT_PRODUCTS);
        int lines[RAW_CHECKOUT_LINES];
        // fetch_add returns the old value: with count = 3 the tickets 0, 1 and 2 pass, and each
        // thread stops at its first higher one. A fast connection therefore does more than an
        // equal share.
        while (next.fetch_add(1) < count) {
          for (int& line : lines) line = product(random);
          auto begin = std::chrono::steady_clock::now();
          checkout.run(lines, "20240105");
          latencies[t].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        }
      } catch (const std::exception& error) {
        // An exception leaving a thread would end the process. The exchange lets the first failing
        // thread alone write the message, which is read only after the joins.
        if (!failed.exchange(true)) failure = error.what();
      }
    });
  for (auto& worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) throw std::runtime_error(failure);
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  if (temporary)
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  RawCheckoutResult result;
  result.threads = threads;
  result.count = static_cast<int>(all.size());
  result.seconds = seconds;
  result.per_second = static_cast<double>(all.size()) / seconds;
  result.p50_ms = percentile(all, 0.50);
  result.p99_ms = percentile(all, 0.99);
  return result;
}

inline void print_raw_checkouts(const RawCheckoutResult& result) {
  std::printf("raw checkout (SQLite direct, %d lines): %d connection%s, %d checkouts: %.0f checkouts/s, "
              "p50 %.3f ms, p99 %.3f ms\n",
              RAW_CHECKOUT_LINES, result.threads, result.threads == 1 ? "" : "s", result.count, result.per_second,
              result.p50_ms, result.p99_ms);
}

}  // namespace lojix::bench
