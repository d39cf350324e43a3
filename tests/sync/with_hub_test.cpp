// The sync client against the real hub on a real PostgreSQL database: backlogs drained in batches
// of the limits, state advanced only on the hub's confirmation, rows sent once, and a hub process
// killed in the middle of a pass.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/files.h"
#include "store/db.h"
#include "sync/config.h"
#include "sync/sync.h"
#include "sync/sync_fixture.h"
#include "support/ports.h"
#include "support/hub_fixture.h"

namespace lojix {
namespace {

using lojix::testing::free_port;

using testing::HubDatabase;
using testing::HubServer;
using testing::push_config;
using testing::ShopData;

struct Counts {
  int64_t sales, daily, customers;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{" << c.sales << ", " << c.daily << ", " << c.customers << "}";
}

Counts hub_counts(HubDatabase& database) {
  return {database.count("hub_sales"), database.count("hub_daily"), database.count("hub_customers")};
}

// Starts 1200 sales, 250 settlements and 210 customers behind. A pass carries at most 500 sales,
// 200 settlements and 200 customers, so sales need 500 + 500 + 200 and the fourth pass finds
// nothing.
TEST(SyncWithHub, ABacklogDrainsInBatchesOfTheLimitsAndOnlyNewRowsTravel) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  ShopData shop;
  std::string key = database.add_shop("Loja Praia");
  shop.add_sales(1200);
  shop.add_settlements(250);
  shop.add_customers(210);
  auto config = push_config(hub.address(), key);

  // Expected outcome of one pass: at_hub and state are running totals, while message counts just
  // the rows of that pass.
  struct Step {
    Counts at_hub;
    sync::SyncState state;
    std::string message;
  };
  const Step steps[] = {
      {{500, 200, 200}, {{"sales", 500}, {"daily", 200}, {"customers", 200}},
       R"(已同步 {"customers":200,"daily":200,"sales":500})"},
      {{1000, 250, 210}, {{"sales", 1000}, {"daily", 250}, {"customers", 210}},
       R"(已同步 {"customers":10,"daily":50,"sales":500})"},
      {{1200, 250, 210}, {{"sales", 1200}, {"daily", 250}, {"customers", 210}}, R"(已同步 {"sales":200})"},
      {{1200, 250, 210}, {{"sales", 1200}, {"daily", 250}, {"customers", 210}}, "没有新数据"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    auto result = sync::sync_once(config);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, step.message);
    EXPECT_EQ(hub_counts(database), step.at_hub);
    EXPECT_EQ(sync::load_state(), step.state);
  }
  EXPECT_EQ(database.count("hub_sales", "local_id BETWEEN 1 AND 1200 AND machine_id = 'caixa-1'"), 1200);

  // A sale and a customer changed after delivery are not sent again; a new sale is.
  {
    store::Db db = store::get_db();
    db.execute("UPDATE sales SET total = 999 WHERE id = 1");
    db.execute("UPDATE customers SET name = 'Outro Nome' WHERE id = 1");
  }
  shop.add_sales(1, 55.5);
  auto result = sync::sync_once(config);
  EXPECT_EQ(result.message, R"(已同步 {"sales":1})");
  // The hub keeps the values first delivered: 100 is the default total of add_sales, not the 999
  // written since.
  EXPECT_EQ(database.pg().exec("SELECT total FROM hub_sales WHERE local_id = 1").real(0, 0), 100);
  EXPECT_EQ(database.pg().exec("SELECT name FROM hub_customers WHERE local_id = 1").text(0, 0), "Cliente");
  EXPECT_EQ(database.pg().exec("SELECT total FROM hub_sales WHERE local_id = 1201").real(0, 0), 55.5);

  // The hub's answer to a push was lost: the shop still has the old state and sends the same rows.
  shop.add_sales(3);
  // Putting the saved state file back after a successful pass has the effect of the lost answer.
  // The three sales travel twice, yet the hub ends with 1200 + 1 + 3 = 1204 rows, not 1207.
  std::string before = read_file(sync::state_path()).value();
  ASSERT_TRUE(sync::sync_once(config).ok);
  write_file_atomic(sync::state_path(), before);
  EXPECT_EQ(sync::sync_once(config).message, R"(已同步 {"sales":3})");
  EXPECT_EQ(database.count("hub_sales"), 1204);
}

TEST(SyncWithHub, AnUnknownKeyIsTheHubsMessageAndNothingIsMarkedDelivered) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  ShopData shop;
  shop.add_sales(2);
  database.add_shop("Loja Praia");
  auto result = sync::sync_once(push_config(hub.address(), "WRONG-KEY"));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "店铺密钥无效");
  // A saved state would mark the two sales as delivered; in this fresh home there must be no file
  // at all.
  EXPECT_FALSE(std::filesystem::exists(sync::state_path()));
  EXPECT_EQ(database.count("hub_sales"), 0);
}

// The lojix-hub executable as its own process.
class HubProcess {
 public:
  HubProcess(const std::string& database, int port) {
    // The child replaces itself with the hub and ends with _exit if that fails, so it does not go
    // on running the test program's code. The parent waits for the hub to answer.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("LOJIX_HUB_DATABASE", database.c_str(), 1);
      ::setenv("PORT", std::to_string(port).c_str(), 1);
      ::setenv("LOJIX_HUB_ADMIN_PASSWORD", "pw", 1);
      std::string exe = testing::hub_executable();
      ::execl(exe.c_str(), exe.c_str(), "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    httplib::Client client("127.0.0.1", port);
    // Up to 500 tries 20 ms apart, about 10 seconds; the constructor returns at the first 200 from
    // /login, so a test can push straight away.
    for (int i = 0; i < 500; ++i) {
      if (auto answer = client.Get("/login"); answer && answer->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "lojix-hub did not start";
  }
  ~HubProcess() { kill(); }
  void kill() {
    // Guards the repeated call from the destructor, and a failed fork: kill with -1 would signal
    // every process the user may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST(SyncWithHub, AHubKilledInTheMiddleOfAPassLosesAndDoublesNothing) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  ShopData shop;
  std::string key = database.add_shop("Loja Praia");
  shop.add_sales(1200);
  shop.add_customers(5);
  // One port for both hub processes, so config stays valid after the restart.
  int port = free_port();
  auto config = push_config("http://127.0.0.1:" + std::to_string(port), key);
  auto hub = std::make_unique<HubProcess>(database.connection_string(), port);
  ASSERT_TRUE(sync::sync_once(config).ok);
  EXPECT_EQ(database.count("hub_sales"), 500);

  // Hold the hub's next insert inside its transaction, then kill the hub there.
  hub::Pg blocker(database.connection_string());
  // This mode blocks inserts but lets the count queries read. The lock lasts until the ROLLBACK,
  // as the transaction stays open on blocker's connection.
  blocker.exec_script("BEGIN; LOCK TABLE hub_sales IN EXCLUSIVE MODE");
  // sync_once blocks until the hub answers or goes away, so it runs on another thread.
  auto pass = std::async(std::launch::async, [&] { return sync::sync_once(config); });
  bool waiting = false;
  // Waits up to about 5 seconds for a lock wait in this database, the sign that the push has
  // reached its insert.
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = database.pg()
                  .exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()")
                  .integer(0, 0) > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting) << "the hub's insert never waited for the lock";
  // Killed while the lock is still held, so the insert cannot have finished; the client sees a
  // broken connection and its state stays at 500.
  hub->kill();
  auto killed = pass.get();
  EXPECT_FALSE(killed.ok);
  EXPECT_EQ(killed.message.rfind(sync::MSG_UNREACHABLE, 0), 0u) << killed.message;
  EXPECT_EQ(sync::load_state().at("sales"), 500);
  blocker.exec_script("ROLLBACK");

  // Restarted, the hub takes the same rows again; every row arrives exactly once.
  hub = std::make_unique<HubProcess>(database.connection_string(), port);
  int passes = 0;
  while (sync::sync_once(config).message != sync::MSG_NOTHING_NEW && passes < 10) ++passes;
  // 700 sales remain: one pass takes 500, the next 200. The pass that finds nothing new ends the
  // loop uncounted.
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(database.count("hub_sales"), 1200);
  // As many distinct ids as rows means that no sale was stored twice.
  EXPECT_EQ(database.pg().exec("SELECT count(DISTINCT local_id), min(local_id), max(local_id) FROM hub_sales").text(0, 0), "1200");
  EXPECT_EQ(database.count("hub_customers"), 5);
  EXPECT_EQ(sync::load_state(), (sync::SyncState{{"sales", 1200}, {"customers", 5}}));
}

}  // namespace
}  // namespace lojix
