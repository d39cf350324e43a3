#pragma once
// The hub's test fixtures: a fresh PostgreSQL database per test on the server that scripts/test
// starts (its connection string in LOJIX_TEST_HUB_DATABASE), and the hub service on it.
//
//   lojix::testing::HubDatabase database;        // CREATE DATABASE ..., migrated; dropped at the end
//   lojix::testing::HubServer hub(database);      // install_hub on an ephemeral loopback port
//   std::string key = database.add_shop("Loja A");
//   auto rows = database.pg().exec("SELECT count(*) FROM hub_sales");
//
// Without LOJIX_TEST_HUB_DATABASE the fixture fails the test under CI (CI is set) and skips it
// elsewhere; use HUB_DATABASE_OR_RETURN at the start of a test body.
#include <memory>
#include <string>
#include <thread>

#include "hub/pg.h"

namespace httplib {
class Server;
}

namespace lojix::testing {

class HubDatabase {
 public:
  // `migrated`: the schema is made at once (false leaves the database empty).
  explicit HubDatabase(bool migrated = true);
  ~HubDatabase();
  HubDatabase(const HubDatabase&) = delete;
  HubDatabase& operator=(const HubDatabase&) = delete;

  // False when no server is configured (the test has then been skipped or failed).
  bool ready() const { return pg_ != nullptr; }
  const std::string& connection_string() const { return connection_string_; }
  hub::Pg& pg() { return *pg_; }
  std::string add_shop(const std::string& name);
  int64_t count(const std::string& table, const std::string& where = "");

 private:
  std::string base_;
  std::string name_;
  std::string connection_string_;
  std::unique_ptr<hub::Pg> pg_;
};

// The hub service in-process, over its own pool. stop() and start() again keep the port.
class HubServer {
 public:
  explicit HubServer(const HubDatabase& database, std::string admin_password = "hub-test-pw", int port = 0);
  ~HubServer();
  void start();
  void stop();
  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string admin_password_;
  std::unique_ptr<hub::PgPool> pool_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_;
};

// The lojix-hub executable of this build (beside the test program).
std::string hub_executable();

}  // namespace lojix::testing

#define HUB_DATABASE_OR_RETURN(database) \
  if (!(database).ready()) return
