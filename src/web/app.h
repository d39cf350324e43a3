#pragma once
// The web application: created once per process, then served by one of the start paths.
#include <string>

namespace lojix::web {

// Creates the application object (reads or creates data/secret.key, builds the route table).
// Idempotent; serve() calls it when needed.
void load_app();
// Serves on host:port until the process ends. Throws std::runtime_error with a clear message
// when the address cannot be bound (for example a port already taken).
void serve(const std::string& host, int port);

}  // namespace lojix::web
