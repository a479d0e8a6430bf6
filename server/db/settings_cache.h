#pragma once
// One immutable snapshot of server_settings, shared by every reader of the process.
// A hit reads two atomics and a thread-local copy: no lock that a writer holds.
// A change through the connection (any statement) makes the next read rebuild it;
// a change committed by another connection or process is seen by reads that start
// `outside_check` after its commit (PRAGMA data_version on a side connection,
// asked at most once per `outside_check`).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.h"

namespace qirova::db {

struct SettingsCacheTimings {
  std::chrono::microseconds outside_check{1000};
};

class SettingsCache {
 public:
  struct Entry {
    std::string value, updated_at;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  struct Snapshot {
    uint64_t generation = 0;
    Map rows;
  };

  // Watches the connection's server_settings; opens the side connection when the
  // database is a file.
  explicit SettingsCache(Db& db, SettingsCacheTimings t = {});
  ~SettingsCache();
  SettingsCache(const SettingsCache&) = delete;
  SettingsCache& operator=(const SettingsCache&) = delete;

  // The current snapshot (rebuilt first when stale). Fails only when the rebuild's read fails.
  Result<std::shared_ptr<const Snapshot>> snapshot();
  // One key's value; nullopt when there is no row.
  Result<std::optional<std::string>> get(std::string_view key);
  Db& db() { return db_; }

 private:
  // This thread's copy, fresh; valid until the thread's next call.
  Result<const Snapshot*> local();
  void check_outside();
  Result<std::shared_ptr<const Snapshot>> rebuild(uint64_t generation);

  Db& db_;
  SettingsCacheTimings timings_;
  std::shared_ptr<const TableWatch> watch_;
  std::atomic<std::shared_ptr<const Snapshot>> current_;
  std::atomic<uint64_t> epoch_{1};  // rises with each published snapshot
  const uint64_t id_;               // tells caches apart in the thread-local copy
  std::unique_ptr<Db> side_db_;
  sqlite3* side_ = nullptr;         // side_db_'s, asked only for PRAGMA data_version
  std::mutex side_mu_;
  int64_t side_version_ = -1;
  std::atomic<int64_t> last_check_ns_{0};
};

// The process's cache over its one connection (start-up binds it; unset in tools and
// unit tests). get_server_setting answers from it for that connection.
void BindSettingsCache(SettingsCache* cache);
SettingsCache* BoundSettingsCache();

}  // namespace qirova::db
