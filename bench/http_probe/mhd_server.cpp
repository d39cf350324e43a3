// libmicrohttpd in front of the pipeline: the access handler collects a request's headers, query
// arguments and body, hands them to the pipeline the way the cpp-httplib server does, and queues
// the pipeline's answer as one buffer.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "http_probe/bridge.h"
#include "http_probe/servers.h"
#include "web/pipeline.h"

namespace lojix::probe {

namespace {

// What one request collects between the access handler's calls.
struct Pending {
  std::string body;
  // Once set, it stays set for the request, and later pieces are dropped.
  bool too_large = false;
};

// Called by MHD_get_connection_values for each header, with cls as the target map. A null value
// becomes an empty string, and MHD_YES asks for the next entry.
MHD_Result add_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httplib::Headers*>(cls)->emplace(key, value ? value : "");
  return MHD_YES;
}

// An argument without an equals sign, as in "?flag", arrives with a null value and is stored as
// empty text.
MHD_Result add_param(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httplib::Params*>(cls)->emplace(key, value ? value : "");
  return MHD_YES;
}

// Gives an empty string when the library has no address or the family is neither IPv4 nor IPv6,
// since text starts zeroed. The buffer is sized for IPv6, the longer form.
std::string client_address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

// The library sends after this function has returned, when reply is already gone, so it must copy
// the body. Returning MHD_NO makes the library drop the connection.
MHD_Result answer(MHD_Connection* connection, Answer&& reply) {
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  if (reply.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  // Releases only this function's reference; a queued response keeps its own until it has been
  // sent.
  MHD_destroy_response(response);
  return queued;
}

// The library calls this several times for one request: first with *request_cls null, then once
// for each piece of the body, and last with *upload_data_size zero. Pending carries the state
// between the calls, and only the last one queues an answer.
MHD_Result on_request(void*, MHD_Connection* connection, const char* url, const char* method, const char* version,
                      const char* upload_data, size_t* upload_data_size, void** request_cls) {
  auto* pending = static_cast<Pending*>(*request_cls);
  if (!pending) {
    // First call: the header has arrived, nothing of the body yet.
    *request_cls = new Pending;
    // Returning without a queued answer tells the library to go on and read the body.
    return MHD_YES;
  }
  // Pieces are consumed even after the limit is passed, so the 413 goes out once the upload has
  // ended. Setting the size to zero reports the piece as taken; otherwise the same bytes would be
  // offered again.
  if (*upload_data_size) {
    if (!pending->too_large) {
      // The check comes before the append, so the stored body never exceeds the limit; a body of
      // exactly MAX_BODY_BYTES is accepted.
      if (pending->body.size() + *upload_data_size > web::MAX_BODY_BYTES) {
        pending->too_large = true;
        pending->body.clear();
      } else {
        pending->body.append(upload_data, *upload_data_size);
      }
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (pending->too_large) return answer(connection, too_large());
  httplib::Request raw;
  raw.method = method;
  // The library has already cut off the query and decoded the path, so it is not decoded here a
  // second time.
  raw.path = url;
  raw.version = version;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, add_header, &raw.headers);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add_param, &raw.params);
  raw.remote_addr = client_address(connection);
  return answer(connection, run_application(raw, std::move(pending->body)));
}

// Runs when a request ends, whether answered, timed out or aborted, so Pending is freed here and
// not in on_request. Deleting null is harmless if no Pending was made.
void on_completed(void*, MHD_Connection*, void** request_cls, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*request_cls);
  *request_cls = nullptr;
}

class MhdServer : public ProbeServer {
 public:
  // `threads` counts only in the epoll modes, because the library refuses a pool size together
  // with a thread per connection. The option list is variadic: the numbers must be passed as
  // unsigned, and MHD_OPTION_END must close it.
  MhdServer(MhdMode mode, int threads) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
    if (mode == MhdMode::thread_per_connection)
      flags |= MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;  // epoll does not combine with it
    else
      flags |= MHD_USE_EPOLL;
    if (mode == MhdMode::epoll_pool_turbo) flags |= MHD_USE_TURBO;
    // Time-outs as the cpp-httplib server has them (read 30 s); an idle connection is given up by
    // the same clock. One address holds at most 64 connections, as the guarded server allows.
    if (mode == MhdMode::thread_per_connection)
      daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, nullptr, MHD_OPTION_SOCK_ADDR,
                                 reinterpret_cast<sockaddr*>(&address), MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
                                 nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 64u,
                                 MHD_OPTION_END);
    else
      daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, nullptr, MHD_OPTION_SOCK_ADDR,
                                 reinterpret_cast<sockaddr*>(&address), MHD_OPTION_NOTIFY_COMPLETED, &on_completed,
                                 nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 64u,
                                 MHD_OPTION_THREAD_POOL_SIZE,
                                 static_cast<unsigned>(threads), MHD_OPTION_END);
    if (!daemon_) throw std::runtime_error("libmicrohttpd did not start");
    // The socket was bound to port 0, so the port the system chose has to be asked for.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : 0;
    if (!port_) throw std::runtime_error("libmicrohttpd: no port");
  }
  // Blocks until the library's threads have ended, so no handler runs afterwards.
  ~MhdServer() override { MHD_stop_daemon(daemon_); }
  int port() const override { return port_; }

 private:
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace

std::string mhd_version() { return MHD_get_version(); }

std::unique_ptr<ProbeServer> start_mhd(MhdMode mode, int threads) { return std::make_unique<MhdServer>(mode, threads); }

}  // namespace lojix::probe
