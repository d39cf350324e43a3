#pragma once
// A process-wide, first-come first-served queue in front of SQLite's write lock.
//
// SQLite's busy handler lets waiting writers poll with growing sleeps, so under a burst some
// checkouts wait far longer than others (seconds while the rest take milliseconds). Writers that
// take this lock before BEGIN IMMEDIATE are served strictly in arrival order and hand over the
// database as soon as the previous one commits; SQLite's busy wait then only covers writers
// outside this queue.
//
//   pos::WriteTransaction tx(db);   // queue, then BEGIN IMMEDIATE
//   ... reads and writes ...
//   tx.commit();                    // COMMIT, then the next writer in the queue goes
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "store/db.h"

namespace lojix::web::pos {

// A ticket lock: lock() takes the next ticket and waits until it is served.
class FairLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// The one queue of the process for database writers.
inline FairLock& database_write_queue() {
  static FairLock queue;
  return queue;
}

// The queue's turn plus a BEGIN IMMEDIATE transaction; rolled back (and the turn passed on)
// at scope exit unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(store::Db& db) : turn_(database_write_queue()), tx_(db) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit() {
    tx_.commit();
    turn_.unlock();
  }

 private:
  // Declared first: taken before BEGIN, given up after COMMIT or ROLLBACK.
  std::unique_lock<FairLock> turn_;
  store::Tx tx_;
};

// One read transaction around the reads an operation makes before it writes, so that they see
// one snapshot and take the database's read lock once instead of once per statement. It must
// end (end()) before the write transaction begins: it never turns into a writer itself.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(store::Db& db) : db_(db) {
    if (!db_.in_transaction()) {
      db_.execute("BEGIN");
      open_ = true;
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    if (open_) {
      try {
        db_.rollback();
      } catch (...) {
      }
    }
  }
  void end() {
    if (open_) {
      open_ = false;
      db_.execute("COMMIT");
    }
  }

 private:
  store::Db& db_;
  bool open_ = false;
};

}  // namespace lojix::web::pos
