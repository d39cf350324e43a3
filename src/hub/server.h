#pragma once
// The hub's HTTP service: the shops' push endpoint and the owner's report pages.
//
//   hub::PgPool pool(connection_string);
//   httplib::Server server;
//   hub::install_hub(server, pool, admin_password);
//   server.listen("0.0.0.0", port);
//
// Routes: POST /api/sync/push (the shops' machines); GET/POST /login, POST /logout and GET / (the
// report, signed in with the installation's admin password). Sign-in sessions are rows of the
// database, so any hub process serving the same database knows them.
#include <string>

namespace httplib {
class Server;
}

namespace lojix::hub {

class PgPool;

// Languages of the report pages; the first is the default.
inline constexpr const char* HUB_LANGS[] = {"pt", "en", "zh"};

// Session lifetime after sign-in.
inline constexpr int SESSION_HOURS = 12;

// The largest push body accepted (HTTP 413 above it).
inline constexpr size_t MAX_PUSH_BYTES = 16 * 1024 * 1024;

void install_hub(httplib::Server& server, PgPool& pool, std::string admin_password);

// Binds the server (port 0: any free port) and returns the port, or -1 when it cannot bind. The
// listening queue is widened beyond the HTTP library's 5 connections: when many shops connect at
// once, connections past the queue would otherwise wait a second for the SYN to be sent again.
int bind_hub(httplib::Server& server, const std::string& host, int port);

}  // namespace lojix::hub
