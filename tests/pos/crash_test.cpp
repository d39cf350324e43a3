// kill -9 of lojix-server while tills check out, with WAL checkpoints on the server's background
// thread: every acknowledged sale is in the database afterwards, whole, and nothing is doubled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pos/load_runner.h"
#include "support/ports.h"
#include "support/temp_home.h"

extern char** environ;

namespace lojix::testing {
namespace {

using namespace std::chrono_literals;

// lojix-server on `port` over the program folder `home`, its output thrown away.
pid_t start_server(const std::filesystem::path& home, int port) {
  std::vector<std::string> env;
  for (char** item = environ; *item; ++item) {
    std::string entry(*item);
    if (entry.rfind("PORT=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("LOJIX_HOME=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("LOJIX_HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lojix-server").string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(PosCrash, EveryAcknowledgedSaleSurvivesAKillDuringCheckouts) {
  TempHome home;
  load::LoadOptions options;
  options.tills = 4;
  options.checkouts_per_till = 4000;  // more than get done before the kill
  options.with_refusals = false;
  load::LoadShop shop;
  {
    store::init_db();
    store::BusinessSetup setup;
    setup.terminal_count = options.tills;
    store::setup_business(setup);
    store::Db db = store::get_db();
    shop = load::seed_load_shop(db, options);
  }
  int port = free_port();
  pid_t pid = start_server(home.path(), port);
  ASSERT_GT(pid, 0);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    httplib::Client probe("127.0.0.1", port);
    up = static_cast<bool>(probe.Get("/login"));
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);

  load::LoadRun run;
  std::thread tills([&] { run = load::run_tills(port, shop, options); });
  // Killed once the WAL has been checkpointed several times over and holds sales not yet checkpointed.
  store::Db watcher = store::get_db();
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (watcher.scalar("SELECT COUNT(*) FROM sales").as_int() < 400 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::waitpid(pid, nullptr, 0);
  tills.join();
  // The WAL was left as the kill found it: what it holds beyond the last checkpoint is recovered now.
  EXPECT_GT(std::filesystem::file_size(store::database_path().string() + "-wal"), 0u);

  store::Db db = store::get_db();
  EXPECT_EQ(db.scalar("PRAGMA integrity_check").as_text(), "ok");
  std::set<std::string> numbers;
  int acknowledged = 0;
  for (const auto& checkout : run.checkouts) {
    if (checkout.status != 200) continue;  // not answered: the kill came first
    ++acknowledged;
    int64_t sale_id = checkout.answer.value("sale_id", int64_t{0});
    std::string number = checkout.answer.value("receipt_no", "");
    EXPECT_TRUE(numbers.insert(number).second) << "number answered twice: " << number;
    auto sale = db.query_one(
        "SELECT s.receipt_no, s.total, s.doc_type, (SELECT COALESCE(SUM(amount), 0) FROM sale_payments "
        "WHERE sale_id = s.id) paid FROM sales s WHERE s.id = ?",
        {sale_id});
    if (!sale) {
      ADD_FAILURE() << "acknowledged sale missing: " << checkout.answer.dump();
      continue;
    }
    EXPECT_EQ(sale->text("receipt_no"), number);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", {sale_id}).as_int(),
              static_cast<int64_t>(checkout.body["items"].size()));
    EXPECT_NEAR(sale->real("total"), checkout.answer.value("total", -1.0), 1e-9);
    // Quotations carry no payment; every other sale's payments are stored with it.
    if (sale->text("doc_type") != "orcamento") EXPECT_NEAR(sale->real("paid"), sale->real("total"), 0.01 + 1e-9);
  }
  EXPECT_GE(acknowledged, 400);
  // Only the checkouts in flight at the kill (one per till at most) may be stored unanswered.
  int64_t stored = db.scalar("SELECT COUNT(*) FROM sales").as_int();
  EXPECT_GE(stored, acknowledged);
  EXPECT_LE(stored, acknowledged + options.tills);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM (SELECT receipt_no FROM sales GROUP BY receipt_no HAVING COUNT(*) > 1)")
                .as_int(),
            0);
}

}  // namespace
}  // namespace lojix::testing
