// Till figures, each against its baseline in the same run:
//  1. checkouts of a 10-line cart over HTTP through the whole pipeline, one till, against the
//     raw SQLite checkout (bench/raw_checkout.h): ratio of checkouts per second (goal >= 0.5);
//  2. 8 tills at once, 10-line carts: p50, p99 (goal <= 15 ms) and max (goal <= 200 ms), next to
//     the raw checkout with 8 connections;
//  3. GET /pos rendered in pt with 500 products, 600 variants and 2,000 customers (goal <= 15 ms
//     median), next to a plain GET of a JSON lookup on the same connection (transport alone);
//  4. /api/products/search over 20,000 products (goal <= 5 ms median) for a scanned barcode, a
//     name fragment and a text that matches nothing.
//
//   scripts/bench pos
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "../tests/pos/load_runner.h"
#include "raw_checkout.h"

namespace {

using lojix::load::TillClient;
using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

using lojix::bench::median;

struct Catalogue {
  std::vector<int64_t> products;
};

// 500 products with plenty of stock, as the raw checkout's database has.
Catalogue seed_products(lojix::store::Db& db, int count, int first) {
  Catalogue catalogue;
  lojix::store::Tx tx(db);
  for (int i = 0; i < count; ++i) {
    int n = first + i;
    db.execute("INSERT INTO products (barcode, name, price, cost) VALUES (?, ?, 100, 80)",
               {std::to_string(5610000000000LL + n), "Artigo " + std::to_string(n)});
    int64_t id = db.last_insert_id();
    db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 1000000)", {id});
    catalogue.products.push_back(id);
  }
  tx.commit();
  return catalogue;
}

std::string ten_line_cart(std::mt19937& random, const Catalogue& catalogue, int terminal) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 10; ++i)
    items.push_back({{"product_id", catalogue.products[random() % catalogue.products.size()]}, {"qty", 1}, {"price", 100}});
  return nlohmann::json{{"items", items}, {"terminal_id", terminal}}.dump();
}

struct Timing {
  std::vector<double> millis;
  double seconds = 0;
  int failures = 0;
};

// `tills` clients at once, each posting `per_till` 10-line carts.
Timing run_checkouts(int port, const Catalogue& catalogue, int tills, int per_till) {
  Timing timing;
  std::vector<std::vector<double>> lists(tills);
  std::vector<int> failures(tills, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < tills; ++t)
    threads.emplace_back([&, t] {
      TillClient client(port);
      client.sign_in("caixa" + std::to_string(t + 1), "bench-pw");
      std::mt19937 random(77 + t);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < per_till; ++n) {
        std::string cart = ten_line_cart(random, catalogue, t + 1);
        auto begin = Clock::now();
        auto result = client.post_json("/api/pos/checkout", cart);
        lists[t].push_back(millis_since(begin));
        if (!result || result->status != 200) ++failures[t];
      }
    });
  // The clock starts once every till has signed in: a sign-in's password check is not a checkout.
  while (ready.load() < tills) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  timing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int t = 0; t < tills; ++t) {
    timing.millis.insert(timing.millis.end(), lists[t].begin(), lists[t].end());
    timing.failures += failures[t];
  }
  return timing;
}

std::vector<double> time_gets(TillClient& client, const std::string& path, int count, size_t* bytes = nullptr) {
  std::vector<double> millis;
  for (int i = 0; i < count; ++i) {
    auto begin = Clock::now();
    auto result = client.get(path);
    millis.push_back(millis_since(begin));
    if (!result || result->status != 200) {
      std::printf("GET %s failed: %d\n", path.c_str(), result ? result->status : 0);
      break;
    }
    if (bytes) *bytes = result->body.size();
  }
  return millis;
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main() {
  // 1. One till, 10-line carts: HTTP pipeline against the raw SQLite checkout.
  auto raw = lojix::bench::measure_raw_checkouts(1, 3000);
  lojix::bench::print_raw_checkouts(raw);

  lojix::load::LocalHost host;
  lojix::store::Db db = lojix::store::get_db();
  Catalogue catalogue = seed_products(db, 500, 0);
  {
    std::string hash = lojix::hash_password("bench-pw");
    lojix::store::Tx tx(db);
    for (int t = 1; t <= 8; ++t)
      db.execute("INSERT INTO users (username, password_hash, full_name, role, active) VALUES (?, ?, ?, 'cashier', 1)",
                 {"caixa" + std::to_string(t), hash, "Caixa " + std::to_string(t)});
    tx.commit();
  }
  run_checkouts(host.port(), catalogue, 1, 200);  // warm-up
  Timing one = run_checkouts(host.port(), catalogue, 1, 3000);
  double one_rate = one.millis.size() / one.seconds;
  double ratio = one_rate / raw.per_second;
  std::printf("http checkout (10 lines, 1 till): %zu checkouts: %.0f checkouts/s, p50 %.3f ms, p99 %.3f ms, "
              "failures %d\n",
              one.millis.size(), one_rate, median(one.millis), lojix::bench::percentile(one.millis, 0.99), one.failures);
  std::printf("ratio http / raw = %.2f (goal >= 0.5: %s)\n", ratio, verdict(ratio >= 0.5));

  // 2. Eight tills at once.
  auto raw8 = lojix::bench::measure_raw_checkouts(8, 4000);
  lojix::bench::print_raw_checkouts(raw8);
  Timing eight = run_checkouts(host.port(), catalogue, 8, 500);
  double p99 = lojix::bench::percentile(eight.millis, 0.99);
  double worst = *std::max_element(eight.millis.begin(), eight.millis.end());
  std::printf("http checkout (10 lines, 8 tills at once): %zu checkouts in %.2f s: %.0f checkouts/s, p50 %.3f ms, "
              "p99 %.3f ms (goal <= 15: %s), max %.3f ms (goal <= 200: %s), failures %d\n",
              eight.millis.size(), eight.seconds, eight.millis.size() / eight.seconds, median(eight.millis), p99,
              verdict(p99 <= 15), worst, verdict(worst <= 200), eight.failures);
  std::printf("ratio http / raw with 8 tills = %.2f\n", (eight.millis.size() / eight.seconds) / raw8.per_second);

  // 3. The till page with 500 products, 600 variants and 2,000 customers, in Portuguese.
  {
    lojix::store::Tx tx(db);
    for (int v = 0; v < 600; ++v) {
      int64_t product = catalogue.products[v % 100];
      db.execute("UPDATE products SET has_variants = 1 WHERE id = ?", {product});
      db.execute("INSERT INTO product_variants (product_id, sku, barcode, options_json, price, cost) VALUES (?, ?, ?, ?, 100, 80)",
                 {product, "V" + std::to_string(v), std::to_string(5620000000000LL + v),
                  std::string("{\"size\":\"") + "SMLX"[v % 4] + "\",\"color\":\"Cor " + std::to_string(v % 9) + "\"}"});
    }
    for (int c = 0; c < 2000; ++c)
      db.execute("INSERT INTO customers (name, nif, phone, type) VALUES (?, ?, ?, ?)",
                 {"Cliente " + std::to_string(c), std::to_string(200000000 + c), std::to_string(9900000 + c),
                  c % 10 == 0 ? "vip" : "normal"});
    tx.commit();
  }
  int64_t active = db.scalar("SELECT COUNT(*) FROM products WHERE active = 1").as_int();
  TillClient till(host.port());
  till.sign_in("caixa1", "bench-pw");
  till.get("/lang/pt");
  size_t page_bytes = 0;
  time_gets(till, "/pos", 5);
  auto page_times = time_gets(till, "/pos", 40, &page_bytes);
  auto transport = time_gets(till, "/api/shifts/current?terminal_id=1", 200);
  std::printf("GET /pos in pt (%lld active products shown up to 500, 600 variants, 2000 customers, %zu bytes): "
              "median %.2f ms (goal <= 15: %s); a small JSON GET on the same connection: median %.3f ms\n",
              static_cast<long long>(active), page_bytes, median(page_times), verdict(median(page_times) <= 15),
              median(transport));

  // 4. Product search over 20,000 products.
  seed_products(db, 20000 - static_cast<int>(active), 500);
  int64_t total = db.scalar("SELECT COUNT(*) FROM products").as_int();
  struct Query {
    const char* what;
    std::string q;
  };
  const Query queries[] = {
      {"scanned barcode", std::to_string(5610000000000LL + 15000)},
      {"name fragment", "Artigo 1234"},
      {"no match", "zzzz"},
      {"empty (first 200 by name)", ""},
  };
  for (const auto& query : queries) {
    std::string path = "/api/products/search?q=" + httplib::detail::encode_query_param(query.q);
    time_gets(till, path, 5);
    auto times = time_gets(till, path, 200);
    std::printf("GET /api/products/search over %lld products, %s: median %.3f ms (goal <= 5: %s)\n",
                static_cast<long long>(total), query.what, median(times), verdict(median(times) <= 5));
  }
  return 0;
}
