#include "db/start_checks.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "db/seed.h"
#include "db/sqlite.h"

namespace qirova::db {
namespace fs = std::filesystem;

namespace {

constexpr int kReportLines = 5;
constexpr int kProgressEvery = 1000;  // virtual-machine steps between deadline looks
constexpr const char* kCheckMapping = "PRAGMA mmap_size=268435456";

bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

int64_t size_of(const std::string& path, bool& exists) {
  struct stat st{};
  exists = ::stat(path.c_str(), &st) == 0;
  return exists ? int64_t(st.st_size) : 0;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

struct CheckRun {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop;
};

int progress(void* p) {
  auto* run = static_cast<CheckRun*>(p);
  if (run->stop && run->stop->load(std::memory_order_relaxed)) return 1;
  return std::chrono::steady_clock::now() >= run->deadline ? 1 : 0;
}

bool is_damage(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::mutex& status_mu() {
  static std::mutex m;
  return m;
}
DatabaseCheckStatus& status_slot() {
  static DatabaseCheckStatus s;
  return s;
}

}  // namespace

std::vector<std::string> signs_of_use(const std::string& data_dir) {
  // .env and qiro.log alone prove nothing: an operator may write .env before the first
  // start, and a start that stopped before its database opened leaves a log.
  std::vector<std::string> found;
  const fs::path root(data_dir);
  std::error_code ec;
  if (fs::is_regular_file(root / "secret.key", ec)) found.push_back("secret.key");
  if (fs::is_directory(root / "qiroIO", ec)) found.push_back("qiroIO/");
  for (const char* dir : {"uploads", "qiroPages", "backup"})
    if (has_entries(root / dir)) found.push_back(std::string(dir) + "/");
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with("qiro-") && (n.ends_with(".log") || n.ends_with(".log.gz"))) {
      found.push_back("rotated logs");
      break;
    }
  }
  return found;
}

Status check_database_present(const std::string& db_path, const std::string& data_dir) {
  bool exists = false;
  // Switching a database to WAL writes its first page, so a used file is never empty,
  // whatever a write-ahead log beside it holds.
  if (size_of(db_path, exists) > 0) return {};
  auto signs = signs_of_use(data_dir);
  if (signs.empty()) return {};
  return fail("database_missing",
              fmt::format("refusing to start: the database file {} is {}, but the data directory {} was used before "
                          "(found {}). If the database was lost, put it back or restore a backup. To start a new, "
                          "empty server on purpose, move the data directory {} aside (you may put its .env back "
                          "into a new, empty one) and start again.",
                          db_path, exists ? "empty (0 bytes)" : "missing", data_dir, join_names(signs), data_dir));
}

Status check_owner_named(const std::string& db_path, std::string_view owner_username) {
  bool exists = false;
  if (size_of(db_path, exists) == 0) return fail(owner_names_nobody(owner_username));
  // The file as it is, read only: a write-ahead log beside it is read, never checkpointed, and
  // none is made for a file without one.
  auto db = Db::open(db_path, Db::Access::Snapshot);
  if (!db) return {};
  (void)(*db)->exec_script("PRAGMA busy_timeout=5000");
  auto users = (*db)->scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'");
  if (!users || !*users) return {};
  if (**users == 0) return fail(owner_names_nobody(owner_username));
  auto named = (*db)->scalar_int("SELECT COUNT(*) FROM users WHERE username = ?", std::string(owner_username));
  if (named && *named && **named == 0) return fail(owner_names_nobody(owner_username));
  return {};
}

namespace {

// Read-write without create: a leftover write-ahead log is read, never made. Null (and `out`
// saying why) when the file does not open.
std::unique_ptr<Db> open_for_check(const std::string& path, QuickCheck& out) {
  auto db = Db::open(path, Db::Access::Existing);
  if (db) return std::move(*db);
  out.report = db.error().message;
  if (db.error().code == "SQLITE_CORRUPT" || db.error().code == "SQLITE_NOTADB") out.state = QuickCheck::State::Damaged;
  return nullptr;
}

int64_t mmap_size(sqlite3* c) {
  int64_t n = 0;
  sqlite3_exec(
      c, "PRAGMA mmap_size",
      [](void* p, int, char** v, char**) {
        if (v[0]) *static_cast<int64_t*>(p) = std::strtoll(v[0], nullptr, 10);
        return 0;
      },
      &n, nullptr);
  return n;
}

// PRAGMA quick_check on `c`, which is left without a progress handler and still reading
// through the check's mapping (see CheckedConnection).
QuickCheck run_check(sqlite3* c, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop) {
  QuickCheck out;
  sqlite3_extended_result_codes(c, 1);
  // One read-only pass over every page: read through a mapping, the pages need no cache of
  // the connection's own, whose fresh memory cost most of the check's time at a start.
  sqlite3_exec(c, kCheckMapping, nullptr, nullptr, nullptr);
  CheckRun run{deadline, stop};
  sqlite3_progress_handler(c, kProgressEvery, progress, &run);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c, "PRAGMA quick_check", -1, &st, nullptr);
  std::vector<std::string> lines;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) break;
    auto* t = sqlite3_column_text(st, 0);
    if (lines.size() < size_t(kReportLines)) lines.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  std::string err = sqlite3_errmsg(c);
  sqlite3_finalize(st);
  sqlite3_progress_handler(c, 0, nullptr, nullptr);
  if (rc == SQLITE_DONE && lines.size() == 1 && lines[0] == "ok") {
    out.state = QuickCheck::State::Ok;
  } else if (rc == SQLITE_DONE) {
    out.state = QuickCheck::State::Damaged;
    for (const auto& l : lines) out.report += (out.report.empty() ? "" : "\n") + l;
  } else if ((rc & 0xff) == SQLITE_INTERRUPT) {
    out.state = QuickCheck::State::Unfinished;
  } else {
    out.state = is_damage(rc) ? QuickCheck::State::Damaged : QuickCheck::State::NotRun;
    out.report = err;
  }
  return out;
}

}  // namespace

QuickCheck quick_check_file(const std::string& path, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>* stop) {
  QuickCheck out;
  auto db = open_for_check(path, out);
  if (!db) return out;
  sqlite3* c = db->raw();
  // Closing the last connection would copy a write-ahead log into the file: the check never writes.
  sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(c, 5000);
  return run_check(c, deadline, stop);
}

CheckedConnection quick_check_and_keep(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  CheckedConnection out;
  auto db = open_for_check(path, out.check);
  if (!db) return out;
  sqlite3* c = db->raw();
  sqlite3_busy_timeout(c, 5000);
  out.fresh_mapping = mmap_size(c);
  out.check = run_check(c, deadline, nullptr);
  if (out.check.state == QuickCheck::State::Damaged) {
    // Nothing is written to a damaged file, not even a checkpoint on the way out.
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return out;
  }
  sqlite3_busy_timeout(c, 0);  // as a fresh connection; the opening sets its own
  out.db = std::move(db);
  return out;
}

void end_check_mapping(Db& db, int64_t fresh_mapping) {
  (void)db.exec_script(fmt::format("PRAGMA mmap_size={}", fresh_mapping));
}

DatabaseCheckStatus database_check_status() {
  std::lock_guard lk(status_mu());
  return status_slot();
}

void set_database_check_status(DatabaseCheckStatus s) {
  std::lock_guard lk(status_mu());
  status_slot() = std::move(s);
}

BackgroundQuickCheck::BackgroundQuickCheck(std::string path) {
  set_database_check_status({"running", ""});
  thread_ = std::thread([this, path = std::move(path)] {
    auto r = quick_check_file(path, std::chrono::steady_clock::time_point::max(), &stop_);
    using S = QuickCheck::State;
    // The record first: whoever sees the status change finds the record already written.
    if (r.state == S::Damaged) {
      log::error("[db] PRAGMA quick_check found damage in the database; stop the server and restore a backup",
                 {{"path", boost::json::string(path)}, {"report", boost::json::string(r.report)}});
      set_database_check_status({"damaged", r.report});
    } else if (r.state == S::Ok) {
      log::info("[db] PRAGMA quick_check finished: ok", {{"path", boost::json::string(path)}});
      set_database_check_status({"passed", ""});
    } else {
      if (r.state == S::NotRun)
        log::warn("[db] PRAGMA quick_check could not run", {{"error", boost::json::string(r.report)}});
      set_database_check_status({"not_checked", r.report});
    }
  });
}

BackgroundQuickCheck::~BackgroundQuickCheck() { Stop(); }

void BackgroundQuickCheck::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qirova::db
