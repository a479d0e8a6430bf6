#pragma once
// Keeps a write-ahead log short from a connection and a thread of its own.
//
// A checkpoint copies the log into the database file and syncs it to disk, which
// takes milliseconds to tens of milliseconds. Run on the writer's connection it
// holds that connection (and so every read and every commit behind it) for the
// whole sync; on a second connection it runs beside them, as WAL mode allows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "common/threads.h"

struct sqlite3;

namespace qirova::db {

class Db;

class WalCheckpointer {
 public:
  // path: the database file; an in-memory database has no log and is left alone.
  explicit WalCheckpointer(std::string path, std::chrono::milliseconds every = std::chrono::milliseconds(500));
  ~WalCheckpointer();  // stops
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Opens the second connection and starts the thread; false when there is
  // nothing to do (no file, or the database is not in WAL mode) or it cannot open.
  bool Start();
  void Stop();
  // A commit grew the log: a passive checkpoint follows, no sooner than `every`
  // after the previous one. Cheap enough to call after every commit.
  void Dirty();
  // Called on the checkpointer's thread after a checkpoint that copied the whole log
  // as it found it; set before Start. SQLite starts a log over only once all of it is
  // in the file, and under a steady stream of commits some always land during the
  // pass: the log would only grow until a commit reaches SQLite's own threshold and
  // checkpoints inside itself. What is left after this pass is a few commits, which
  // the writer copies on its own connection between two batches.
  void OnCaughtUp(std::function<void()> fn) { caught_up_ = std::move(fn); }
  // Checkpoints run so far (the ones that found the database busy count too).
  uint64_t Runs() const { return runs_.load(std::memory_order_relaxed); }

 private:
  void run();
  void checkpoint();

  const std::string path_;
  const std::chrono::milliseconds every_;
  std::unique_ptr<Db> db_;  // the second connection, while started
  sqlite3* conn_ = nullptr;  // db_'s
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::atomic<bool> dirty_{false};
  std::atomic<uint64_t> runs_{0};
  std::function<void()> caught_up_;
  std::thread thread_;
};

}  // namespace qirova::db
