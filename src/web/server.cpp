// The cpp-httplib server: its settings, the handlers that hand every request to the pipeline, and
// binding the listening address.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "store/db.h"
#include "web/app.h"
#include "web/connection_guard.h"
#include "web/server.h"

namespace lojix::web {

void apply_reply(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.set_content(reply.body, reply.content_type);
}


// Brotli costs tens of milliseconds per page; the server offers gzip only, so the client's
// Accept-Encoding is narrowed before the library picks an encoding.
void offer_gzip_only(const httplib::Request& raw) {
  auto& request = const_cast<httplib::Request&>(raw);
  auto it = request.headers.find("Accept-Encoding");
  if (it == request.headers.end()) return;
  bool gzip = it->second.find("gzip") != std::string::npos;
  request.headers.erase("Accept-Encoding");
  if (gzip) request.headers.emplace("Accept-Encoding", "gzip");
}

void configure_server(httplib::Server& server) {
  // Without TCP_NODELAY every keep-alive answer waits for the delayed ACK (~40 ms).
  server.set_tcp_nodelay(true);
  if (!dynamic_cast<GuardedServer*>(&server)) {
    // A plain server (the benchmarks' baseline): the library's pool, where an idle keep-alive
    // connection holds a worker thread, so it is given up quickly. A guarded server keeps idle
    // connections without a worker (see connection_guard.h).
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_keep_alive_timeout(2);
  }
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(30);
  server.set_write_timeout(30);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // server bind a port that is already taken.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(MAX_BODY_BYTES);
}

void install_application(httplib::Server& server) {
  load_app();
  // WAL checkpoints run on their own thread, not inside the COMMIT of a till's request.
  store::start_background_checkpoints();
  configure_server(server);
  server.set_pre_routing_handler([](const httplib::Request& raw, httplib::Response& response) {
    offer_gzip_only(raw);
    if (is_body_method(raw.method)) return httplib::Server::HandlerResponse::Unhandled;
    // Methods without a body are answered here, before the library's own routing; a body on
    // them is not read, so a too large one is refused outright.
    if (raw.has_header("Content-Length") &&
        raw.get_header_value<uint64_t>("Content-Length") > MAX_BODY_BYTES) {
      apply_reply(error_page(413), response);
      response.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    RequestState state;
    handle_request(raw, response, state);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [](const httplib::Request& raw, httplib::Response& response,
                      const httplib::ContentReader& reader) { handle_with_body(raw, response, reader); };
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);
  // The library's own refusals (a request it cannot parse, a body over the limit) get a page;
  // answers of ours already carry their body.
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) apply_reply(error_page(response.status), response);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    apply_reply(error_page(500), response);
  });
}

int bind_server(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) {
    int bound = server.bind_to_any_port(host);
    if (bound <= 0) throw std::runtime_error("cannot listen on " + host + ": no free port");
    return bound;
  }
  if (!server.bind_to_port(host, port))
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                             " (is the port already in use?)");
  return port;
}

void serve(const std::string& host, int port) {
  GuardedServer server;
  install_application(server);
  bind_server(server, host, port);
  bool served = server.listen_after_bind();
  store::stop_background_checkpoints();
  if (!served) throw std::runtime_error("the server on " + host + ":" + std::to_string(port) + " stopped");
}


}  // namespace lojix::web
