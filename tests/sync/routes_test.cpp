// The settings page's sync endpoints through the live server, and the background loop that a
// saved configuration starts, replaces or stops.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "store/db.h"
#include "sync/config.h"
#include "sync/sync.h"
#include "sync/sync_fixture.h"
#include "support/test_server.h"

namespace lojix {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using testing::local_ids;
using testing::StandInHub;
using testing::TestServer;

ordered_json config_file() { return ordered_json::parse(read_file(sync::config_path()).value_or("null")); }

// Numbers the receipts from the highest id plus one, so that repeated calls do not reuse a number:
// with three rows stored, add_sales(2) writes TL-T-4 and TL-T-5. On an empty table coalesce makes
// the first number 1.
void add_sales(int count) {
  store::Db db = store::get_db();
  int64_t next = db.scalar("SELECT coalesce(max(id), 0) + 1 FROM sales").as_int();
  for (int i = 0; i < count; ++i)
    db.execute("INSERT INTO sales (receipt_no, doc_type, total) VALUES (?, 'talao', 10)",
               {"TL-T-" + std::to_string(next + i)});
}

// Waits until the stand-in has `count` pushes (or gives up after a few seconds).
bool wait_for_pushes(StandInHub& hub, size_t count) {
  // 500 waits of 10 ms give about 5 s at most. The count is read again afterwards, so a push
  // arriving during the last wait still counts.
  for (int i = 0; i < 500 && hub.count() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return hub.count() >= count;
}

TEST(SyncRoutes, SavingTheConfigurationAppliesEveryRule) {
  TestServer server;
  auto admin = server.admin();
  write_file_atomic(sync::config_path(), R"({"note": "filial São Vicente", "license_key": "OLD"})");
  struct Case {
    const char* what;
    json body;
    ordered_json expected;  // the file's known members afterwards
  };
  // The cases run in order against one file. The first replaces the stored key OLD with AB12, and
  // the later ones, which bring none, keep it; other known members fall back to their defaults
  // when absent, as interval does to 300. Spaces are trimmed and the key is upper-cased, but
  // server keeps its trailing slash, which is removed when a pass uses it. 10 is raised to 30 and
  // 61.9 is cut to 61.
  const Case cases[] = {
      {"typed with spaces and a short interval",
       {{"enabled", true}, {"server", "  http://hub.example:5056/ "}, {"license_key", "  ab12 "}, {"machine_id", " caixa-1 "},
        {"interval", 10}},
       {{"enabled", true}, {"server", "http://hub.example:5056/"}, {"license_key", "AB12"}, {"machine_id", "caixa-1"},
        {"interval", 30}}},
      {"an empty key keeps the stored one; texts and numbers as values",
       {{"enabled", "1"}, {"license_key", "  "}, {"interval", "45"}, {"server", nullptr}},
       {{"enabled", true}, {"server", ""}, {"license_key", "AB12"}, {"machine_id", ""}, {"interval", 45}}},
      {"off, interval absent", {{"enabled", 0}, {"machine_id", "m2"}},
       {{"enabled", false}, {"server", ""}, {"license_key", "AB12"}, {"machine_id", "m2"}, {"interval", 300}}},
      {"interval truncated, zero and empty text give the default",
       {{"enabled", false}, {"interval", 61.9}},
       {{"enabled", false}, {"server", ""}, {"license_key", "AB12"}, {"machine_id", ""}, {"interval", 61}}},
      {"interval 0", {{"interval", 0}},
       {{"enabled", false}, {"server", ""}, {"license_key", "AB12"}, {"machine_id", ""}, {"interval", 300}}},
      {"interval empty text", {{"interval", ""}, {"enabled", ""}},
       {{"enabled", false}, {"server", ""}, {"license_key", "AB12"}, {"machine_id", ""}, {"interval", 300}}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    auto reply = admin.post_json("/api/sync/config", item.body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), json({{"ok", true}}));
    ordered_json file = config_file();
    EXPECT_EQ(file["note"], "filial São Vicente") << "members the program does not know stay";
    for (const auto& [name, value] : item.expected.items()) EXPECT_EQ(file[name], value) << name;
  }
  std::string text = read_file(sync::config_path()).value();
  EXPECT_NE(text.find("\n  \"note\": \"filial São Vicente\","), std::string::npos) << text;

  // A body that is not JSON counts as an empty one; an interval that is not a number saves nothing.
  auto junk = admin.post_raw("/api/sync/config", "enabled=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(junk.status, 200);
  EXPECT_EQ(config_file()["interval"], 300);
  // The route is stricter than the file loader, which takes unreadable text as the default:
  // "often" gives 500. The interval has to be converted before anything is written, and the
  // comparison of the whole text shows that enabled and server were not saved either.
  std::string before = read_file(sync::config_path()).value();
  auto bad = admin.post_json("/api/sync/config", {{"enabled", true}, {"server", "http://x"}, {"interval", "often"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(read_file(sync::config_path()).value(), before);
  // Saving enabled configurations started the loop, which belongs to the process and not to the
  // server; it is stopped before the test's folder goes away.
  sync::stop_sync_thread();
}

TEST(SyncRoutes, StatusHidesTheKeyAndNowRunsAPass) {
  TestServer server;
  auto admin = server.admin();
  auto empty = admin.get("/api/sync/status");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(),
            json({{"ok", true}, {"config", json::object()}, {"state", json::object()}, {"license_key_set", false}}));
  auto off = admin.post_json("/api/sync/now", json::object());
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.json(), json({{"ok", false}, {"message", sync::MSG_NOT_ENABLED}}));

  StandInHub hub;
  add_sales(2);
  // With 600 s between passes the loop pushes once at the start and then sleeps through the rest
  // of the test, so the sales added below are left to the manual passes.
  ASSERT_EQ(admin.post_json("/api/sync/config", {{"enabled", true}, {"server", hub.address()}, {"license_key", "k1"},
                                                 {"machine_id", "m1"}, {"interval", 600}})
                .status,
            200);
  ASSERT_TRUE(wait_for_pushes(hub, 1)) << "saving an enabled configuration starts the loop at once";
  add_sales(1);
  auto now = admin.post_json("/api/sync/now", json::object());
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.json(), json({{"ok", true}, {"message", R"(已同步 {"sales":1})"}}));
  auto status = admin.get("/api/sync/status").json();
  EXPECT_FALSE(status["config"].contains("license_key"));
  EXPECT_EQ(status["license_key_set"], true);
  EXPECT_EQ(status["config"]["machine_id"], "m1");
  EXPECT_EQ(status["config"]["server"], hub.address());
  EXPECT_EQ(status["state"]["sales"], 3);
  // The installed shop already has customers, and the loop's first push took them along; their
  // highest id is read from the database rather than assumed.
  EXPECT_EQ(status["state"]["customers"], store::get_db().scalar("SELECT max(id) FROM customers").as_int());
  EXPECT_EQ(admin.get("/api/sync/status").body.find("K1"), std::string::npos);

  hub.answer_with([](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  // Without a new row the pass would end before any request and the 500 would never be seen.
  add_sales(1);
  auto failed = admin.post_json("/api/sync/now", json::object());
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.json(), json({{"ok", false}, {"message", "无法连接服务器: Internal Server Error"}}));

  // The endpoints belong to the settings permission.
  server.create_user("ana", "cashier", "pw-ana");
  // Created without a permission list, ana has the cashier defaults, which do not include the
  // settings permission.
  auto cashier = server.sign_in("ana", "pw-ana");
  EXPECT_EQ(cashier.get("/api/sync/status").status, 403);
  EXPECT_EQ(cashier.post_json("/api/sync/now", json::object()).status, 403);
  EXPECT_EQ(cashier.post_json("/api/sync/config", {{"enabled", false}}).status, 403);
  EXPECT_EQ(config_file()["enabled"], true);
  sync::stop_sync_thread();
}

TEST(SyncLoop, ASavedConfigurationReplacesTheRunningLoopAndOffStopsIt) {
  TestServer server;
  auto admin = server.admin();
  StandInHub first;
  StandInHub second;
  add_sales(3);
  // 30 s is the shortest interval accepted, which keeps the wait for a leftover loop short.
  json config = {{"enabled", true}, {"server", first.address()}, {"license_key", "k"}, {"machine_id", "m1"},
                 {"interval", 30}};
  ASSERT_EQ(admin.post_json("/api/sync/config", config).status, 200);
  ASSERT_TRUE(wait_for_pushes(first, 1));
  EXPECT_EQ(local_ids(first.pushes()[0], "sales"), (std::vector<int64_t>{1, 2, 3}));

  // A new hub address takes effect at once, with no second loop left on the old one.
  add_sales(2);
  config["server"] = second.address();
  ASSERT_EQ(admin.post_json("/api/sync/config", config).status, 200);
  ASSERT_TRUE(wait_for_pushes(second, 1));
  // Marks are kept per table, not per hub: the new address gets sales 4 and 5, not 1 to 3 again.
  EXPECT_EQ(local_ids(second.pushes()[0], "sales"), (std::vector<int64_t>{4, 5}));

  // Switched off: no loop pushes any more, neither the first nor the second.
  add_sales(2);
  config["enabled"] = false;
  ASSERT_EQ(admin.post_json("/api/sync/config", config).status, 200);
  EXPECT_FALSE(sync::start_sync_thread());
  // Past one interval (30 s) a loop that was left running would have pushed sales 6 and 7.
  std::this_thread::sleep_for(std::chrono::seconds(32));
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 1u);
  // The mark stays at 5, so sales 6 and 7 are still pending for a later switch-on.
  EXPECT_EQ(sync::load_state()["sales"], 5);
  sync::stop_sync_thread();
}

TEST(SyncLoop, StoppingDoesNotWaitForAHangingHub) {
  TestServer server;
  auto admin = server.admin();
  StandInHub hub;
  hub.answer_with([](const httplib::Request&, httplib::Response& r) {
    // Six seconds is longer than the 3 s allowed for stopping and than the 5 s of wait_for_pushes,
    // so the wait below can succeed only because the hub counts a push on arrival.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    r.set_content(R"({"ok": true})", "application/json");
  });
  add_sales(1);
  ASSERT_EQ(admin.post_json("/api/sync/config", {{"enabled", true}, {"server", hub.address()}, {"license_key", "k"},
                                                 {"machine_id", "m1"}})
                .status,
            200);
  ASSERT_TRUE(wait_for_pushes(hub, 1));
  // The request threads are not held up by the pass under way.
  EXPECT_EQ(admin.get("/api/sync/status").status, 200);
  auto started = std::chrono::steady_clock::now();
  sync::stop_sync_thread();
  // Staying under 3 s while the hub holds its answer for 6 s shows that stopping abandons the
  // request instead of waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(std::filesystem::exists(sync::state_path())) << "an abandoned push delivers nothing";
  // Started again from the file, it runs as before.
  hub.answer_with(StandInHub::accept);
  EXPECT_TRUE(sync::start_sync_thread());
  // The abandoned push was already counted as the first, so the second is the new loop's.
  ASSERT_TRUE(wait_for_pushes(hub, 2));
  // The hub counts the push before the client has read the answer and saved the state, so the file
  // may appear a little later; up to about 3 s are allowed.
  for (int i = 0; i < 300 && !std::filesystem::exists(sync::state_path()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sync::load_state()["sales"], 1);
  sync::stop_sync_thread();
}

}  // namespace
}  // namespace lojix
