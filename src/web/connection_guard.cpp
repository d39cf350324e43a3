// The connection guard of the application's HTTP server (see connection_guard.h): the front end
// that reads headers and keeps idle connections, the workers that answer complete requests, and
// the stream the library's request handling reads and writes through.
#include "web/connection_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lojix::web {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local bool deadline_passed_here = false;

constexpr std::string_view TIMED_OUT =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view OVER_SHARE =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 2\r\nConnection: close\r\n\r\n";
constexpr std::string_view HEADER_TOO_LARGE =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr size_t READ_CHUNK = 16 * 1024;
// Up to this much of a response is gathered and sent at once; a larger one goes out as the
// gathered part and the rest in one gathering write.
constexpr size_t WRITE_BUFFER = 64 * 1024;
// After its last answer a closing connection's input is read and dropped for this long, so that
// the answer is not lost to a reset.
constexpr auto CLOSING_TIME = milliseconds(1000);
// How often the front end looks for deadlines that passed.
constexpr auto TICK = milliseconds(50);

enum class State { Reading, Pending, InWorker, Closing };

struct Address {
  int connections = 0;
  int workers = 0;
  std::deque<struct Connection*> pending;
};

struct Connection {
  int fd = -1;
  std::string ip, local_ip;
  int port = 0, local_port = 0;
  // Received and not yet read by a request: [offset, size).
  std::string buffer;
  size_t offset = 0;
  size_t scanned = 0;  // the header's end is searched from here on
  std::optional<Clock::time_point> first_byte;  // of the request being received
  Clock::time_point since;                      // idle, waiting for its share, or closing since
  size_t requests_left = 0;
  State state = State::Reading;
  std::string address_key;
  Address* address = nullptr;

  size_t available() const { return buffer.size() - offset; }
  // Whether a whole header is buffered: the library ends a header at an empty line after a line end.
  bool header_ready() {
    size_t from = std::max(offset, scanned >= 2 ? scanned - 2 : 0);
    if (std::string_view(buffer).find("\n\r\n", from) != std::string_view::npos) return true;
    scanned = buffer.size();
    return false;
  }
  // Drops what the last request read; what is left is the start of the next one.
  void compact() {
    buffer.erase(0, offset);
    offset = 0;
    scanned = 0;
    if (buffer.empty()) first_byte.reset();
    else first_byte = Clock::now();
  }
};

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void describe(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
    ip = host;
  if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  else if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// Sends what fits without waiting (the short answers of the front end).
void send_now(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads and drops what has arrived; false at the end of the stream or on an error.
bool drain(int fd) {
  char scratch[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && would_block();
  }
  return true;
}

int millis_until(Clock::time_point end) {
  auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

}  // namespace

// ---- the guard ------------------------------------------------------------------------------

class GuardedServer::Guard {
 public:
  explicit Guard(GuardedServer& server);
  ~Guard();
  void adopt(int fd);
  void stop();
  ConnectionCounts counts();

 private:
  class Stream;
  enum class Next { Ready, HandBack, Gone };

  void front_loop();
  void on_readable(Connection* c);
  void sweep(Clock::time_point now);
  void dispatch(Connection* c);
  void finish(Connection* c, std::string_view answer);
  void close_now(Connection* c);
  void arm(Connection* c, int op);

  void worker_loop();
  void serve(Connection* c);
  Next linger(Connection& c);
  void hand_back(Connection* c, bool closing);

  // With the lock held.
  void queue_job(Connection* c);
  void release_worker(Address& address);
  void forget(Connection* c);
  void update_busy();
  void refuse_note(const std::string& ip, const char* why);

  GuardedServer& server_;
  ConnectionLimits limits_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // wakes the front end when stopping
  int busy_fd_ = -1;  // readable while requests wait for a worker
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable work_;
  std::unordered_set<Connection*> front_;       // Reading, Pending, Closing
  std::unordered_set<Connection*> in_workers_;  // InWorker (queued or being served)
  std::deque<Connection*> queue_;
  std::unordered_map<std::string, Address> addresses_;
  int idle_workers_ = 0;
  int pending_ = 0;
  bool busy_ = false;
  Clock::time_point last_note_{};

  std::thread front_thread_;
  std::vector<std::thread> workers_;
};

// The stream one worker reads a request from and writes its answer to: reads come from what the
// front end buffered and then straight from the socket (waiting only when nothing has arrived,
// and never past the body's deadline); writes are gathered and leave in one send per answer.
class GuardedServer::Guard::Stream final : public httplib::Stream {
 public:
  Stream(Connection& c, const ConnectionLimits& limits, const GuardedServer& server)
      : c_(c), limits_(limits),
        read_timeout_(milliseconds(server.read_timeout_sec_ * 1000 + server.read_timeout_usec_ / 1000)),
        write_timeout_(milliseconds(server.write_timeout_sec_ * 1000 + server.write_timeout_usec_ / 1000)) {}

  void begin_request() {
    deadline_ = Clock::now() + limits_.body_deadline;
    deadline_passed_here = false;
  }
  bool broken() const { return broken_; }

  bool is_readable() const override { return c_.available() > 0 || wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size_t have = c_.available()) {
      size_t n = std::min(size, have);
      std::memcpy(ptr, c_.buffer.data() + c_.offset, n);
      c_.offset += n;
      return static_cast<ssize_t>(n);
    }
    // An interim answer (100 Continue) must be out before the body is awaited.
    if (!flush()) return -1;
    for (;;) {
      bool direct = size >= READ_CHUNK;
      ssize_t n = ::recv(c_.fd, direct ? ptr : scratch_, direct ? size : READ_CHUNK, MSG_DONTWAIT);
      if (n > 0) {
        if (direct) return n;
        size_t give = std::min(size, static_cast<size_t>(n));
        std::memcpy(ptr, scratch_, give);
        c_.buffer.assign(scratch_ + give, static_cast<size_t>(n) - give);
        c_.offset = 0;
        c_.scanned = 0;
        return static_cast<ssize_t>(give);
      }
      if (n == 0) {
        broken_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (!would_block() || !wait(POLLIN, read_timeout_)) {
        broken_ = true;
        return -1;
      }
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (write_failed_) return -1;
    if (pending_.size() + size <= WRITE_BUFFER) {
      pending_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!send_all(ptr, size)) return -1;
    return static_cast<ssize_t>(size);
  }

  bool flush() { return pending_.empty() || send_all(nullptr, 0); }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.ip;
    port = c_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  // Waits until the socket is ready, for at most `timeout` and (when reading) never past the
  // body's deadline.
  bool wait(short events, milliseconds timeout) const {
    for (;;) {
      auto end = Clock::now() + timeout;
      bool deadline_first = events == POLLIN && deadline_ < end;
      if (deadline_first) end = deadline_;
      pollfd fd{c_.fd, events, 0};
      int ready = ::poll(&fd, 1, millis_until(end));
      if (ready > 0) return true;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && deadline_first) deadline_passed_here = true;
      return false;
    }
  }

  // Sends the gathered bytes and then [ptr, ptr + size), whole.
  bool send_all(const char* ptr, size_t size) {
    size_t sent = 0, total = pending_.size() + size;
    while (sent < total) {
      iovec parts[2];
      int count = 0;
      if (sent < pending_.size()) parts[count++] = {pending_.data() + sent, pending_.size() - sent};
      size_t into = sent > pending_.size() ? sent - pending_.size() : 0;
      if (size > into) parts[count++] = {const_cast<char*>(ptr) + into, size - into};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(c_.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || !would_block() || !wait(POLLOUT, write_timeout_)) {
        broken_ = write_failed_ = true;
        pending_.clear();
        return false;
      }
    }
    pending_.clear();
    return true;
  }

  Connection& c_;
  const ConnectionLimits& limits_;
  milliseconds read_timeout_, write_timeout_;
  Clock::time_point deadline_{};
  bool broken_ = false;  // a read or a write failed: the connection ends after this request
  bool write_failed_ = false;
  std::string pending_;
  char scratch_[READ_CHUNK];
};

GuardedServer::Guard::Guard(GuardedServer& server) : server_(server), limits_(server.limits_) {
  limits_.workers = std::max(1, limits_.workers);
  limits_.workers_per_address = std::max(1, limits_.workers_per_address);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  busy_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || busy_fd_ < 0) throw std::runtime_error("the server cannot set up its connection guard");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
  // The library listens with a backlog of 5: a burst of connections (a till's browser opening
  // six, or a flood) would see its connection attempts dropped and retried a second later.
  if (server.svr_sock_ != INVALID_SOCKET) ::listen(server.svr_sock_, SOMAXCONN);
  // The Keep-Alive answer header tells clients how long an idle connection is kept.
  server.keep_alive_timeout_sec_ = std::max<time_t>(1, limits_.idle_timeout.count() / 1000);
  front_thread_ = std::thread([this] { front_loop(); });
  for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

GuardedServer::Guard::~Guard() {
  stop();
  for (int fd : {epoll_fd_, wake_fd_, busy_fd_})
    if (fd >= 0) ::close(fd);
}

void GuardedServer::Guard::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Requests being read end at once; answers being written still go out.
    for (Connection* c : in_workers_) ::shutdown(c->fd, SHUT_RD);
    uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_fd_, &one, sizeof one);
    ignored = ::write(busy_fd_, &one, sizeof one);
  }
  work_.notify_all();
  if (front_thread_.joinable()) front_thread_.join();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

ConnectionCounts GuardedServer::Guard::counts() {
  std::lock_guard lock(mutex_);
  ConnectionCounts counts;
  counts.open = static_cast<int>(front_.size() + in_workers_.size());
  counts.in_workers = static_cast<int>(in_workers_.size());
  counts.waiting = static_cast<int>(queue_.size()) + pending_;
  return counts;
}

void GuardedServer::Guard::refuse_note(const std::string& ip, const char* why) {
  auto now = Clock::now();
  if (now - last_note_ < std::chrono::seconds(10)) return;
  last_note_ = now;
  std::fprintf(stderr, "[server] %s %s; its further requests are answered 503 for now\n", ip.c_str(), why);
}

// ---- the front end --------------------------------------------------------------------------

void GuardedServer::Guard::adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) describe(address, length, c->ip, c->port);
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    describe(address, length, c->local_ip, c->local_port);
  c->since = Clock::now();
  c->requests_left = std::max<size_t>(1, server_.keep_alive_max_count_);
  c->address_key = c->ip;

  std::unique_lock lock(mutex_);
  int open = static_cast<int>(front_.size() + in_workers_.size());
  Address& use = addresses_[c->address_key];
  if (stopping_ || open >= limits_.max_connections || use.connections >= limits_.connections_per_address) {
    if (use.connections == 0) addresses_.erase(c->address_key);
    if (!stopping_) refuse_note(c->ip, "has too many connections open");
    lock.unlock();
    drain(fd);
    send_now(fd, OVER_SHARE);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  use.connections++;
  c->address = &use;
  Connection* raw = c.release();
  front_.insert(raw);
  arm(raw, EPOLL_CTL_ADD);
}

void GuardedServer::Guard::arm(Connection* c, int op) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = c;
  ::epoll_ctl(epoll_fd_, op, c->fd, &event);
}

void GuardedServer::Guard::front_loop() {
  std::vector<epoll_event> events(256);
  auto last_sweep = Clock::now();
  while (!stopping_) {
    int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(TICK.count()));
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) continue;  // stopping
      on_readable(static_cast<Connection*>(events[i].data.ptr));
    }
    auto now = Clock::now();
    if (now - last_sweep >= TICK) {
      sweep(now);
      last_sweep = now;
    }
  }
  std::vector<Connection*> left;
  {
    std::lock_guard lock(mutex_);
    left.assign(front_.begin(), front_.end());
  }
  for (Connection* c : left) close_now(c);
}

void GuardedServer::Guard::on_readable(Connection* c) {
  // A worker that handed the connection back wrote its fields under the lock before arming it.
  { std::lock_guard sync(mutex_); }
  if (c->state == State::Closing) {
    if (drain(c->fd)) arm(c, EPOLL_CTL_MOD);
    else close_now(c);
    return;
  }
  char scratch[READ_CHUNK];
  for (;;) {
    size_t room = limits_.max_header_bytes + 1 - std::min(limits_.max_header_bytes, c->buffer.size());
    ssize_t n = ::recv(c->fd, scratch, std::min(room, sizeof scratch), MSG_DONTWAIT);
    if (n > 0) {
      if (!c->first_byte) c->first_byte = Clock::now();
      c->buffer.append(scratch, static_cast<size_t>(n));
      if (c->header_ready()) {
        dispatch(c);
        return;
      }
      if (c->buffer.size() > limits_.max_header_bytes) {
        finish(c, HEADER_TOO_LARGE);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block()) break;
    close_now(c);  // the client went away (or the connection failed)
    return;
  }
  arm(c, EPOLL_CTL_MOD);
}

void GuardedServer::Guard::sweep(Clock::time_point now) {
  std::vector<std::pair<Connection*, std::string_view>> to_finish;
  std::vector<Connection*> to_close;
  {
    std::lock_guard lock(mutex_);
    for (Connection* c : front_) {
      switch (c->state) {
        case State::Reading:
          if (c->first_byte) {
            if (now - *c->first_byte > limits_.header_deadline) to_finish.emplace_back(c, TIMED_OUT);
          } else if (now - c->since > limits_.idle_timeout) {
            to_close.push_back(c);
          }
          break;
        case State::Pending:
          if (now - c->since > limits_.share_wait) {
            auto& pending = c->address->pending;
            pending.erase(std::find(pending.begin(), pending.end(), c));
            pending_--;
            c->state = State::Reading;
            to_finish.emplace_back(c, OVER_SHARE);
            refuse_note(c->ip, "holds its whole share of the workers");
          }
          break;
        case State::Closing:
          if (now - c->since > CLOSING_TIME) to_close.push_back(c);
          break;
        case State::InWorker:
          break;
      }
    }
    update_busy();
  }
  for (auto [c, answer] : to_finish) finish(c, answer);
  for (Connection* c : to_close) close_now(c);
}

void GuardedServer::Guard::dispatch(Connection* c) {
  std::lock_guard lock(mutex_);
  Address& use = *c->address;
  if (use.workers < limits_.workers_per_address) {
    front_.erase(c);
    use.workers++;
    queue_job(c);
  } else {
    c->state = State::Pending;
    c->since = Clock::now();
    use.pending.push_back(c);
    pending_++;
  }
  update_busy();
}

// Answers a connection of the front end with a short answer and closes it gently.
void GuardedServer::Guard::finish(Connection* c, std::string_view answer) {
  send_now(c->fd, answer);
  ::shutdown(c->fd, SHUT_WR);
  c->state = State::Closing;
  c->since = Clock::now();
  arm(c, EPOLL_CTL_MOD);
}

void GuardedServer::Guard::close_now(Connection* c) {
  {
    std::lock_guard lock(mutex_);
    front_.erase(c);
    if (c->state == State::Pending) {
      auto& pending = c->address->pending;
      pending.erase(std::find(pending.begin(), pending.end(), c));
      pending_--;
    }
    forget(c);
  }
  ::close(c->fd);
  delete c;
}

// ---- the workers ----------------------------------------------------------------------------

void GuardedServer::Guard::queue_job(Connection* c) {
  c->state = State::InWorker;
  in_workers_.insert(c);
  queue_.push_back(c);
  work_.notify_one();
}

void GuardedServer::Guard::release_worker(Address& use) {
  use.workers--;
  // When stopping, waiting requests are closed by the front end instead.
  while (!stopping_ && !use.pending.empty() && use.workers < limits_.workers_per_address) {
    Connection* next = use.pending.front();
    use.pending.pop_front();
    pending_--;
    front_.erase(next);
    use.workers++;
    queue_job(next);
  }
}

void GuardedServer::Guard::forget(Connection* c) {
  if (!c->address) return;
  if (--c->address->connections == 0 && c->address->workers == 0) addresses_.erase(c->address_key);
  c->address = nullptr;
}

void GuardedServer::Guard::update_busy() {
  bool busy = queue_.size() > static_cast<size_t>(idle_workers_) || pending_ > 0 || stopping_;
  if (busy == busy_) return;
  busy_ = busy;
  uint64_t value = 1;
  [[maybe_unused]] ssize_t ignored = busy ? ::write(busy_fd_, &value, sizeof value) : ::read(busy_fd_, &value, sizeof value);
}

void GuardedServer::Guard::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_workers_++;
    update_busy();
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    idle_workers_--;
    if (queue_.empty()) break;  // stopping
    Connection* c = queue_.front();
    queue_.pop_front();
    update_busy();
    lock.unlock();
    if (stopping_) hand_back(c, true);
    else serve(c);
    lock.lock();
  }
}

void GuardedServer::Guard::serve(Connection* c) {
  Stream stream(*c, limits_, server_);
  for (;;) {
    stream.begin_request();
    bool close_connection = c->requests_left <= 1 || stopping_;
    bool connection_closed = false;
    bool answered = server_.serve_request(stream, close_connection, connection_closed);
    bool sent = stream.flush();
    c->requests_left--;
    if (!answered || !sent || stream.broken() || connection_closed || close_connection) {
      hand_back(c, true);
      return;
    }
    c->compact();
    if (c->header_ready()) continue;  // pipelined
    switch (linger(*c)) {
      case Next::Ready:
        continue;
      case Next::HandBack:
        hand_back(c, false);
        return;
      case Next::Gone:
        hand_back(c, true);
        return;
    }
  }
}

// Waits a little for the next request on a connection, while no other request waits for a worker.
GuardedServer::Guard::Next GuardedServer::Guard::linger(Connection& c) {
  auto end = Clock::now() + limits_.linger;
  char scratch[READ_CHUNK];
  for (;;) {
    if (stopping_) return Next::Gone;
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {busy_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, millis_until(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN)) return Next::HandBack;
    ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      if (!c.first_byte) c.first_byte = Clock::now();
      c.buffer.append(scratch, static_cast<size_t>(n));
      if (c.header_ready()) return Next::Ready;
      if (c.buffer.size() > limits_.max_header_bytes) return Next::HandBack;
      continue;
    }
    if (n < 0 && (errno == EINTR || would_block())) continue;
    return Next::Gone;
  }
}

// A worker is done with a connection: back to the front end to wait for its next request, or
// (closing) to be closed once its last answer is out.
void GuardedServer::Guard::hand_back(Connection* c, bool closing) {
  if (closing) ::shutdown(c->fd, SHUT_WR);
  bool close_at_once = false;
  {
    std::lock_guard lock(mutex_);
    in_workers_.erase(c);
    release_worker(*c->address);
    if (stopping_) {
      forget(c);
      close_at_once = true;
    } else {
      c->state = closing ? State::Closing : State::Reading;
      c->since = Clock::now();
      front_.insert(c);
      arm(c, EPOLL_CTL_MOD);
    }
    update_busy();
  }
  if (close_at_once) {
    ::close(c->fd);
    delete c;
  }
}

// ---- the server -----------------------------------------------------------------------------

namespace {

// The library's task queue, as the guard sees it: each accepted connection is handed to the
// front end on the accepting thread; the guard's own workers answer the requests.
class GuardQueue final : public httplib::TaskQueue {
 public:
  explicit GuardQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> job) override { job(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

std::mutex guard_lifetime;

}  // namespace

GuardedServer::GuardedServer() {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    {
      std::lock_guard lock(guard_lifetime);
      guard_ = new Guard(*this);
    }
    return new GuardQueue([this] {
      Guard* guard;
      {
        std::lock_guard lock(guard_lifetime);
        guard = guard_;
        guard_ = nullptr;
      }
      delete guard;
    });
  };
}

GuardedServer::~GuardedServer() = default;

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (!guard_) {
    ::close(sock);
    return false;
  }
  guard_->adopt(sock);
  return true;
}

bool GuardedServer::serve_request(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
  return process_request(stream, close_connection, connection_closed, nullptr);
}

ConnectionCounts GuardedServer::counts() const {
  std::lock_guard lock(guard_lifetime);
  return guard_ ? guard_->counts() : ConnectionCounts{};
}

bool body_deadline_passed() { return deadline_passed_here; }

}  // namespace lojix::web
