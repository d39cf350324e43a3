// Web frame figures, each against its baseline in the same run:
// BENCH_CONNECTIONS overrides the 8 connections (1 shows per-request latency without contention).
//   1. a small JSON answer through the whole pipeline (session cookie, installation check, guard with
//      its database read, request handle) against a bare cpp-httplib endpoint with the same server
//      settings, 8 keep-alive connections; ratio of requests per second (goal >= 0.5);
//   2. the dashboard in Portuguese against the same dashboard in Chinese (goal >= 0.5);
//   3. the dashboard over a database of 1,000,000 sales: median time per request on one connection
//      (an upper bound of the server time, goal <= 5 ms), and dashboard_values() alone.
// Rounds alternate between a figure and its baseline so that both see the same machine load.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "common/paths.h"
#include "common/time.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/setup.h"
#include "web/dashboard.h"
#include "web/guards.h"
#include "web/connection_guard.h"
#include "web/pipeline.h"

namespace {

using lojix::bench::median;

using Clock = std::chrono::steady_clock;
using lojix::web::AppRouter;

// Read once, before main runs. The value is the number of client threads in throughput(), so it
// has to be a whole number of 1 or more.
const int CONNECTIONS = std::getenv("BENCH_CONNECTIONS") ? std::atoi(std::getenv("BENCH_CONNECTIONS")) : 8;
constexpr int ROUNDS = 5;
constexpr auto ROUND_TIME = std::chrono::milliseconds(1500);

// A server with its own listening thread. Routes go in before start(), which binds to a free port
// on the calling thread, so that port is set before it returns, and then waits until the server
// runs. The thread holds `this`, so the object must stay where it is; the destructor stops and
// joins before the members are destroyed, and skips the join if start() was not called.
struct Server {
  lojix::web::GuardedServer server;
  std::thread thread;
  int port = 0;
  void start() {
    port = lojix::web::bind_server(server, "127.0.0.1", 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// Requests per second of `connections` clients hammering one path for the round's time.
double throughput(int port, const std::string& path, const std::string& cookie, int connections) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i)
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      httplib::Headers headers;
      if (!cookie.empty()) headers.emplace("Cookie", cookie);
      long mine = 0;
      // A client finishes the request under way after stop is set. That is why the clock is read
      // after the joins: late answers and the time they took both count.
      while (!stop.load(std::memory_order_relaxed)) {
        auto reply = client.Get(path, headers);
        if (!reply || reply->status != 200) failed++;
        ++mine;
      }
      done += mine;
    });
  auto start = Clock::now();
  std::this_thread::sleep_for(ROUND_TIME);
  stop = true;
  for (auto& client : clients) client.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "  %ld failed requests on %s\n", failed.load(), path.c_str());
  return static_cast<double>(done.load()) / seconds;
}


// Signs in through the login form and returns the session cookie. The values go into the form body
// without URL encoding, so they must hold no characters such as & or %. A 302 answer is the sign
// of success.
std::string sign_in(int port, const std::string& user, const std::string& password) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Post("/login", "username=" + user + "&password=" + password, "application/x-www-form-urlencoded");
  if (!reply || reply->status != 302) {
    std::fprintf(stderr, "sign-in failed\n");
    std::exit(1);
  }
  std::string set_cookie = reply->get_header_value("Set-Cookie");
  // Keeps the name=value part and drops attributes such as Path, which do not belong in a Cookie
  // request header.
  return set_cookie.substr(0, set_cookie.find(';'));
}

std::string with_lang(int port, const std::string& cookie, const std::string& lang) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Get("/lang/" + lang, {{"Cookie", cookie}});
  // Later requests send the returned cookie alone, so it has to carry the sign-in along with the
  // language.
  std::string set_cookie = reply->get_header_value("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

std::filesystem::path fresh_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lojix-bench-XXXXXX").string();
  // mkdtemp fills in the X's in the string itself, and the program folder must point there before
  // install_shop creates the database.
  if (!mkdtemp(pattern.data())) std::exit(1);
  lojix::set_program_folder(pattern);
  return pattern;
}

void install_shop() {
  lojix::store::init_db();
  lojix::store::BusinessSetup setup;
  setup.admin_password = "bench-pw";
  lojix::store::setup_business(setup);
}

const lojix::web::RouteGuard SIGNED_IN{"", lojix::web::GuardKind::signed_in, ""};

void pipeline_vs_bare() {
  Server bare;
  lojix::web::configure_server(bare.server);
  bare.server.set_pre_routing_handler([](const httplib::Request& raw, httplib::Response&) {
    lojix::web::offer_gzip_only(raw);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  bare.server.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"ok":true,"pong":1})", "application/json");
  });
  bare.start();

  lojix::web::reset_app_for_tests();
  Server app;
  lojix::web::install_application(app.server);
  // Added after install_application and before start(), so the route table is not changed while
  // requests are being served.
  lojix::web::app().router.add_unlisted("GET", "/bench/ping", &SIGNED_IN,
                                        [](lojix::web::Request&) { return lojix::web::ok({{"pong", 1}}); });
  app.start();
  std::string cookie = sign_in(app.port, "admin", "bench-pw");

  std::vector<double> bare_rates, app_rates, ratios;
  for (int round = 0; round < ROUNDS; ++round) {
    double b = throughput(bare.port, "/ping", "", CONNECTIONS);
    double a = throughput(app.port, "/bench/ping", cookie, CONNECTIONS);
    bare_rates.push_back(b);
    app_rates.push_back(a);
    // The two rates of a round are measured back to back, so load that changes between rounds
    // disturbs the median of these ratios less than it would a ratio of the two medians. For
    // example, 6,000 against 10,000 gives 0.60.
    ratios.push_back(a / b);
  }
  std::printf("json answer, %d connections: bare %.0f req/s, pipeline %.0f req/s (medians of %d rounds); "
              "ratio median %.2f (goal >= 0.5)\n",
              CONNECTIONS, median(bare_rates), median(app_rates), ROUNDS, median(ratios));

  std::string zh = with_lang(app.port, cookie, "zh");
  std::string pt = with_lang(app.port, cookie, "pt");
  std::vector<double> zh_rates, pt_rates, lang_ratios;
  for (int round = 0; round < ROUNDS; ++round) {
    double z = throughput(app.port, "/", zh, CONNECTIONS);
    double p = throughput(app.port, "/", pt, CONNECTIONS);
    zh_rates.push_back(z);
    pt_rates.push_back(p);
    lang_ratios.push_back(p / z);
  }
  std::printf("dashboard, %d connections: zh %.0f req/s, pt %.0f req/s; ratio pt/zh median %.2f (goal >= 0.5)\n",
              CONNECTIONS, median(zh_rates), median(pt_rates), median(lang_ratios));
}

// 1,000,000 sales over 1,000 days (1,000 a day, today included), one line each.
void fill_sales() {
  auto db = lojix::store::get_db();
  lojix::store::Tx tx(db);
  // Sale i lies i / 1000 whole days back, and i % 1000 sets its time in steps of 80 seconds: sale
  // 999 is today at 999 * 80 = 79,920 s, about 22:12, so no sale spills into the next day. 86400.0
  // forces real division; whole numbers would give 0.
  db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
      "INSERT INTO sales (receipt_no, total, doc_type, created_at) "
      "SELECT 'B-' || i, 100 + i % 50, 'talao', "
      "datetime(julianday(date('now', 'localtime')) - (i / 1000) + (i % 1000) * 80 / 86400.0) FROM n");
  db.execute(
      "INSERT INTO sale_items (sale_id, product_id, qty, price) "
      "SELECT s.id, 1 + s.id % 11, 1 + s.id % 3, 50 FROM sales s");
  tx.commit();
  // Gives the query planner statistics that reflect the million rows, and runs once they are
  // committed.
  db.exec_script("ANALYZE");
}

void dashboard_over_many_sales() {
  std::printf("filling 1,000,000 sales...\n");
  std::fflush(stdout);
  auto filled = Clock::now();
  fill_sales();
  std::printf("  filled in %.1f s\n", std::chrono::duration<double>(Clock::now() - filled).count());

  lojix::web::reset_app_for_tests();
  Server app;
  lojix::web::install_application(app.server);
  app.start();
  std::string cookie = with_lang(app.port, sign_in(app.port, "admin", "bench-pw"), "pt");
  httplib::Client client("127.0.0.1", app.port);
  client.set_keep_alive(true);
  std::vector<double> page_ms, values_ms;
  for (int i = 0; i < 200; ++i) {
    // The requests run one after another on a kept connection, so a time holds no waiting behind
    // other clients of this program.
    auto start = Clock::now();
    auto reply = client.Get("/", {{"Cookie", cookie}});
    page_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "dashboard failed\n");
      std::exit(1);
    }
  }
  auto db = lojix::store::get_db();
  std::string today = lojix::today_local(), limit = lojix::local_date_plus(10);
  // This untimed call supplies the count for the report. fill_sales puts 1,000 sales on today, so
  // the printed number shows whether the measured database was the filled one.
  auto check = lojix::web::dashboard_values(db, today, limit);
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    auto values = lojix::web::dashboard_values(db, today, limit);
    values_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("dashboard over 1,000,000 sales (%lld today): page (pt, one connection) median %.2f ms, "
              "dashboard_values median %.2f ms (goal <= 5 ms)\n",
              static_cast<long long>(check["counts"]["sales_today"].get<int64_t>()), median(page_ms), median(values_ms));
}

}  // namespace

int main() {
  auto home = fresh_home();
  install_shop();
  // This comparison must run before the fill, as its dashboard figures belong to a shop without
  // the million sales.
  pipeline_vs_bare();
  dashboard_over_many_sales();
  // The program folder is cleared before the directory it named is removed; the error_code
  // overload keeps a failed removal from throwing.
  lojix::set_program_folder({});
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
