/*
 * Fills a shop's local database with rows to push and plays the hub that receives them. The add
 * methods write their rows in one transaction each, with sales and settlements numbered from what
 * the table already holds. On the hub side an HTTP server runs on its own thread; its handler
 * records a POST under the mutex, then calls the answer currently installed. The reading methods
 * take the same mutex and return copies, so a test may look while a push is under way.
 */
#include "sync/sync_fixture.h"

#include <chrono>
#include <stdexcept>

#include "store/db.h"
#include "store/schema.h"

namespace lojix::testing {

namespace {

constexpr std::string_view SQL_ADD_SALE =
    "INSERT INTO sales (receipt_no, doc_type, total, payment_method, terminal_id, shift_id, customer_name, customer_nif) "
    "VALUES (?, 'talao', ?, 'cash', 1, 0, '', '')";
constexpr std::string_view SQL_ADD_SETTLEMENT =
    "INSERT INTO daily_settlements (doc_no, day, sales_total, cash_total, card_total, sales_count) "
    "VALUES (?, date('2026-01-01', ?), 1000, 600, 400, 10)";
constexpr std::string_view SQL_ADD_CUSTOMER =
    "INSERT INTO customers (name, nif, phone, email, address, type) VALUES (?, '123456789', '', '', '', 'normal')";
constexpr std::string_view SQL_COUNT_SETTLEMENTS = "SELECT count(*) FROM daily_settlements";

}  // namespace

ShopData::ShopData() { store::init_db(); }

int64_t ShopData::add_sales(int count, double total) {
  store::Db db = store::get_db();
  store::Tx tx(db);
  // Continues after the highest id so that a second call does not repeat receipt numbers: on an
  // empty table add_sales(3) writes TL-TEST-1 to TL-TEST-3, and the next call starts at TL-TEST-4.
  int64_t first = db.scalar("SELECT coalesce(max(id), 0) + 1 FROM sales").as_int();
  for (int i = 0; i < count; ++i) db.execute(SQL_ADD_SALE, {"TL-TEST-" + std::to_string(first + i), total});
  tx.commit();
  return db.last_insert_id();
}

int64_t ShopData::add_settlements(int count) {
  store::Db db = store::get_db();
  store::Tx tx(db);
  // The row count is the next day offset: 250 rows in an empty table take +0 to +249 days, and a
  // later call goes on at +250.
  int64_t first = db.scalar(SQL_COUNT_SETTLEMENTS).as_int();
  for (int i = 0; i < count; ++i) {
    int64_t day = first + i;
    db.execute(SQL_ADD_SETTLEMENT, {"DS-TEST-" + std::to_string(day), "+" + std::to_string(day) + " days"});
  }
  tx.commit();
  return db.last_insert_id();
}

int64_t ShopData::add_customers(int count, const std::string& name) {
  store::Db db = store::get_db();
  store::Tx tx(db);
  for (int i = 0; i < count; ++i) db.execute(SQL_ADD_CUSTOMER, {name});
  tx.commit();
  return db.last_insert_id();
}

sync::SyncConfig push_config(const std::string& server, const std::string& key, const std::string& machine) {
  sync::SyncConfig config;
  config.enabled = true;
  config.server = server;
  config.license_key = key;
  config.machine_id = machine;
  return config;
}

std::vector<int64_t> local_ids(const nlohmann::ordered_json& push, const std::string& table) {
  std::vector<int64_t> ids;
  // On a const json, operator[] needs the key to exist, so both levels are tested first; a table
  // absent from the push gives an empty list.
  if (!push.contains("tables") || !push["tables"].contains(table)) return ids;
  for (const auto& row : push["tables"][table]) ids.push_back(row["local_id"].get<int64_t>());
  return ids;
}

StandInHub::StandInHub() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      paths_.push_back(request.path);
      types_.push_back(request.get_header_value("Content-Type"));
      // Copied under the lock but called after it is released, so a slow answer does not hold up
      // the methods that read the records.
      answer = answer_;
    }
    answer(request, response);
  });
  // Binding before the thread starts means address() is valid as soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the stand-in hub");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

StandInHub::~StandInHub() { stop(); }

void StandInHub::stop() {
  // A second call, such as the destructor's after a test's own stop(), finds no server and
  // returns. The thread uses server_, so it is joined before the reset.
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void StandInHub::answer_with(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void StandInHub::accept(const httplib::Request& request, httplib::Response& response) {
  auto push = nlohmann::ordered_json::parse(request.body);
  nlohmann::ordered_json received = nlohmann::ordered_json::object();
  for (const auto& [table, rows] : push["tables"].items()) received[table] = rows.size();
  response.set_content(nlohmann::ordered_json({{"ok", true}, {"received", received}}).dump(), "application/json");
}

std::vector<nlohmann::ordered_json> StandInHub::pushes() {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> parsed;
  for (const auto& body : bodies_) parsed.push_back(nlohmann::ordered_json::parse(body));
  return parsed;
}

std::vector<std::string> StandInHub::paths() {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::vector<std::string> StandInHub::raw_bodies() {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<std::string> StandInHub::content_types() {
  std::lock_guard lock(mutex_);
  return types_;
}

size_t StandInHub::count() {
  std::lock_guard lock(mutex_);
  return bodies_.size();
}

}  // namespace lojix::testing
