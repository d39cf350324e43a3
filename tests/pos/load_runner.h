#pragma once
// Many tills checking out at once against one host, and the checks that the host lost nothing.
//
// Used by the load tool (bench/pos_load.cpp, large counts) and by the test suite (small counts):
//
//   LoadShop shop = seed_load_shop(db, options);      // products, variants, customers, cashiers
//   LoadRun run = run_tills(port, shop, options);     // N threads, each its own client and session
//   std::vector<std::string> problems = verify_load(db, shop, run);   // empty when all is well
//
// Each till signs in as its own cashier and posts its checkouts one after another, as a real
// till does; all tills run at the same time. Carts have 1 to 10 lines (some of variants), split
// or single payments, now and then a quotation, an invoice for a customer in the file, a
// wholesale customer, a product short of stock or payments that do not add up, so refusals
// travel the same road as sales.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/money.h"
#include "common/password.h"
#include "common/paths.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/setup.h"
#include "web/connection_guard.h"
#include "web/pipeline.h"

namespace lojix::load {

using json = nlohmann::json;

struct LoadOptions {
  int tills = 8;
  int checkouts_per_till = 500;
  int products = 60;
  // Refusals on purpose: a few products short of stock, one without a stock row, and now and then
  // payments that do not add up. Off for throughput figures.
  bool with_refusals = true;
  int scarce_products = 2;
  unsigned seed = 20261220;
  std::string password = "till-pw";
};

struct LoadProduct {
  int64_t id = 0;
  int64_t variant_id = 0;  // 0: the product itself
  double price = 0;
};

struct LoadShop {
  std::vector<LoadProduct> sellable;               // product and variant lines the tills pick from
  std::vector<std::string> cashiers;               // one user name per till
  int64_t formal_customer = 0;                     // in the file with a NIF: invoices verify
  std::string formal_nif, formal_name;
  int64_t wholesale_customer = 0;
  std::map<std::pair<int64_t, int64_t>, double> first_stock;  // (product, variant) -> quantity before the run
};

struct Checkout {
  int till = 0;
  json body;
  int status = 0;  // 0: no answer on the wire
  json answer;
  double millis = 0;
};

struct LoadRun {
  std::vector<Checkout> checkouts;
  double seconds = 0;
};

// A host of its own for the benchmarks: a fresh program folder with an installed shop and the
// whole application served on an ephemeral loopback port. (Tests use their TestServer instead.)
class LocalHost {
 public:
  LocalHost() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lojix-load-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    set_program_folder(folder_);
    store::init_db();
    store::BusinessSetup setup;
    setup.terminal_count = 8;
    store::setup_business(setup);
    web::reset_app_for_tests();
    server_ = std::make_unique<web::GuardedServer>();
    web::install_application(*server_);
    port_ = web::bind_server(*server_, "127.0.0.1", 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LocalHost() {
    server_->stop();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  int port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<web::GuardedServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Products with stock, a product with variants, two customers and one cashier per till.
inline LoadShop seed_load_shop(store::Db& db, const LoadOptions& options) {
  LoadShop shop;
  std::mt19937 random(options.seed);
  std::string hash = hash_password(options.password);
  store::Tx tx(db);
  for (int i = 0; i < options.products; ++i) {
    bool scarce = options.with_refusals && i < options.scarce_products;
    double price = 25 + (random() % 400) * 2.5;
    double vat = (i % 5 == 0) ? 0 : 15;
    db.execute("INSERT INTO products (barcode, name, price, wholesale_price, cost, vat_rate) VALUES (?, ?, ?, ?, ?, ?)",
               {"LD" + std::to_string(100000 + i), "Artigo de carga " + std::to_string(i), price,
                i % 3 == 0 ? round2(price * 0.9) : 0.0, round2(price * 0.6), vat});
    int64_t id = db.last_insert_id();
    if (!options.with_refusals || i != options.products - 1) {  // the last one has no stock row
      double qty = scarce ? 5 : 1e6;
      db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, ?)", {id, qty});
    }
    shop.sellable.push_back({id, 0, price});
  }
  db.execute("INSERT INTO products (barcode, name, price, cost, has_variants) VALUES ('LDVAR', 'Camisa de carga', 900, 500, 1)");
  int64_t shirt = db.last_insert_id();
  for (const char* size : {"S", "M", "L", "XL"}) {
    db.execute("INSERT INTO product_variants (product_id, sku, barcode, options_json, price, cost) VALUES (?, ?, '', ?, 900, 500)",
               {shirt, std::string("CC-") + size, std::string("{\"size\":\"") + size + "\"}"});
    int64_t variant = db.last_insert_id();
    db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, ?, ?)", {shirt, variant, 1e6});
    shop.sellable.push_back({shirt, variant, 900});
  }
  shop.formal_nif = "245678901";
  shop.formal_name = "Empresa de Carga Lda";
  db.execute("INSERT INTO customers (name, nif, phone) VALUES (?, ?, '9912345')", {shop.formal_name, shop.formal_nif});
  shop.formal_customer = db.last_insert_id();
  db.execute("INSERT INTO customers (name, nif, phone, type) VALUES ('Grossista de Carga', '', '9954321', 'wholesale')");
  shop.wholesale_customer = db.last_insert_id();
  for (int t = 0; t < options.tills; ++t) {
    std::string name = "till" + std::to_string(t + 1);
    db.execute("INSERT INTO users (username, password_hash, full_name, role, active) VALUES (?, ?, ?, 'cashier', 1)",
               {name, hash, name});
    shop.cashiers.push_back(name);
  }
  tx.commit();
  for (const auto& row : db.query("SELECT product_id, variant_id, qty FROM stock"))
    shop.first_stock[{row.integer("product_id"), row.integer("variant_id")}] = row.real("qty");
  return shop;
}

// One cart as a till page would post it. The client's total is only needed for the payments;
// carts whose total the server alone knows (wholesale prices) pay with the default payment.
inline json make_cart(std::mt19937& random, const LoadShop& shop, const LoadOptions& options, int till) {
  json items = json::array();
  int lines = 1 + static_cast<int>(random() % 10);
  double total = 0;
  for (int i = 0; i < lines; ++i) {
    const LoadProduct& product = shop.sellable[random() % shop.sellable.size()];
    double qty = 1 + static_cast<double>(random() % 3);
    json item = {{"product_id", product.id}, {"qty", qty}, {"price", product.price}};
    if (product.variant_id) item["variant_id"] = product.variant_id;
    items.push_back(std::move(item));
    total += qty * product.price;
  }
  json body = {{"items", std::move(items)}, {"terminal_id", till + 1}};
  unsigned kind = random() % 100;
  if (kind < 5) {
    body["doc_type"] = "orcamento";
  } else if (kind < 10) {
    body["doc_type"] = "fatura";
    body["customer"] = {{"nif", shop.formal_nif}, {"name", shop.formal_name}, {"phone", "9912345"}};
  } else if (kind < 15) {
    body["customer_id"] = shop.wholesale_customer;
  } else if (kind < 18 && options.with_refusals) {
    body["payments"] = {{{"method", "cash"}, {"amount", round2(total) + 5}}};  // refused: does not add up
  } else if (kind < 50) {
    double card = round2(total / 3);
    body["payments"] = {{{"method", "card"}, {"amount", card}}, {{"method", "cash"}, {"amount", round2(total - card)}}};
  } else if (kind < 60) {
    body["payment_method"] = "transfer";
  }
  return body;
}

// One till's browser: a keep-alive connection and the session cookie.
class TillClient {
 public:
  explicit TillClient(int port) : client_("127.0.0.1", port) {
    client_.set_keep_alive(true);
    // Without it the body waits for the server's delayed ACK after the headers (~40 ms).
    client_.set_tcp_nodelay(true);
    client_.set_read_timeout(120);
    client_.set_write_timeout(120);
  }
  bool sign_in(const std::string& user, const std::string& password) {
    httplib::Params form = {{"username", user}, {"password", password}};
    auto result = client_.Post("/login", headers(), form);
    keep_cookie(result);
    return result && result->status == 302 && !cookie_.empty();
  }
  httplib::Result get(const std::string& path) {
    auto result = client_.Get(path, headers());
    keep_cookie(result);
    return result;
  }
  httplib::Result post_json(const std::string& path, const std::string& body) {
    auto result = client_.Post(path, headers(), body, "application/json");
    keep_cookie(result);
    return result;
  }

 private:
  httplib::Headers headers() const {
    if (cookie_.empty()) return {};
    return {{"Cookie", cookie_}};
  }
  void keep_cookie(const httplib::Result& result) {
    if (!result) return;
    auto [begin, end] = result->headers.equal_range("Set-Cookie");
    for (auto it = begin; it != end; ++it)
      if (it->second.rfind("session=", 0) == 0) cookie_ = it->second.substr(0, it->second.find(';'));
  }
  httplib::Client client_;
  std::string cookie_;
};

inline LoadRun run_tills(int port, const LoadShop& shop, const LoadOptions& options) {
  LoadRun run;
  std::vector<std::vector<Checkout>> per_till(options.tills);
  std::atomic<int> signed_in{0};
  std::vector<std::thread> threads;
  auto started = std::chrono::steady_clock::now();
  for (int till = 0; till < options.tills; ++till) {
    threads.emplace_back([&, till] {
      std::mt19937 random(options.seed * 31 + till);
      TillClient client(port);
      client.sign_in(shop.cashiers[till], options.password);
      // Every till starts selling at the same moment.
      ++signed_in;
      while (signed_in.load() < options.tills) std::this_thread::yield();
      for (int n = 0; n < options.checkouts_per_till; ++n) {
        Checkout checkout;
        checkout.till = till;
        checkout.body = make_cart(random, shop, options, till);
        std::string payload = checkout.body.dump();
        auto begin = std::chrono::steady_clock::now();
        auto result = client.post_json("/api/pos/checkout", payload);
        checkout.millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        if (result) {
          checkout.status = result->status;
          checkout.answer = json::parse(result->body, nullptr, false);
        }
        per_till[till].push_back(std::move(checkout));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& list : per_till)
    for (auto& checkout : list) run.checkouts.push_back(std::move(checkout));
  return run;
}

// The refusals a checkout may answer by design (the message's fixed beginning).
inline bool is_documented_refusal(int status, const json& answer) {
  if (!answer.is_object() || answer.value("ok", true) || !answer.contains("error") || !answer["error"].is_string())
    return false;
  std::string error = answer["error"];
  static const std::pair<int, const char*> KNOWN[] = {
      {400, "购物车为空"}, {400, "商品不存在 #"}, {400, "变体不存在 #"}, {400, "库存不足: "},
      {403, "没有折扣权限"}, {403, "没有开该票据类型的权限"}, {400, "开票"},  {400, "email 格式不正确"},
      {400, "支付金额 "},
  };
  for (const auto& [code, prefix] : KNOWN)
    if (status == code && error.rfind(prefix, 0) == 0) return true;
  return false;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
};
inline Latency latency_of(const LoadRun& run) {
  std::vector<double> millis;
  for (const auto& checkout : run.checkouts) millis.push_back(checkout.millis);
  if (millis.empty()) return {};
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<size_t>(q * millis.size()))]; };
  return {at(0.5), at(0.99), millis.back()};
}

// Everything that went wrong, one line each; empty when the host kept every promise.
inline std::vector<std::string> verify_load(store::Db& db, const LoadShop& shop, const LoadRun& run) {
  std::vector<std::string> problems;
  auto problem = [&](std::string text) {
    if (problems.size() < 50) problems.push_back(std::move(text));
  };

  // Every answer is a sale or a documented refusal.
  std::set<std::string> numbers;
  std::vector<const Checkout*> acknowledged;
  for (const auto& checkout : run.checkouts) {
    if (checkout.status == 200 && checkout.answer.is_object() && checkout.answer.value("ok", false)) {
      acknowledged.push_back(&checkout);
      std::string number = checkout.answer.value("receipt_no", "");
      if (!numbers.insert(number).second) problem("number answered twice: " + number);
    } else if (!is_documented_refusal(checkout.status, checkout.answer)) {
      problem("till " + std::to_string(checkout.till) + ": HTTP " + std::to_string(checkout.status) + " " +
              checkout.answer.dump() + " for " + checkout.body.dump());
    }
  }

  // No document number twice in the database, and nothing stored that was not acknowledged.
  for (const auto& row : db.query("SELECT receipt_no, COUNT(*) n FROM sales GROUP BY receipt_no HAVING n > 1"))
    problem("number stored twice: " + row.text("receipt_no"));
  int64_t stored = db.scalar("SELECT COUNT(*) FROM sales").as_int();
  if (stored != static_cast<int64_t>(acknowledged.size()))
    problem(std::to_string(stored) + " sales stored, " + std::to_string(acknowledged.size()) + " acknowledged");

  // Every acknowledged sale is stored as answered, with all its lines.
  for (const Checkout* checkout : acknowledged) {
    int64_t sale_id = checkout->answer.value("sale_id", int64_t{0});
    auto sale = db.query_one("SELECT receipt_no, total, doc_type FROM sales WHERE id = ?", {sale_id});
    if (!sale) {
      problem("acknowledged sale missing: " + checkout->answer.dump());
      continue;
    }
    if (sale->text("receipt_no") != checkout->answer.value("receipt_no", "") ||
        std::fabs(sale->real("total") - checkout->answer.value("total", -1.0)) > 1e-9)
      problem("sale " + std::to_string(sale_id) + " differs from its answer");
    int64_t lines = db.scalar("SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", {sale_id}).as_int();
    if (lines != static_cast<int64_t>(checkout->body["items"].size()))
      problem("sale " + std::to_string(sale_id) + " has " + std::to_string(lines) + " lines");
  }

  // Payments add up to the total; quotations have none.
  constexpr std::string_view SQL_PAID =
      "SELECT s.id, s.doc_type, s.total, COALESCE(SUM(p.amount), 0) paid, COUNT(p.id) n FROM sales s "
      "LEFT JOIN sale_payments p ON p.sale_id = s.id GROUP BY s.id";
  for (const auto& row : db.query(SQL_PAID)) {
    bool quotation = row.text("doc_type") == "orcamento";
    if (quotation ? row.integer("n") != 0 : std::fabs(row.real("paid") - row.real("total")) > 0.01 + 1e-9)
      problem("sale " + row.text("id") + ": payments " + row.text("paid") + " for total " + row.text("total"));
  }

  // Stock = first quantity + the movements, and each movement continues the one before it.
  std::map<std::pair<int64_t, int64_t>, double> expected = shop.first_stock;
  std::map<std::pair<int64_t, int64_t>, double> running = shop.first_stock;
  for (const auto& move : db.query("SELECT product_id, variant_id, delta, qty_after FROM stock_movements ORDER BY id")) {
    std::pair<int64_t, int64_t> key{move.integer("product_id"), move.integer("variant_id")};
    double after = running[key] + move.real("delta");
    if (std::fabs(after - move.real("qty_after")) > 1e-6)
      problem("movement breaks the chain of " + std::to_string(key.first) + "/" + std::to_string(key.second));
    running[key] = move.real("qty_after");
    expected[key] += move.real("delta");
  }
  std::map<std::pair<int64_t, int64_t>, double> actual;
  for (const auto& row : db.query("SELECT product_id, variant_id, qty FROM stock"))
    actual[{row.integer("product_id"), row.integer("variant_id")}] = row.real("qty");
  for (const auto& [key, qty] : expected) {
    double now = actual.count(key) ? actual[key] : 0;
    if (std::fabs(now - qty) > 1e-6)
      problem("stock of " + std::to_string(key.first) + "/" + std::to_string(key.second) + " is " +
              std::to_string(now) + ", ledger says " + std::to_string(qty));
  }
  for (const auto& [key, qty] : actual)
    if (!expected.count(key)) problem("stock row without history: " + std::to_string(key.first));
  return problems;
}

}  // namespace lojix::load
