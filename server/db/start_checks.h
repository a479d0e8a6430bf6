#pragma once
// Checks of the database file before the server opens it for good: a used data
// directory whose database is missing or empty is never taken for a new server,
// and a damaged file (PRAGMA quick_check) is refused. A check too long for the start
// finishes in the background, reported in the log and in the server status.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db {

struct StartCheckTimings {
  // The start waits this long for quick_check; a longer one goes on in the background.
  std::chrono::milliseconds at_start{5000};
};

// Refuses (with a text naming the file and how to start afresh on purpose) when the
// database file is missing or empty while the data directory shows earlier use.
// Nothing is created, opened or changed.
Status check_database_present(const std::string& db_path, const std::string& data_dir);

// OWNER_USERNAME against the file as it is, before the start writes anything: fails with the
// owner rule's refusal when no account has that username (no file, an empty one, no accounts
// table). Reads through a read-only connection of its own and creates nothing; a file that
// does not read this way passes, and the start's later steps report it.
Status check_owner_named(const std::string& db_path, std::string_view owner_username);

// The names that show a data directory was used by a server that had a database.
std::vector<std::string> signs_of_use(const std::string& data_dir);

struct QuickCheck {
  enum class State { Ok, Damaged, Unfinished, NotRun };
  State state = State::NotRun;
  std::string report;  // the check's first lines (Damaged), or why it could not run (NotRun)
};

// PRAGMA quick_check on a connection of its own (the file is never created or
// written). Stops as Unfinished once `deadline` passes or `stop` is set.
QuickCheck quick_check_file(const std::string& path, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>* stop = nullptr);

// The start's check and the opening on one connection, so that the schema is read once: PRAGMA
// quick_check as quick_check_file runs it, then, unless it found damage, the same connection
// for the opening. `db` is null when the check found damage or the file did not open.
// The kept connection still reads through the check's mapping of the file, so the opening's
// reads of the same pages need no page cache of fresh memory either; end_check_mapping sets
// it back to `fresh_mapping`, a fresh connection's mapping size, once they are done.
struct CheckedConnection {
  QuickCheck check;
  std::unique_ptr<Db> db;
  int64_t fresh_mapping = 0;
};
CheckedConnection quick_check_and_keep(const std::string& path, std::chrono::steady_clock::time_point deadline);
void end_check_mapping(Db& db, int64_t fresh_mapping);

// The database check as the server status shows it: "passed", "running",
// "damaged", "not_checked"; `detail` holds the check's first lines when damaged.
struct DatabaseCheckStatus {
  std::string state = "not_checked";
  std::string detail;
};
DatabaseCheckStatus database_check_status();
void set_database_check_status(DatabaseCheckStatus s);

// The check finishing after the start: an ERROR record when the file is damaged.
// Stop() (also the destructor) ends it early and waits for its thread.
class BackgroundQuickCheck {
 public:
  explicit BackgroundQuickCheck(std::string path);
  ~BackgroundQuickCheck();
  BackgroundQuickCheck(const BackgroundQuickCheck&) = delete;
  BackgroundQuickCheck& operator=(const BackgroundQuickCheck&) = delete;
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qirova::db
