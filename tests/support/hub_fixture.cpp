/*
 * Creates a uniquely named PostgreSQL database for a test and runs the hub on it inside the test
 * process. The database object makes and drops its database over short-lived connections to the
 * configured server, and keeps one connection to the new database for the test. The hub object has
 * its own pool, which outlives a stop, so a restarted hub serves the same data on the same port.
 * The hub must be gone before its database is dropped.
 */
#include "support/hub_fixture.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <httplib.h>

#include "hub/hub.h"
#include "hub/server.h"

namespace lojix::testing {

namespace {

std::atomic<int> databases_made{0};

// Marks the running test as skipped (the caller returns on its own).
void skip_test(const char* reason) { GTEST_SKIP() << reason; }

}  // namespace

HubDatabase::HubDatabase(bool migrated) {
  const char* base = std::getenv("LOJIX_TEST_HUB_DATABASE");
  if (!base || !*base) {
    // Only the presence of CI counts, even with an empty value.
    if (std::getenv("CI")) {
      ADD_FAILURE() << "LOJIX_TEST_HUB_DATABASE is not set: scripts/test starts the PostgreSQL server for these tests";
    } else {
      // GTEST_SKIP contains a return of a void expression, which a constructor cannot hold, hence
      // the helper function.
      skip_test("LOJIX_TEST_HUB_DATABASE is not set (scripts/test starts a PostgreSQL server for these tests)");
    }
    // pg_ stays null, so ready() is false, and name_ stays empty, so the destructor has nothing to
    // drop.
    return;
  }
  base_ = base;
  std::random_device random;
  // Gives names such as hub_test_4711_0_83520: lowercase letters, digits and underscores, which
  // SQL accepts without quotes.
  name_ = "hub_test_" + std::to_string(::getpid()) + "_" + std::to_string(databases_made++) + "_" +
          std::to_string(random() % 1000000);
  {
    hub::Pg admin(base_);
    admin.exec_script("CREATE DATABASE " + name_);
  }
  // The base must be in keyword=value form; if it names a dbname already, the later one wins.
  connection_string_ = base_ + " dbname=" + name_;
  pg_ = std::make_unique<hub::Pg>(connection_string_);
  if (migrated) hub::migrate(*pg_);
}

HubDatabase::~HubDatabase() {
  if (name_.empty()) return;
  // Our own connection goes first; FORCE below ends any other session that would block the drop.
  pg_.reset();
  try {
    hub::Pg admin(base_);
    admin.exec_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& error) {
    // An exception leaving a destructor would end the whole test program, so it becomes a test
    // failure.
    ADD_FAILURE() << "cannot drop the test database: " << error.what();
  }
}

std::string HubDatabase::add_shop(const std::string& name) { return hub::add_shop(*pg_, name); }

int64_t HubDatabase::count(const std::string& table, const std::string& where) {
  return pg_->exec("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)).integer(0, 0);
}

HubServer::HubServer(const HubDatabase& database, std::string admin_password, int port)
    : admin_password_(std::move(admin_password)),
      pool_(std::make_unique<hub::PgPool>(database.connection_string())),
      port_(port) {
  start();
}

HubServer::~HubServer() { stop(); }

void HubServer::start() {
  server_ = std::make_unique<httplib::Server>();
  hub::install_hub(*server_, *pool_, admin_password_);
  // Port 0 lets the system choose. The result is stored, so a later start() takes the other branch
  // and asks for the same port.
  if (port_ == 0) {
    port_ = hub::bind_hub(*server_, "127.0.0.1", 0);
  } else {
    // The port of an earlier run may take a moment to come free.
    bool bound = false;
    // Up to 100 tries 20 ms apart, about two seconds.
    for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
      bound = hub::bind_hub(*server_, "127.0.0.1", port_) > 0;
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!bound) throw std::runtime_error("cannot bind the hub again on its port");
  }
  if (port_ <= 0) throw std::runtime_error("cannot bind the hub");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Listening begins on the other thread; waits up to about four seconds so that a test's first
  // request finds the hub running.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!server_->is_running()) throw std::runtime_error("the hub did not start");
}

void HubServer::stop() {
  if (!server_) return;
  // The order matters: stop() makes the listening call return, join() waits for it, and only then
  // may the server that thread uses be destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string hub_executable() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / "lojix-hub").string();
}

}  // namespace lojix::testing
