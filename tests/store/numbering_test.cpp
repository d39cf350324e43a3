// Document numbers: one counter per prefix and local day, handed out once even under
// concurrent writers, and given back when the work that took it rolls back.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/time.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"

namespace lojix::store {
namespace {

// 2024-01-05 23:59:30 in Cape Verde (UTC-1).
constexpr std::time_t BEFORE_MIDNIGHT = 1704502770;

class Numbering : public ::testing::Test {
 protected:
  void SetUp() override {
    init_db();
    set_test_clock([this] { return now; });
  }
  void TearDown() override { set_test_clock({}); }
  std::string take(Db& db, std::string_view prefix) {
    Tx tx(db);
    std::string number = next_doc_no(db, prefix);
    tx.commit();
    return number;
  }
  testing::TempHome home;
  std::time_t now = BEFORE_MIDNIGHT;
};

TEST_F(Numbering, DaysAndPrefixes) {
  Db db = get_db();
  EXPECT_EQ(take(db, "TL"), "TL-20240105-0001");
  EXPECT_EQ(take(db, "TL"), "TL-20240105-0002");
  EXPECT_EQ(take(db, "TL"), "TL-20240105-0003");
  EXPECT_EQ(take(db, "FT"), "FT-20240105-0001");  // each prefix counts for itself
  now += 60;                                      // past local midnight
  EXPECT_EQ(take(db, "TL"), "TL-20240106-0001");
  EXPECT_EQ(take(db, "FT"), "FT-20240106-0001");
  EXPECT_EQ(take(db, "TL"), "TL-20240106-0002");
}

TEST_F(Numbering, TheTenThousandthNumberHasFiveDigits) {
  Db db = get_db();
  Tx tx(db);
  std::string number;
  for (int i = 0; i < 10000; ++i) number = next_doc_no(db, "CS");
  EXPECT_EQ(number, "CS-20240105-10000");
  EXPECT_EQ(next_doc_no(db, "CS"), "CS-20240105-10001");
  tx.commit();
}

TEST_F(Numbering, RolledBackNumberIsGivenBack) {
  Db db = get_db();
  EXPECT_EQ(take(db, "NC"), "NC-20240105-0001");
  {
    Tx tx(db);
    EXPECT_EQ(next_doc_no(db, "NC"), "NC-20240105-0002");
    // no commit: the operation failed after taking its number
  }
  EXPECT_FALSE(db.in_transaction());
  Db other = get_db();
  EXPECT_EQ(take(other, "NC"), "NC-20240105-0002");
}

TEST_F(Numbering, ConcurrentWritersNeverShareANumber) {
  constexpr int THREADS = 8, EACH = 40;
  std::vector<std::vector<std::string>> taken(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      Db db = get_db();
      for (int i = 0; i < EACH; ++i) {
        Tx tx(db);
        std::string number = next_doc_no(db, "TL");
        db.execute("INSERT INTO sales (receipt_no) VALUES (?)", {number});
        tx.commit();
        taken[t].push_back(number);
      }
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  ASSERT_EQ(all.size(), size_t(THREADS * EACH));
  char last[32];
  std::snprintf(last, sizeof last, "TL-20240105-%04d", THREADS * EACH);
  EXPECT_EQ(*all.begin(), "TL-20240105-0001");
  EXPECT_EQ(*all.rbegin(), last);  // no gaps either
}

}  // namespace
}  // namespace lojix::store
