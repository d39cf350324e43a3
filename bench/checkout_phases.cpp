// Where the time of a checkout transaction goes with 8 writers at once: the raw checkout's
// statements (bench/raw_checkout.h) through the program's own store::Db and store::Tx, each
// transaction timed in its phases — the turn in the writers' queue plus BEGIN IMMEDIATE, the
// statements, COMMIT — and, inside COMMIT, the WAL checkpoint when one ran there.
//
//   scripts/bench checkout_phases        (CHECKOUT_PHASES_ROUNDS=3 by default, 4000 checkouts each)
//
// Two modes per round, alternated: "inline" = SQLite's automatic checkpoint (every 1000 WAL pages,
// run inside the COMMIT that crosses it; timed here by a WAL hook doing the same), and
// "background" = store::start_background_checkpoints() (the server's checkpointer thread).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "raw_checkout.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The checkpoint time of the commit now running on this thread (inline mode).
thread_local double checkpoint_ms = 0;

// SQLite calls this on the committing thread once a WAL commit is done, still within the COMMIT
// statement, so the time spent here counts in the commit phase.
int timing_hook(void*, sqlite3* handle, const char* name, int frames) {
  // frames is the length of the whole WAL, not of this commit: 999 pages run nothing, 1000 run a
  // checkpoint. If readers keep it from finishing, the WAL can stay past the limit and the next
  // commit tries again.
  if (frames >= 1000) {
    auto begin = Clock::now();
    // PASSIVE copies what it can without waiting for readers or writers. Its result is not looked
    // at, so a partial checkpoint is timed like a full one.
    sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    checkpoint_ms += ms(begin, Clock::now());
  }
  // An error code here would become the result of the COMMIT.
  return SQLITE_OK;
}

// All in milliseconds. The three phases add up to total; checkpoint is a part of commit, not a
// fourth phase, and stays 0 in background mode. run() fills the fields by position, so their order
// matters.
struct Sample {
  double total, queue_begin, statements, commit, checkpoint;
};

// Raises and reads the counter in one statement: the first sale inserts the row and gets 1, the
// next gets 2.
const char* const SQL_COUNTER =
    "INSERT INTO doc_seq (prefix, day, n) VALUES ('TL', '20240105', 1) ON CONFLICT(prefix, day) DO UPDATE SET n = n + 1 "
    "RETURNING n";
const char* const SQL_SALE =
    "INSERT INTO sales (receipt_no, terminal_id, customer_id, user_id, subtotal, discount, vat_amount, total, "
    "doc_type, payment_method, shift_id) VALUES (?, 1, NULL, 1, 1000, 0, 130.43, 1000, 'talao', 'cash', 1)";
const char* const SQL_ITEM =
    "INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, cost, discount, vat_rate) "
    "VALUES (?, ?, 0, 1, 100, 80, 0, 15)";
// The new quantity is computed in C++ between this read and the update below, so both must run in
// one write transaction; otherwise two writers that read 50 would both store 49.
const char* const SQL_STOCK_READ = "SELECT qty FROM stock WHERE product_id = ? AND variant_id = 0";
const char* const SQL_STOCK_UPDATE = "UPDATE stock SET qty = ? WHERE product_id = ? AND variant_id = 0";
const char* const SQL_MOVEMENT =
    "INSERT INTO stock_movements (product_id, variant_id, delta, qty_after, type, ref_id, user_id) "
    "VALUES (?, 0, -1, ?, 'sale', ?, 1)";
const char* const SQL_PAYMENT = "INSERT INTO sale_payments (sale_id, method, amount) VALUES (?, 'cash', 1000)";

std::vector<Sample> run(bool background, int threads, int count, const std::filesystem::path& file) {
  lojix::bench::prepare_raw_checkout_db(file);
  // Snapshot from before the run: the figures printed at the end are differences from it.
  auto counts = lojix::store::background_checkpoint_counts();
  if (background) lojix::store::start_background_checkpoints();
  // One list per worker, sized before the threads start, so each appends to its own without a
  // lock.
  std::vector<std::vector<Sample>> lists(threads);
  // Tickets shared by the workers: count is the total of the run, not per thread. With 4000,
  // tickets 0 to 3999 each run a checkout and a worker that draws a higher one stops.
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      lojix::store::Db db = lojix::store::Db::open(file);
      // The hook belongs to one connection and replaces SQLite's automatic checkpoint there, so
      // each worker installs it on its own.
      if (!background) sqlite3_wal_hook(db.handle(), timing_hook, nullptr);
      std::mt19937 random(1234 + t);
      std::uniform_int_distribution<int> product(1, lojix::bench::RAW_CHECKOUT_PRODUCTS);
      while (next.fetch_add(1) < count) {
        checkpoint_ms = 0;
        auto t0 = Clock::now();
        lojix::store::Tx tx(db);
        auto t1 = Clock::now();
        int64_t n = db.scalar(SQL_COUNTER).as_int();
        db.execute(SQL_SALE, {"TL-20240105-" + std::to_string(n)});
        // Read before the item inserts, which would replace the connection's last id.
        int64_t sale = db.last_insert_id();
        for (int i = 0; i < lojix::bench::RAW_CHECKOUT_LINES; ++i) {
          int p = product(random);
          db.execute(SQL_ITEM, {sale, p});
          // A product drawn twice in one cart is read again after its first update: 50 becomes 49,
          // then 48.
          double qty = db.scalar(SQL_STOCK_READ, {p}).as_double() - 1;
          db.execute(SQL_STOCK_UPDATE, {qty, p});
          db.execute(SQL_MOVEMENT, {p, qty, sale});
        }
        db.execute(SQL_PAYMENT, {sale});
        auto t2 = Clock::now();
        tx.commit();
        auto t3 = Clock::now();
        lists[t].push_back({ms(t0, t3), ms(t0, t1), ms(t1, t2), ms(t2, t3), checkpoint_ms});
      }
    });
  for (auto& worker : workers) worker.join();
  if (background) {
    lojix::store::stop_background_checkpoints();
    auto after = lojix::store::background_checkpoint_counts();
    std::error_code error;
    // With the error code this does not throw; when there is no WAL file to measure, 0.0 MB is
    // printed.
    auto wal = std::filesystem::file_size(file.string() + "-wal", error);
    std::printf("background checkpoints: %llu passive (%llu finished in the writers' turn), %llu truncate, %llu "
                "failed; WAL file %.1f MB\n",
                static_cast<unsigned long long>(after.passive - counts.passive),
                static_cast<unsigned long long>(after.finished_in_turn - counts.finished_in_turn),
                static_cast<unsigned long long>(after.truncate - counts.truncate),
                static_cast<unsigned long long>(after.failed - counts.failed), error ? 0.0 : wal / 1e6);
  }
  std::vector<Sample> all;
  for (auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  return all;
}

// Needs at least one sample, since the maxima are dereferenced. Each column is ranked on its own,
// so the p99 values of the phases need not add up to the p99 of the total.
void report(const char* mode, const std::vector<Sample>& samples) {
  auto column = [&](double Sample::*field) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(s.*field);
    return values;
  };
  auto p = [](const std::vector<double>& v, double f) { return lojix::bench::percentile(v, f); };
  auto total = column(&Sample::total), queue = column(&Sample::queue_begin), statements = column(&Sample::statements),
       commit = column(&Sample::commit);
  int checkpoints = 0;
  double checkpoint_sum = 0, checkpoint_max = 0;
  for (const auto& s : samples)
    if (s.checkpoint > 0) {
      ++checkpoints;
      checkpoint_sum += s.checkpoint;
      checkpoint_max = std::max(checkpoint_max, s.checkpoint);
    }
  // The slowest 1%: how much of each lies in each phase, and how many had a checkpoint in their COMMIT
  // or waited behind one (queue).
  std::vector<Sample> sorted = samples;
  std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) { return a.total > b.total; });
  // 4000 samples give the 40 slowest; fewer than 100 still give 1, which keeps the means below
  // from dividing by zero.
  size_t tail = std::max<size_t>(1, sorted.size() / 100);
  double tq = 0, ts = 0, tc = 0, tk = 0;
  int with_checkpoint = 0;
  for (size_t i = 0; i < tail; ++i) {
    tq += sorted[i].queue_begin;
    ts += sorted[i].statements;
    tc += sorted[i].commit;
    tk += sorted[i].checkpoint;
    if (sorted[i].checkpoint > 0) ++with_checkpoint;
  }
  std::printf("%-10s n=%zu total p50 %.3f p99 %.3f max %.3f | queue+BEGIN p50 %.3f p99 %.3f | statements p50 %.3f "
              "p99 %.3f | COMMIT p50 %.3f p99 %.3f max %.3f | inline checkpoints %d (mean %.2f ms, max %.2f ms)\n",
              mode, samples.size(), p(total, .5), p(total, .99), *std::max_element(total.begin(), total.end()),
              p(queue, .5), p(queue, .99), p(statements, .5), p(statements, .99), p(commit, .5), p(commit, .99),
              *std::max_element(commit.begin(), commit.end()), checkpoints,
              checkpoints ? checkpoint_sum / checkpoints : 0, checkpoint_max);
  std::printf("%-10s slowest 1%% (%zu): mean queue+BEGIN %.2f, statements %.2f, COMMIT %.2f (of which checkpoint "
              "%.2f) ms; %d with a checkpoint in their own COMMIT\n",
              mode, tail, tq / tail, ts / tail, tc / tail, tk / tail, with_checkpoint);
}

}  // namespace

int main() {
  int rounds = std::getenv("CHECKOUT_PHASES_ROUNDS") ? std::atoi(std::getenv("CHECKOUT_PHASES_ROUNDS")) : 3;
  auto file = std::filesystem::temp_directory_path() / ("lojix-phases-" + std::to_string(::getpid()) + ".db");
  for (int round = 0; round < rounds; ++round) {
    std::printf("--- round %d\n", round + 1);
    for (int i = 0; i < 2; ++i) {
      // Round 1 runs inline first, round 2 background first, and so on, so that a drift in the
      // machine's load does not always fall on the same mode.
      bool background = (i + round) % 2 == 1;
      report(background ? "background" : "inline", run(background, 8, 4000, file));
    }
  }
  return 0;
}
