// WAL checkpoints: on the background thread the WAL stays bounded under a stream of writers, the
// thread stops cleanly, and once stopped the connections checkpoint inline again as before.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"

namespace lojix::store {
namespace {

using namespace std::chrono_literals;

class Checkpoints : public ::testing::Test {
 protected:
  Checkpoints() {
    init_db();
    Db db = get_db();
    db.exec_script("CREATE TABLE IF NOT EXISTS probe (id INTEGER PRIMARY KEY, payload BLOB)");
    page_bytes_ = db.scalar("PRAGMA page_size").as_int() + 24;  // a WAL frame: page + header
  }
  ~Checkpoints() override { stop_background_checkpoints(); }

  // `threads` writers at once, each committing `commits` transactions of about four pages.
  void stream(int threads, int commits) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&] {
        Db db = get_db();
        for (int i = 0; i < commits; ++i) {
          Tx tx(db);
          db.execute("INSERT INTO probe (payload) VALUES (randomblob(15000))");
          tx.commit();
        }
      });
    for (auto& writer : writers) writer.join();
  }
  // The WAL file's length in frames: it never shrinks except by a TRUNCATE, so this is the most it held.
  int64_t wal_frames() const {
    std::error_code error;
    auto bytes = std::filesystem::file_size(database_path().string() + "-wal", error);
    return error ? 0 : static_cast<int64_t>(bytes) / page_bytes_;
  }
  void truncate_wal() {
    Db db = get_db();
    db.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(wal_frames(), 0);
  }

  testing::TempHome home;
  int64_t page_bytes_ = 4120;
};

TEST_F(Checkpoints, BackgroundThreadKeepsTheWalBoundedAndStopsCleanly) {
  Db early = get_db();  // opened before the start: hands its checkpoints over all the same
  truncate_wal();
  CheckpointCounts before = background_checkpoint_counts();
  start_background_checkpoints();
  start_background_checkpoints();  // idempotent
  EXPECT_TRUE(background_checkpoints_running());
  // About 24,000 pages written: 24 times the checkpoint size.
  stream(4, 1000);
  for (int i = 0; i < 40; ++i) {
    Tx tx(early);
    early.execute("INSERT INTO probe (payload) VALUES (randomblob(15000))");
    tx.commit();
  }
  EXPECT_EQ(early.scalar("SELECT COUNT(*) FROM probe").as_int(), 4040);
  // Each round ends with the WAL starting over; how far it grows within a round is the checkpoint
  // size plus what the writers add during one pass, which a loaded disk stretches (up to ~7,000
  // pages seen with the whole suite running beside it). Without the thread it would hold all 24,000.
  EXPECT_LE(wal_frames(), TRUNCATE_PAGES);
  auto started = std::chrono::steady_clock::now();
  stop_background_checkpoints();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(background_checkpoints_running());
  stop_background_checkpoints();  // idempotent
  CheckpointCounts after = background_checkpoint_counts();
  EXPECT_GE(after.passive - before.passive, 5u);
  EXPECT_GE(after.finished_in_turn - before.finished_in_turn, 1u);
  EXPECT_EQ(after.failed, before.failed);

  // Stopped: the committing connections checkpoint inline again, the WAL still bounded, and the
  // thread does nothing more.
  truncate_wal();
  stream(2, 600);
  EXPECT_LE(wal_frames(), 2 * CHECKPOINT_PAGES);
  EXPECT_EQ(background_checkpoint_counts().passive, after.passive);

  // And it starts again.
  start_background_checkpoints();
  EXPECT_TRUE(background_checkpoints_running());
  stream(1, 400);
  stop_background_checkpoints();
  EXPECT_GT(background_checkpoint_counts().passive, after.passive);
  EXPECT_EQ(early.scalar("SELECT COUNT(*) FROM probe").as_int(), 4040 + 1200 + 400);
  EXPECT_EQ(early.scalar("PRAGMA integrity_check").as_text(), "ok");
}

TEST_F(Checkpoints, WalGrownPastAReaderIsTruncatedOnceTheReaderLeaves) {
  Db open = get_db();  // so that no connection's close removes the WAL meanwhile
  truncate_wal();
  start_background_checkpoints();
  CheckpointCounts before = background_checkpoint_counts();
  {
    // A reader on an old snapshot keeps every checkpoint from finishing, so the WAL grows.
    Db reader = get_db();
    ReadSnapshot snapshot(reader);
    reader.scalar("SELECT COUNT(*) FROM probe");
    auto started = std::chrono::steady_clock::now();
    stream(2, TRUNCATE_PAGES / 8 + 100);
    // The tills were never held up waiting for a checkpoint that could not finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_GE(wal_frames(), TRUNCATE_PAGES);
  }
  stream(1, 2);
  for (int i = 0; i < 500 && background_checkpoint_counts().truncate == before.truncate; ++i)
    std::this_thread::sleep_for(10ms);
  stop_background_checkpoints();
  EXPECT_GT(background_checkpoint_counts().truncate, before.truncate);
  EXPECT_LT(wal_frames(), CHECKPOINT_PAGES);
  EXPECT_EQ(open.scalar("SELECT COUNT(*) FROM probe").as_int(), 2 * (TRUNCATE_PAGES / 8 + 100) + 2);
}

}  // namespace
}  // namespace lojix::store
