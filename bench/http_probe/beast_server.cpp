// Boost.Beast in front of the pipeline: asynchronous connections spread over a few single-threaded
// io_contexts; each request is parsed whole (body limit as the server's), handed to the pipeline on the
// thread that read it, and written back with one gathered write. Every read has a deadline.
#include "http_probe/servers.h"

#if __has_include(<boost/beast/http.hpp>)
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http_probe/bridge.h"
#include "web/pipeline.h"

namespace lojix::probe {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A request's header must arrive within this, and an idle keep-alive connection is closed after it.
constexpr auto READ_DEADLINE = std::chrono::seconds(10);
constexpr auto WRITE_DEADLINE = std::chrono::seconds(30);

// Each pending asynchronous operation holds a shared_ptr to the connection, so the object lives as
// long as a handler is outstanding and goes away when close leaves none. Only one operation runs
// at a time: read, on_read, send, on_write, then read again. It must be created with make_shared,
// or shared_from_this throws.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket&& socket) : stream_(std::move(socket)) {}

  void start() {
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    // The accept handler runs on the acceptor's context, while this stream may belong to another
    // one. dispatch moves the first read to the stream's own thread, so the members need no lock.
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Connection::read, shared_from_this()));
  }

 private:
  void read() {
    // A parser takes a single message, so each request gets a new one. buffer_ is kept, because it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(web::MAX_BODY_BYTES);
    // The clock covers the whole async_read, body included, and on expiry on_read gets an error
    // and closes.
    stream_.expires_after(READ_DEADLINE);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Connection::on_read, shared_from_this()));
  }

  void on_read(beast::error_code error, size_t) {
    // The rest of the body is still unread and would be parsed as the next request, so the
    // connection can't be kept after this answer.
    if (error == http::error::body_limit) return send(too_large(), false);
    if (error) return close();
    auto& request = parser_->get();
    httplib::Request raw;
    raw.method = std::string(request.method_string());
    std::string_view target(request.target().data(), request.target().size());
    // The split comes before decoding, so an encoded %3F stays in the path. "/a%20b?q=1" gives
    // path "/a b" and parameter q=1; without a question mark, substr(0, npos) takes the whole
    // target.
    size_t question = target.find('?');
    raw.path = httplib::detail::decode_url(std::string(target.substr(0, question)), false);
    if (question != std::string_view::npos)
      httplib::detail::parse_query_text(std::string(target.substr(question + 1)), raw.params);
    raw.version = request.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& field : request)
      raw.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    beast::error_code ignored;
    // This fails when the peer has already gone; the address then stays empty.
    auto remote = stream_.socket().remote_endpoint(ignored);
    if (!ignored) raw.remote_addr = remote.address().to_string();
    bool keep_alive = request.keep_alive();
    // The pipeline runs synchronously here, so other connections on this context wait until it
    // returns.
    send(run_application(raw, std::move(request.body())), keep_alive);
  }

  void send(Answer&& answer, bool keep_alive) {
    // The response is a member because async_write reads from it until on_write runs. Resetting it
    // drops the previous answer's headers.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(answer.status));
    // insert adds a field beside an existing one of the same name, so repeated headers such as
    // Set-Cookie survive.
    for (const auto& [name, value] : answer.headers) response_.insert(name, value);
    response_.body() = std::move(answer.body);
    response_.keep_alive(keep_alive && !answer.close);
    // Derives Content-Length from the body, so it must come after the body is assigned.
    response_.prepare_payload();
    stream_.expires_after(WRITE_DEADLINE);
    http::async_write(stream_, response_, beast::bind_front_handler(&Connection::on_write, shared_from_this()));
  }

  void on_write(beast::error_code error, size_t) {
    if (error || !response_.keep_alive()) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

// One io_context per thread, each run by its own thread (no hand-over between threads inside a
// connection); the acceptor deals the accepted connections out in turn.
class BeastServer : public ProbeServer {
 public:
  // Needs at least one thread, as contexts_[0] carries the acceptor. The first accept is queued
  // before any thread runs, and the work guards keep contexts without connections from returning
  // out of run.
  explicit BeastServer(int threads) {
    for (int i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<net::io_context>(1));
    acceptor_.emplace(*contexts_[0]);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(net::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen(net::socket_base::max_listen_connections);
    port_ = acceptor_->local_endpoint().port();
    accept();
    for (auto& context : contexts_) {
      guards_.emplace_back(net::make_work_guard(*context));
      threads_.emplace_back([&context] { context->run(); });
    }
  }
  ~BeastServer() override {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
  }
  int port() const override { return port_; }

 private:
  void accept() {
    // The context is picked before the connection arrives: with three contexts the order is 0, 1,
    // 2, 0. A failed accept uses up its turn too.
    net::io_context& target = *contexts_[next_++ % contexts_.size()];
    acceptor_->async_accept(target, [this](beast::error_code error, tcp::socket socket) {
      if (!error) std::make_shared<Connection>(std::move(socket))->start();
      accept();
    });
  }

  // Declared first so that it is destroyed last: the acceptor and the guards refer to these
  // contexts. The vector must not grow once the threads hold references to its elements.
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
  int port_ = 0;
};

}  // namespace

std::unique_ptr<ProbeServer> start_beast(int threads) { return std::make_unique<BeastServer>(threads); }

}  // namespace lojix::probe

#else  // built without Boost: the probe leaves Beast out

std::unique_ptr<lojix::probe::ProbeServer> lojix::probe::start_beast(int) { return nullptr; }

#endif
