#pragma once
// The application's HTTP server: cpp-httplib's request handling behind a connection guard that
// keeps slow and idle clients from taking the workers the tills need.
//
// One front-end thread (epoll) owns every connection that is not in a request: it reads a
// request's header, without any worker, until the header is complete, and cuts a header that has
// not arrived within `header_deadline` of its first byte (408). A complete request goes to one of
// the workers, which reads its body (within `body_deadline`, else 408), answers through the
// library's process_request, and hands the connection back to the front end when the client has
// nothing more to say: at once when other requests are waiting for a worker, else after `linger`.
// An idle keep-alive connection thus holds no worker, and is closed after `idle_timeout`.
//
// One client address holds at most `workers_per_address` workers; a request over that share waits
// in the front end (holding no worker) for one of its address's requests to end, and is answered
// 503 (Retry-After, Connection: close) after `share_wait`. An address has at most
// `connections_per_address` connections open; the ones beyond are answered 503 at once.
//
//   lojix::web::GuardedServer server;
//   server.limits().header_deadline = std::chrono::seconds(2);   // before listening
//   lojix::web::install_application(server);
//   lojix::web::bind_server(server, "127.0.0.1", 0);
//   server.listen_after_bind();
#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace lojix::web {

struct ConnectionLimits {
  // A request's header must arrive within this time of its first byte.
  std::chrono::milliseconds header_deadline{10'000};
  // Its body within this time of the header's end (a 3 MiB logo needs well under a second on a LAN).
  std::chrono::milliseconds body_deadline{60'000};
  // A keep-alive connection with no request begun is closed after this time in the front end.
  std::chrono::milliseconds idle_timeout{15'000};
  // How long a worker waits for the next request on its connection before handing it back to the
  // front end; it hands it back at once when another request is waiting for a worker.
  std::chrono::milliseconds linger{1'000};
  // How long a request over its address's share waits for a worker of that share before its 503.
  std::chrono::milliseconds share_wait{5'000};
  int workers = 32;
  // A quarter of the workers: a browser opens up to 6 connections, so a till (or the host's own
  // window) never meets it in normal use, and three other addresses still find workers free when
  // one address takes its whole share.
  int workers_per_address = 8;
  int connections_per_address = 64;
  // Below the usual limit of 1024 open files, which also bounds the library's select() calls.
  int max_connections = 768;
  // A header larger than this is refused (431).
  std::size_t max_header_bytes = 64 * 1024;
};

// Live figures of a guarded server, for tests and the console.
struct ConnectionCounts {
  int open = 0;       // connections, in the front end or in a worker
  int in_workers = 0; // connections a worker is serving
  int waiting = 0;    // complete requests waiting for a worker (queue and over-share)
};

class GuardedServer : public httplib::Server {
 public:
  GuardedServer();
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Settable until listening starts.
  ConnectionLimits& limits() { return limits_; }
  const ConnectionLimits& limits() const { return limits_; }
  ConnectionCounts counts() const;

  class Guard;

 private:
  friend class Guard;
  // Called by the library's accept loop (through the guard's task queue, on the accepting thread)
  // for each new connection: hands it to the front end.
  bool process_and_close_socket(socket_t sock) override;
  bool serve_request(httplib::Stream& stream, bool close_connection, bool& connection_closed);

  ConnectionLimits limits_;
  Guard* guard_ = nullptr;  // while listening; owned by the task queue
};

// Whether the request being handled on this thread lost its connection to the body deadline (its
// answer is a 408 rather than a 400).
bool body_deadline_passed();

}  // namespace lojix::web
