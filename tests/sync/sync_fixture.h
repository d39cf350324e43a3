#pragma once
// Fixtures of the sync client's tests: a shop's database with rows to push, and a stand-in hub
// whose answers a test chooses (for the faults a real hub does not make on purpose).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "sync/config.h"

namespace lojix::testing {

// A fresh program folder with an empty shop database (schema only).
class ShopData {
 public:
  ShopData();
  const TempHome& home() const { return home_; }
  // Appends sales, settlements (one per day from 2026-01-01 on) and customers; returns the last id.
  int64_t add_sales(int count, double total = 100);
  int64_t add_settlements(int count);
  int64_t add_customers(int count, const std::string& name = "Cliente");

 private:
  TempHome home_;
};

// A configuration that pushes to the given address.
sync::SyncConfig push_config(const std::string& server, const std::string& key, const std::string& machine = "caixa-1");

// The local ids of one table in a recorded push body, in order.
std::vector<int64_t> local_ids(const nlohmann::ordered_json& push, const std::string& table);

// An HTTP server on a loopback port that records every push and answers with `answer`.
class StandInHub {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  StandInHub();
  ~StandInHub();
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer_with(Answer answer);
  // Answers {"ok": true, "received": {table: rows}}.
  static void accept(const httplib::Request& request, httplib::Response& response);
  std::vector<nlohmann::ordered_json> pushes();
  std::vector<std::string> paths();
  std::vector<std::string> raw_bodies();
  std::vector<std::string> content_types();
  size_t count();
  void stop();

 private:
  std::mutex mutex_;
  Answer answer_ = accept;
  std::vector<std::string> bodies_, paths_, types_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lojix::testing
