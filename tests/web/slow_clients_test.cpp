// Clients that are slow on purpose or by neglect, over real sockets: headers and bodies trickled
// a byte at a time, idle keep-alive connections, and one address taking more than its share. The
// hostile clients come from 127.0.0.2 (their sockets are bound to it); the tills from 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using nlohmann::json;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A raw connection to the server from the given loopback address.
class Wire {
 public:
  Wire(const char* source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Wire(Wire&& other) noexcept : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)) {}
  Wire& operator=(Wire&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
      received_ = std::move(other.received_);
    }
    return *this;
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }

  // Whether anything (an answer, the end of the stream) has arrived, without waiting.
  bool answered() {
    pollfd fd{fd_, POLLIN, 0};
    return fd_ < 0 || ::poll(&fd, 1, 0) > 0;
  }

  // Everything until the server closes the connection (or `timeout` passes).
  std::string until_closed(milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (fill(end)) {
    }
    return std::exchange(received_, {});
  }

  // One whole answer (header and Content-Length body); empty when none arrives within `timeout`.
  std::string response(milliseconds timeout = milliseconds(5000)) {
    auto end = Clock::now() + timeout;
    for (;;) {
      size_t header_end = received_.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        size_t length = 0;
        size_t at = received_.find("Content-Length: ");
        if (at != std::string::npos && at < header_end) length = std::stoul(received_.substr(at + 16));
        size_t total = header_end + 4 + length;
        if (received_.size() >= total) {
          std::string answer = received_.substr(0, total);
          received_.erase(0, total);
          return answer;
        }
      }
      if (!fill(end)) return {};
    }
  }

 private:
  bool fill(Clock::time_point end) {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[8192];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

constexpr std::string_view GET_LOGIN = "GET /login HTTP/1.1\r\nHost: till\r\n\r\n";

int64_t add_product() {
  store::Db db = store::get_db();
  db.execute("INSERT INTO products (barcode, name, price, cost, vat_rate) VALUES ('7000000000017', 'Feijão 1kg', 230, 150, 15)");
  int64_t id = db.last_insert_id();
  db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 100000)", {id});
  return id;
}

// 200 connections from one address trickle header bytes (and come back when they are cut or
// refused) while a signed-in till checks out; every checkout still answers promptly.
TEST(SlowClients, TricklingHeadersFromOneAddressDoNotStopTheTills) {
  TestServer server;
  int64_t product = add_product();
  server.create_user("ana", "cashier", "pw-ana");
  TestClient till = server.sign_in("ana", "pw-ana");
  json cart = {{"items", {{{"product_id", product}, {"qty", 1}, {"price", 230}}}},
               {"payments", {{{"method", "cash"}, {"amount", 230}}}}};
  ASSERT_EQ(till.post_json("/api/pos/checkout", cart).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread slow([&] {
    const std::string header = "GET /pos HTTP/1.1\r\nHost: till\r\nX-Slow: " + std::string(4000, 'a');
    std::vector<Wire> wires;
    std::vector<size_t> sent(200, 0);
    std::vector<Clock::time_point> cut(200);
    for (int i = 0; i < 200; ++i) wires.emplace_back("127.0.0.2", server.port());
    opened = static_cast<int>(std::count_if(wires.begin(), wires.end(), [](const Wire& w) { return w.open(); }));
    while (!stop) {
      for (size_t i = 0; i < wires.size(); ++i) {
        // A connection the server cut or refused comes back soon, as an attacker's would.
        if (wires[i].answered()) {
          if (cut[i] == Clock::time_point{}) cut[i] = Clock::now();
          if (Clock::now() - cut[i] < milliseconds(200)) continue;
          wires[i] = Wire("127.0.0.2", server.port());
          sent[i] = 0;
          cut[i] = {};
        }
        if (sent[i] < header.size() && wires[i].send(header.substr(sent[i], 1))) sent[i]++;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  while (opened == 0) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(opened, 200);
  // More slow connections are open than there are workers: each would have held one.
  EXPECT_GT(server.connection_counts().open, server.options().limits.workers);

  std::vector<double> times;
  for (int i = 0; i < 30; ++i) {
    auto start = Clock::now();
    auto answer = till.post_json("/api/pos/checkout", cart);
    times.push_back(millis_since(start));
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::this_thread::sleep_for(milliseconds(20));
  }
  int open_during = server.connection_counts().open;
  stop = true;
  slow.join();
  EXPECT_GT(open_during, server.options().limits.workers);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_LT(times[i], 100.0) << "checkout " << i;
}

// A header (or a body) that does not arrive within its deadline is cut with a 408; one that
// arrives in time, however slowly, is answered as usual.
TEST(SlowClients, HeaderAndBodyDeadlines) {
  TestServer::Options options;
  options.limits.header_deadline = milliseconds(600);
  options.limits.body_deadline = milliseconds(600);
  TestServer server(options);
  const std::string body = "name=Ana&note=slow";
  const std::string post = "POST /no/such/form HTTP/1.1\r\nHost: till\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // What the same requests answer when they arrive at once.
  Wire quick("127.0.0.2", server.port());
  ASSERT_TRUE(quick.send(GET_LOGIN));
  std::string quick_get = status_line(quick.response());
  ASSERT_TRUE(quick.send(post + body));
  std::string quick_post = status_line(quick.response());
  ASSERT_EQ(quick_get, "HTTP/1.1 200 OK");
  ASSERT_FALSE(quick_post.empty());

  struct Case {
    const char* name;
    std::string header, body;
    int pause_ms;  // between bytes
    std::string expected;
  };
  const Case cases[] = {
      {"header in time", std::string(GET_LOGIN), "", 10, quick_get},
      {"header too slow", std::string(GET_LOGIN), "", 100, "HTTP/1.1 408 Request Timeout"},
      {"body in time", post, body, 10, quick_post},
      {"body too slow", post, body, 100, "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) {
    Wire wire("127.0.0.2", server.port());
    auto start = Clock::now();
    bool header_sent = false;
    std::string bytes = c.body.empty() ? c.header : c.header + c.body;
    size_t first_slow = c.body.empty() ? 0 : c.header.size();
    if (first_slow > 0) header_sent = wire.send(c.header);
    for (size_t i = first_slow; i < bytes.size() && !wire.answered(); ++i) {
      if (!wire.send(bytes.substr(i, 1))) break;
      std::this_thread::sleep_for(milliseconds(c.pause_ms));
    }
    (void)header_sent;
    std::string answer = wire.response(milliseconds(3000));
    double took = millis_since(start);
    EXPECT_EQ(status_line(answer), c.expected) << c.name;
    if (c.expected.find("408") != std::string::npos) {
      // Cut at its deadline: well before the trickle would have ended (~3-4 s), and the
      // connection is closed after the answer.
      EXPECT_GT(took, 550) << c.name;
      EXPECT_LT(took, 2000) << c.name;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_EQ(wire.until_closed(milliseconds(2000)), "") << c.name;
    }
  }
}

// Keep-alive connections that have nothing to ask hold no worker: with more of them than there
// are workers, and workers that would otherwise wait long for a next request, a new client is
// answered at once, and every idle connection still answers its next request.
TEST(SlowClients, IdleKeepAliveConnectionsBeyondThePoolDoNotBlockANewClient) {
  TestServer::Options options;
  options.limits.workers = 4;
  options.limits.linger = milliseconds(60'000);
  options.limits.workers_per_address = 64;
  TestServer server(options);
  std::vector<Wire> idle;
  for (int i = 0; i < 12; ++i) {
    idle.emplace_back("127.0.0.2", server.port());
    ASSERT_TRUE(idle.back().send(GET_LOGIN));
    ASSERT_EQ(status_line(idle.back().response()), "HTTP/1.1 200 OK") << "idle connection " << i;
  }
  auto start = Clock::now();
  TestClient fresh = server.client();
  EXPECT_EQ(fresh.get("/login").status, 200);
  EXPECT_LT(millis_since(start), 1000);
  for (size_t i = 0; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i].send(GET_LOGIN));
    EXPECT_EQ(status_line(idle[i].response()), "HTTP/1.1 200 OK") << "idle connection " << i;
  }
}

// One address holds at most its share of the workers: a request over it waits, holding no
// worker, and is answered 503 (Retry-After, Connection: close) when no worker of its share frees
// up in time; another address is served meanwhile. Connections over an address's limit are
// answered 503 at once. When the address's requests end, it is served again.
TEST(SlowClients, OneAddressGetsItsShareOnly) {
  TestServer::Options options;
  options.limits.workers_per_address = 2;
  options.limits.share_wait = milliseconds(400);
  options.limits.body_deadline = milliseconds(20'000);
  options.limits.connections_per_address = 6;
  TestServer server(options);
  const std::string held_post = "POST /login HTTP/1.1\r\nHost: till\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 50\r\n\r\n";
  std::vector<Wire> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back("127.0.0.2", server.port());
    ASSERT_TRUE(holders.back().send(held_post));
  }
  for (int i = 0; i < 200 && server.connection_counts().in_workers < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(server.connection_counts().in_workers, 2);

  {
    Wire over("127.0.0.2", server.port());
    auto start = Clock::now();
    ASSERT_TRUE(over.send(GET_LOGIN));
    // Another address is served while the request over the share waits.
    TestClient till = server.client();
    EXPECT_EQ(till.get("/login").status, 200);
    EXPECT_LT(millis_since(start), 300);
    std::string answer = over.response();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_GT(millis_since(start), 350);
    EXPECT_EQ(over.until_closed(milliseconds(2000)), "");
  }
  std::this_thread::sleep_for(milliseconds(100));

  // Up to six connections from one address; the seventh is refused before it says anything.
  {
    std::vector<Wire> idle;
    for (int i = 0; i < 4; ++i) idle.emplace_back("127.0.0.2", server.port());  // with the two held: six
    std::this_thread::sleep_for(milliseconds(100));
    Wire seventh("127.0.0.2", server.port());
    std::string refused = seventh.until_closed(milliseconds(2000));
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos);
    Wire other("127.0.0.3", server.port());
    ASSERT_TRUE(other.send(GET_LOGIN));
    EXPECT_EQ(status_line(other.response()), "HTTP/1.1 200 OK");
  }

  // The held requests end (their clients go away): the address is served again.
  holders.clear();
  for (int i = 0; i < 200 && server.connection_counts().in_workers > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  Wire again("127.0.0.2", server.port());
  ASSERT_TRUE(again.send(GET_LOGIN));
  EXPECT_EQ(status_line(again.response()), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace lojix::testing
