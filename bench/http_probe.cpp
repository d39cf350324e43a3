// Which HTTP server should carry the tills: cpp-httplib as the program serves today, libmicrohttpd
// (epoll thread pool, with and without turbo, and thread per connection) and Boost.Beast, all in
// front of the SAME application (route table, pipeline, body reader) over one installed shop.
// Figures per server, each round measuring every server in turn (the order rotates) against the
// raw SQLite checkout measured right before it (bench/raw_checkout.h); medians over the rounds:
//   1. 10-line checkouts over HTTP keep-alive, one till: checkouts/s and ratio to the raw checkout;
//   2. 8 tills at once: checkouts/s, ratio to the raw checkout with 8 connections, p50/p99/max;
//   3. a small JSON GET on one keep-alive connection (median);
// then once per server, 200 slow connections from another loopback address (a header line a second) while
// one till checks out: p50/max and the answers that did not come.
//
//   scripts/bench http_probe                 (all cores)
//   taskset -c 0,1 build/bench_http_probe    (two cores)
// PROBE_SERVERS=in-process,... adds the pipeline called without any HTTP (the ceiling of every
// server). PROBE_ROUNDS (5), PROBE_ONE (1000 checkouts), PROBE_EIGHT (250 per till), PROBE_SLOW (1: on)
// and PROBE_SERVERS (comma list of names) change the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_probe/bridge.h"
#include "http_probe/servers.h"
#include "measure.h"
#include "../tests/pos/load_runner.h"
#include "raw_checkout.h"
#include "web/server.h"
#if __has_include("web/connection_guard.h")
#include "web/connection_guard.h"
#define HAVE_GUARDED_SERVER 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
using lojix::bench::median;
using lojix::bench::percentile;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

double millis_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One till's browser: a keep-alive connection with the session cookie, set up as the till
// client of the load runner (no delay, long time-outs). Port 0: no HTTP at all, the request goes
// straight into the pipeline on the calling thread (what any server could at best reach).
class Till {
 public:
  Till(int port, const std::string& cookie, int timeout_seconds = 120) : cookie_(cookie) {
    if (!port) return;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    client_->set_read_timeout(timeout_seconds);
    client_->set_write_timeout(timeout_seconds);
  }
  httplib::Result post_json(const std::string& path, const std::string& body) {
    if (!client_) return in_process("POST", path, body);
    return client_->Post(path, {{"Cookie", cookie_}}, body, "application/json");
  }
  httplib::Result get(const std::string& path) {
    if (!client_) return in_process("GET", path, {});
    return client_->Get(path, {{"Cookie", cookie_}});
  }

 private:
  httplib::Result in_process(const char* method, const std::string& target, std::string body) {
    httplib::Request raw;
    raw.method = method;
    size_t question = target.find('?');
    raw.path = target.substr(0, question);
    if (question != std::string::npos) httplib::detail::parse_query_text(target.substr(question + 1), raw.params);
    raw.version = "HTTP/1.1";
    raw.headers = {{"Host", "127.0.0.1"}, {"Cookie", cookie_}};
    if (!body.empty()) raw.headers.emplace("Content-Type", "application/json");
    raw.remote_addr = "127.0.0.1";
    lojix::probe::Answer answer = lojix::probe::run_application(raw, std::move(body));
    auto response = std::make_unique<httplib::Response>();
    response->status = answer.status;
    response->body = std::move(answer.body);
    return httplib::Result(std::move(response), httplib::Error::Success);
  }

  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
};

std::string sign_in(int port, const std::string& user, const std::string& password) {
  httplib::Client client("127.0.0.1", port);
  auto result = client.Post("/login", httplib::Params{{"username", user}, {"password", password}});
  if (!result || result->status != 302) {
    std::fprintf(stderr, "sign-in of %s failed (%d)\n", user.c_str(), result ? result->status : 0);
    std::exit(1);
  }
  auto [begin, end] = result->headers.equal_range("Set-Cookie");
  for (auto it = begin; it != end; ++it)
    if (it->second.rfind("session=", 0) == 0) return it->second.substr(0, it->second.find(';'));
  std::fprintf(stderr, "sign-in of %s: no session cookie\n", user.c_str());
  std::exit(1);
}

struct Shop {
  std::vector<int64_t> products;
  std::vector<std::string> cookies;  // one signed-in cashier per till
};

std::string ten_line_cart(std::mt19937& random, const Shop& shop, int terminal) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 10; ++i)
    items.push_back({{"product_id", shop.products[random() % shop.products.size()]}, {"qty", 1}, {"price", 100}});
  return nlohmann::json{{"items", items}, {"terminal_id", terminal}}.dump();
}

struct Timing {
  std::vector<double> millis;
  double seconds = 0;
  int failures = 0;
};

// `tills` clients at once, each posting `per_till` 10-line carts after a few untimed ones.
Timing run_checkouts(int port, const Shop& shop, int tills, int per_till, unsigned seed) {
  Timing timing;
  std::vector<std::vector<double>> lists(tills);
  std::vector<int> failures(tills, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < tills; ++t)
    threads.emplace_back([&, t] {
      Till till(port, shop.cookies[t]);
      std::mt19937 random(seed + t);
      for (int n = 0; n < 20; ++n) till.post_json("/api/pos/checkout", ten_line_cart(random, shop, t + 1));
      ++ready;
      while (!go.load()) std::this_thread::yield();
      lists[t].reserve(per_till);
      for (int n = 0; n < per_till; ++n) {
        std::string cart = ten_line_cart(random, shop, t + 1);
        auto begin = Clock::now();
        auto result = till.post_json("/api/pos/checkout", cart);
        lists[t].push_back(millis_since(begin));
        if (!result || result->status != 200) ++failures[t];
      }
    });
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

double small_get_ms(int port, const Shop& shop, int count) {
  Till till(port, shop.cookies[0]);
  std::vector<double> millis;
  for (int i = 0; i < count + 20; ++i) {
    auto begin = Clock::now();
    auto result = till.get("/api/shifts/current?terminal_id=1");
    double ms = millis_since(begin);
    if (!result || result->status != 200) {
      std::fprintf(stderr, "small GET failed: %d\n", result ? result->status : 0);
      return -1;
    }
    if (i >= 20) millis.push_back(ms);
  }
  return median(millis);
}

// Connections from 127.0.0.2 (the till is 127.0.0.1) that send a request header one line a second
// and never finish it.
class SlowClients {
 public:
  SlowClients(int port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      const char start[] = "GET /api/shifts/current HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      ::send(fd, start, sizeof start - 1, MSG_NOSIGNAL);
      sockets_.push_back(fd);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        for (int fd : sockets_) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : sockets_) ::close(fd);
  }
  size_t size() const { return sockets_.size(); }

 private:
  std::vector<int> sockets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SlowFigures {
  size_t held = 0;
  int answered = 0, missed = 0;
  double p50 = 0, max = 0;
};

// A till's checkouts while 200 slow connections are open; a checkout gets 5 s, and the till stops
// after three unanswered ones in a row.
SlowFigures checkouts_beside_slow_clients(int port, const Shop& shop) {
  SlowFigures figures;
  SlowClients slow(port, 200);
  figures.held = slow.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Till till(port, shop.cookies[0], 5);
  std::mt19937 random(4242);
  std::vector<double> millis;
  int missed_in_a_row = 0;
  for (int n = 0; n < 50 && missed_in_a_row < 3; ++n) {
    auto begin = Clock::now();
    auto result = till.post_json("/api/pos/checkout", ten_line_cart(random, shop, 1));
    double ms = millis_since(begin);
    if (result && result->status == 200) {
      millis.push_back(ms);
      missed_in_a_row = 0;
    } else {
      ++figures.missed;
      ++missed_in_a_row;
    }
  }
  figures.answered = static_cast<int>(millis.size());
  figures.p50 = median(millis);
  figures.max = millis.empty() ? 0 : *std::max_element(millis.begin(), millis.end());
  return figures;
}

// The cpp-httplib server as the program sets it up: the plain library server, and (where the
// program has it) the guarded server that keeps slow and idle clients off the workers.
template <class Server>
class HttplibServer : public lojix::probe::ProbeServer {
 public:
  HttplibServer() {
    lojix::web::install_application(server_);
    port_ = lojix::web::bind_server(server_, "127.0.0.1", 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~HttplibServer() override {
    server_.stop();
    thread_.join();
  }
  int port() const override { return port_; }

 private:
  Server server_;
  std::thread thread_;
  int port_ = 0;
};

// No server: the pipeline called in process (port 0).
class InProcess : public lojix::probe::ProbeServer {
 public:
  int port() const override { return 0; }
};

struct Variant {
  std::string name;
  std::unique_ptr<lojix::probe::ProbeServer> server;
};

struct Figures {
  std::vector<double> one_rate, one_ratio, one_p50, eight_rate, eight_ratio, p50, p99, max, get_ms, raw8_p99;
  int failures = 0;
};

}  // namespace

int main() {
  const int rounds = setting("PROBE_ROUNDS", 5);
  const int one_count = setting("PROBE_ONE", 1000);
  const int eight_count = setting("PROBE_EIGHT", 250);
  const int cores = usable_cores();
  std::printf("http probe: %d usable cores (of %u), load average %s; %d rounds, 1 till x %d, 8 tills x %d\n", cores,
              std::thread::hardware_concurrency(), load_average().c_str(), rounds, one_count, eight_count);

  lojix::load::LocalHost host;  // installed shop in a temporary program folder, served by cpp-httplib
  lojix::store::Db db = lojix::store::get_db();
  Shop shop;
  {
    std::string hash = lojix::hash_password("bench-pw");
    lojix::store::Tx tx(db);
    for (int i = 0; i < lojix::bench::RAW_CHECKOUT_PRODUCTS; ++i) {
      db.execute("INSERT INTO products (barcode, name, price, cost) VALUES (?, ?, 100, 80)",
                 {std::to_string(5610000000000LL + i), "Artigo " + std::to_string(i)});
      int64_t id = db.last_insert_id();
      db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 1e9)", {id});
      shop.products.push_back(id);
    }
    for (int t = 1; t <= 8; ++t)
      db.execute("INSERT INTO users (username, password_hash, full_name, role, active) VALUES (?, ?, ?, 'cashier', 1)",
                 {"caixa" + std::to_string(t), hash, "Caixa " + std::to_string(t)});
    tx.commit();
  }
  for (int t = 1; t <= 8; ++t) shop.cookies.push_back(sign_in(host.port(), "caixa" + std::to_string(t), "bench-pw"));

  std::vector<Variant> variants;
  const char* chosen = std::getenv("PROBE_SERVERS");
  auto wanted = [&](const std::string& name) {
    return !chosen || !*chosen || ("," + std::string(chosen) + ",").find("," + name + ",") != std::string::npos;
  };
  std::string pool = std::to_string(cores);
  if (chosen && wanted("in-process")) variants.push_back({"in-process", std::make_unique<InProcess>()});
  if (wanted("httplib")) variants.push_back({"httplib", std::make_unique<HttplibServer<httplib::Server>>()});
#if HAVE_GUARDED_SERVER
  if (wanted("httplib-guarded"))
    variants.push_back({"httplib-guarded", std::make_unique<HttplibServer<lojix::web::GuardedServer>>()});
#endif
  if (wanted("mhd-epoll"))
    variants.push_back({"mhd-epoll", lojix::probe::start_mhd(lojix::probe::MhdMode::epoll_pool, cores)});
  if (wanted("mhd-epoll-turbo"))
    variants.push_back({"mhd-epoll-turbo", lojix::probe::start_mhd(lojix::probe::MhdMode::epoll_pool_turbo, cores)});
  if (wanted("mhd-epoll-8"))
    variants.push_back({"mhd-epoll-8", lojix::probe::start_mhd(lojix::probe::MhdMode::epoll_pool, 8)});
  if (wanted("mhd-thread"))
    variants.push_back({"mhd-thread", lojix::probe::start_mhd(lojix::probe::MhdMode::thread_per_connection, 0)});
  if (wanted("beast"))
    if (auto beast = lojix::probe::start_beast(cores)) variants.push_back({"beast", std::move(beast)});
  if (wanted("beast-8"))
    if (auto beast = lojix::probe::start_beast(8)) variants.push_back({"beast-8", std::move(beast)});
  std::printf("servers: httplib = cpp-httplib %s, the library's server as the program sets it up (32 workers); "
              "httplib-guarded = the program's guarded server over it, where present; mhd-epoll = libmicrohttpd %s, "
              "epoll, pool of %s threads; mhd-epoll-turbo = the same with MHD_USE_TURBO; mhd-epoll-8 = pool of 8; "
              "mhd-thread = thread per connection (poll); beast = Boost.Beast async, %s threads; beast-8 = 8 threads\n",
              CPPHTTPLIB_VERSION, lojix::probe::mhd_version().c_str(), pool.c_str(), pool.c_str());

  // The same application behind every server: the same answer to the same request.
  for (auto& variant : variants) {
    Till till(variant.server->port(), shop.cookies[0]);
    auto get = till.get("/api/shifts/current?terminal_id=1");
    std::mt19937 random(9);
    auto post = till.post_json("/api/pos/checkout", ten_line_cart(random, shop, 1));
    auto page = till.get("/pos");
    auto show = [](const char* what, const httplib::Result& result) {
      if (!result) return std::string(what) + " no answer";
      std::string encoding = result->get_header_value("Content-Encoding");
      return std::string(what) + " " + std::to_string(result->status) + " " + std::to_string(result->body.size()) +
             " bytes" + (encoding.empty() ? "" : " (" + encoding + ")");
    };
    std::printf("  %-16s %s; %s; %s\n", variant.name.c_str(), show("small GET", get).c_str(),
                show("checkout", post).c_str(), show("GET /pos", page).c_str());
  }

  std::vector<Figures> figures(variants.size());
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    for (size_t k = 0; k < variants.size(); ++k) {
      size_t v = (k + round) % variants.size();
      int port = variants[v].server->port();
      // Each server's figures against a raw checkout measured right before them: the machine is
      // shared, and its load moves within a round.
      auto raw1 = lojix::bench::measure_raw_checkouts(1, 1000);
      Timing one = run_checkouts(port, shop, 1, one_count, 100 * round + 1);
      auto raw8 = lojix::bench::measure_raw_checkouts(8, 2000);
      Timing eight = run_checkouts(port, shop, 8, eight_count, 100 * round + 11);
      double get = small_get_ms(port, shop, 300);
      Figures& f = figures[v];
      double one_rate = one.millis.size() / one.seconds, eight_rate = eight.millis.size() / eight.seconds;
      f.one_rate.push_back(one_rate);
      f.one_ratio.push_back(one_rate / raw1.per_second);
      f.one_p50.push_back(median(one.millis));
      f.eight_rate.push_back(eight_rate);
      f.eight_ratio.push_back(eight_rate / raw8.per_second);
      f.p50.push_back(median(eight.millis));
      f.p99.push_back(percentile(eight.millis, 0.99));
      f.max.push_back(*std::max_element(eight.millis.begin(), eight.millis.end()));
      f.get_ms.push_back(get);
      f.raw8_p99.push_back(raw8.p99_ms);
      f.failures += one.failures + eight.failures;
      std::printf("  %-16s raw %4.0f/s, %4.0f/s (8); 1 till %5.0f/s (%.2f of raw), 8 tills %5.0f/s (%.2f of raw) p50 %.2f p99 %.2f max %.1f ms, "
                  "small GET %.3f ms, failures %d\n",
                  variants[v].name.c_str(), raw1.per_second, raw8.per_second, one_rate, one_rate / raw1.per_second, eight_rate,
                  eight_rate / raw8.per_second, median(eight.millis), percentile(eight.millis, 0.99),
                  f.max.back(), get, one.failures + eight.failures);
      std::fflush(stdout);
    }
  }

  std::printf("\nmedians over %d rounds (%d usable cores, load average now %s):\n", rounds, cores,
              load_average().c_str());
  std::printf("| server | 1 till /s | ratio 1 till | 1 till p50 ms | 8 tills /s | ratio 8 tills | 8 tills p50 ms "
              "| p99 ms | max ms | raw 8 p99 ms | small GET ms | failures |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t v = 0; v < variants.size(); ++v) {
    const Figures& f = figures[v];
    std::printf("| %s | %.0f | %.2f | %.2f | %.0f | %.2f | %.2f | %.2f | %.1f | %.2f | %.3f | %d |\n",
                variants[v].name.c_str(), median(f.one_rate), median(f.one_ratio), median(f.one_p50),
                median(f.eight_rate), median(f.eight_ratio), median(f.p50), median(f.p99), median(f.max),
                median(f.raw8_p99), median(f.get_ms), f.failures);
  }

  if (setting("PROBE_SLOW", 1)) {
    std::printf("\n200 slow connections from 127.0.0.2 (a header line a second), one till checking out beside them "
                "(5 s per checkout, gives up after 3 unanswered in a row):\n");
    std::printf("| server | slow connections opened | answered | unanswered | p50 ms | max ms |\n|---|---|---|---|---|---|\n");
    for (auto& variant : variants) {
      if (!variant.server->port()) continue;
      SlowFigures slow = checkouts_beside_slow_clients(variant.server->port(), shop);
      std::printf("| %s | %zu | %d | %d | %.2f | %.1f |\n", variant.name.c_str(), slow.held, slow.answered, slow.missed,
                  slow.p50, slow.max);
      std::fflush(stdout);
    }
  }
  return 0;
}
