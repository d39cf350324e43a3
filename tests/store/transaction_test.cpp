// The one write transaction: nesting refused at once, the writers' queue served in arrival order,
// rollback unless committed, and read snapshots that never turn into writers.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"

namespace lojix::store {
namespace {

using namespace std::chrono_literals;

class Transactions : public ::testing::Test {
 protected:
  Transactions() {
    init_db();
    Db db = get_db();
    db.exec_script("CREATE TABLE IF NOT EXISTS probe (id INTEGER PRIMARY KEY, v INTEGER)");
  }
  testing::TempHome home;
};

TEST_F(Transactions, NestedBeginThrowsAtOnceOnTheSameThreadOrConnection) {
  Db db = get_db();
  Db other = get_db();
  Tx outer(db);
  db.execute("INSERT INTO probe (v) VALUES (1)");
  // Without the check each of these would wait for the outer transaction forever (the same
  // thread's queue turn, or SQLite's write lock held by this thread).
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(Tx inner(db), std::logic_error);
  EXPECT_THROW(Tx inner(other), std::logic_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The outer transaction is untouched and commits.
  outer.commit();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), 1);
  // After the commit the thread may write again.
  Tx again(other);
  other.execute("INSERT INTO probe (v) VALUES (2)");
  again.commit();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), 2);
}

TEST_F(Transactions, RolledBackUnlessCommittedAndTheTurnPassesOn) {
  Db db = get_db();
  {
    Tx tx(db);
    db.execute("INSERT INTO probe (v) VALUES (1)");
  }
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), 0);
  EXPECT_FALSE(db.in_transaction());
  // A failing statement inside the transaction leaves the queue usable for the next writer.
  {
    Tx tx(db);
    EXPECT_THROW(db.execute("INSERT INTO no_such_table VALUES (1)"), DbError);
  }
  std::thread([] {
    Db db = get_db();
    Tx tx(db);
    db.execute("INSERT INTO probe (v) VALUES (3)");
    tx.commit();
  }).join();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), 1);
}

TEST_F(Transactions, WritersFromManyThreadsAreSerializedAndNoneIsLost) {
  constexpr int THREADS = 8;
  constexpr int EACH = 25;
  std::vector<std::thread> threads;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      Db db = get_db();
      for (int i = 0; i < EACH; ++i) {
        Tx tx(db);
        if (inside.fetch_add(1) != 0) overlap++;
        int64_t n = db.scalar("SELECT COUNT(*) FROM probe").as_int();
        db.execute("INSERT INTO probe (v) VALUES (?)", {n});
        inside.fetch_sub(1);
        tx.commit();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Db db = get_db();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), THREADS * EACH);
  // Each writer read the count under the write lock: the values are 0..N-1 without repeats.
  EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT v) FROM probe").as_int(), THREADS * EACH);
}

TEST_F(Transactions, ReadSnapshotSeesOneStateAndMustEndBeforeAWrite) {
  Db db = get_db();
  Db writer = get_db();
  ReadSnapshot snapshot(db);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), 0);
  std::async(std::launch::async, [] {
    Db db = get_db();
    Tx tx(db);
    db.execute("INSERT INTO probe (v) VALUES (1)");
    tx.commit();
  }).get();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), 0);  // still the snapshot's state
  EXPECT_THROW(Tx inside(db), std::logic_error);
  snapshot.end();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM probe").as_int(), 1);
  Tx tx(db);
  tx.commit();
}

}  // namespace
}  // namespace lojix::store
