// The load tool's checks with small counts: several tills at once, nothing lost or doubled.
#include <gtest/gtest.h>

#include <algorithm>

#include "pos/load_runner.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

TEST(PosLoad, ConcurrentTillsLoseNothing) {
  TestServer server;
  load::LoadOptions options;
  options.tills = 4;
  options.checkouts_per_till = 25;
  store::Db db = store::get_db();
  load::LoadShop shop = load::seed_load_shop(db, options);
  load::LoadRun run = load::run_tills(server.port(), shop, options);
  ASSERT_EQ(run.checkouts.size(), 100u);

  std::vector<std::string> problems = load::verify_load(db, shop, run);
  for (const auto& problem : problems) ADD_FAILURE() << problem;

  // The mix really exercised both roads.
  int sold = 0, refused = 0;
  for (const auto& checkout : run.checkouts) (checkout.status == 200 ? sold : refused)++;
  EXPECT_GT(sold, 50);
  EXPECT_GT(refused, 0);

  // The checks see damage: a lost movement and a lost payment each get reported.
  db.execute("DELETE FROM stock_movements WHERE id = (SELECT MAX(id) FROM stock_movements)");
  db.execute("DELETE FROM sale_payments WHERE id = (SELECT MAX(id) FROM sale_payments)");
  auto damaged = load::verify_load(db, shop, run);
  auto mentions = [&](const std::string& word) {
    return std::any_of(damaged.begin(), damaged.end(), [&](const std::string& p) { return p.find(word) != std::string::npos; });
  };
  EXPECT_TRUE(mentions("ledger says"));
  EXPECT_TRUE(mentions("payments"));
}

}  // namespace
}  // namespace lojix::testing
