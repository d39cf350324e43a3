// lojix-hub: the hub service of a business with several branches.
//
//   lojix-hub serve            HTTP on PORT (default 5056), all interfaces
//   lojix-hub add-shop NAME    registers a shop and prints its new key alone on one line
//
// The database is LOJIX_HUB_DATABASE (a libpq connection string); the schema is brought up to date
// at every start. The report's password is LOJIX_HUB_ADMIN_PASSWORD.
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "hub/hub.h"
#include "hub/pg.h"
#include "hub/server.h"

namespace {

constexpr int DEFAULT_PORT = 5056;

std::string environment(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

int port_from_environment() {
  std::string text = environment("PORT");
  if (text.empty()) return DEFAULT_PORT;
  size_t used = 0;
  int port = std::stoi(text, &used);
  if (used != text.size() || port <= 0 || port > 65535) throw std::runtime_error("PORT is not a port number: " + text);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"lojix-hub: the central hub of Lojix shops"};
  app.require_subcommand(1);
  auto* serve = app.add_subcommand("serve", "serve the push endpoint and the report (port from PORT, default 5056)");
  std::string shop_name;
  auto* add_shop = app.add_subcommand("add-shop", "register a shop and print its new key");
  add_shop->add_option("name", shop_name, "the shop's name")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    std::string database = environment("LOJIX_HUB_DATABASE", "dbname=lojix_hub");
    lojix::hub::PgPool pool(database);
    {
      auto lease = pool.lease();
      lojix::hub::migrate(*lease);
      if (*add_shop) {
        std::cout << lojix::hub::add_shop(*lease, shop_name) << std::endl;
        return 0;
      }
    }
    if (*serve) {
      int port = port_from_environment();
      std::string password = environment("LOJIX_HUB_ADMIN_PASSWORD");
      if (password.empty()) std::cout << "[hub] LOJIX_HUB_ADMIN_PASSWORD is not set: the report cannot be signed in to" << std::endl;
      httplib::Server server;
      lojix::hub::install_hub(server, pool, password);
      if (lojix::hub::bind_hub(server, "0.0.0.0", port) < 0) throw std::runtime_error("cannot listen on port " + std::to_string(port));
      std::cout << "[hub] listening on http://0.0.0.0:" << port << std::endl;
      if (!server.listen_after_bind()) throw std::runtime_error("the server stopped");
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "lojix-hub: " << error.what() << std::endl;
    return 1;
  }
}
