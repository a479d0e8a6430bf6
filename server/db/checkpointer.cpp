#include "db/checkpointer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "common/log.h"
#include "db/sqlite.h"

namespace qirova::db {

namespace {

bool inMemory(const std::string& path) {
  return path.empty() || path == ":memory:" || path.starts_with("file::memory:") ||
         path.find("mode=memory") != std::string::npos;
}

// True when the database is in WAL mode: the file header's two format bytes (offsets 18 and 19)
// say 2. Read from the file, not asked with PRAGMA journal_mode, which would first make this
// connection parse the whole schema (a noticeable part of a start).
bool walMode(sqlite3* c) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(c, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods) return false;
  unsigned char head[20] = {};
  if (f->pMethods->xRead(f, head, sizeof head, 0) != SQLITE_OK) return false;  // empty or short: no database yet
  if (head[18] != 2 || head[19] != 2) return false;
  // A first read opens the log on this connection; the schema cookie needs no schema.
  return sqlite3_exec(c, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::string path, std::chrono::milliseconds every)
    : path_(std::move(path)), every_(every) {}

WalCheckpointer::~WalCheckpointer() { Stop(); }

bool WalCheckpointer::Start() {
  if (thread_.joinable() || inMemory(path_)) return false;
  // Opened as the writer's own connection was, by the same name.
  auto opened = Db::open(path_, Db::Access::Existing);
  if (!opened || !walMode((*opened)->raw())) {
    // Without it SQLite's own threshold still checkpoints, inside a commit.
    if (!opened) log::warn(fmt::format("WAL checkpointer cannot open the database: {}", opened.error().message));
    return false;
  }
  db_ = std::move(*opened);
  conn_ = db_->raw();
  // This connection never commits, so SQLite's own threshold never fires on it.
  sqlite3_wal_autocheckpoint(conn_, 0);
  stopping_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "db-checkpoint");
    run();
  });
  return true;
}

void WalCheckpointer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  conn_ = nullptr;
  db_.reset();
}

void WalCheckpointer::Dirty() {
  // One notify per checkpoint period at most: the flag stays up until the thread takes it.
  if (!conn_ || dirty_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lk(mu_);
  cv_.notify_one();
}

void WalCheckpointer::run() {
  auto last = std::chrono::steady_clock::now() - every_;
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stopping_ || dirty_.load(std::memory_order_acquire); });
    // Commits keep coming while it waits: one checkpoint takes them all.
    if (cv_.wait_until(lk, last + every_, [&] { return stopping_; })) return;
    dirty_.store(false, std::memory_order_release);
    lk.unlock();
    checkpoint();
    last = std::chrono::steady_clock::now();
    lk.lock();
  }
}

void WalCheckpointer::checkpoint() {
  int in_log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  runs_.fetch_add(1, std::memory_order_relaxed);
  if (rc == SQLITE_OK && in_log > 0 && copied == in_log && caught_up_) caught_up_();
  // Busy is normal (another checkpoint, a backup); the next commit brings another try.
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY)
    log::warn(fmt::format("WAL checkpoint failed: {}", sqlite3_errmsg(conn_)));
}

}  // namespace qirova::db
