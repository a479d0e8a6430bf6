#include "db/settings_cache.h"

#include <sqlite3.h>

#include "common/log.h"

namespace qirova::db {
namespace {

std::atomic<SettingsCache*> g_bound{nullptr};
std::atomic<uint64_t> g_next_id{1};

struct LocalCopy {
  uint64_t cache_id = 0;
  uint64_t epoch = 0;
  std::shared_ptr<const SettingsCache::Snapshot> snap;
};
thread_local LocalCopy t_local;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t dataVersion(sqlite3* side) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(side, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

}  // namespace

SettingsCache::SettingsCache(Db& db, SettingsCacheTimings t)
    : db_(db), timings_(t), watch_(db.watch_tables({"server_settings"})), id_(g_next_id.fetch_add(1)) {
  const std::string& path = db.path();
  if (path.empty() || path == ":memory:" || path.starts_with("file::memory:")) return;
  auto side = Db::open(path, Db::Access::Live);
  if (!side) {
    log::warn("[settings] cannot watch the database file for outside changes",
              {{"error", boost::json::value(side.error().message)}});
    return;
  }
  side_db_ = std::move(*side);
  side_ = side_db_->raw();
  sqlite3_busy_timeout(side_, 50);
  side_version_ = dataVersion(side_);
}

SettingsCache::~SettingsCache() {
  if (g_bound.load() == this) g_bound.store(nullptr);
}

// Another connection's commit changes the side connection's data_version; the watch
// then rises as if the change had been made here.
void SettingsCache::check_outside() {
  if (!side_) return;
  const int64_t now = nowNs();
  const int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.outside_check).count();
  if (now - last_check_ns_.load(std::memory_order_acquire) < interval) return;
  // Callers that find the interval over all wait for one check, and the check's time is
  // published only after its bump: nobody may act on a setting already replaced while
  // another thread is still asking.
  std::lock_guard lk(side_mu_);
  if (now - last_check_ns_.load(std::memory_order_acquire) < interval) return;
  const int64_t started = nowNs();
  const int64_t v = dataVersion(side_);
  if (v >= 0 && v != side_version_) {
    side_version_ = v;
    // The watch is the connection's own object; bump() is its door for unseen writes.
    const_cast<TableWatch&>(*watch_).bump();
  }
  last_check_ns_.store(started, std::memory_order_release);
}

Result<std::shared_ptr<const SettingsCache::Snapshot>> SettingsCache::rebuild(uint64_t generation) {
  auto snap = std::make_shared<Snapshot>();
  snap->generation = generation;
  auto st = db_.query("SELECT \"key\", value, updated_at FROM server_settings", [&](const Row& r) {
    snap->rows.insert_or_assign(r.text(0), Entry{r.text(1), r.text(2)});
  });
  if (!st) return std::unexpected(st.error());
  // Publish unless a newer snapshot got there first; readers compare generations anyway.
  auto cur = current_.load();
  while (!cur || cur->generation <= generation) {
    if (current_.compare_exchange_weak(cur, snap)) {
      epoch_.fetch_add(1, std::memory_order_acq_rel);
      break;
    }
  }
  return std::shared_ptr<const Snapshot>(std::move(snap));
}

Result<const SettingsCache::Snapshot*> SettingsCache::local() {
  check_outside();
  const uint64_t gen = watch_->generation();
  const uint64_t epoch = epoch_.load(std::memory_order_acquire);
  LocalCopy& l = t_local;
  if (l.cache_id == id_ && l.epoch == epoch && l.snap && l.snap->generation == gen) return l.snap.get();
  auto cur = current_.load();
  if (!cur || cur->generation != gen) {
    // Read under the generation seen before the rows: a change during the read
    // leaves the copy stale at once.
    auto fresh = rebuild(gen);
    if (!fresh) return std::unexpected(fresh.error());
    cur = std::move(*fresh);
  }
  l = LocalCopy{id_, epoch, std::move(cur)};
  return l.snap.get();
}

Result<std::shared_ptr<const SettingsCache::Snapshot>> SettingsCache::snapshot() {
  auto s = local();
  if (!s) return std::unexpected(s.error());
  return t_local.snap;
}

Result<std::optional<std::string>> SettingsCache::get(std::string_view key) {
  auto s = local();
  if (!s) return std::unexpected(s.error());
  auto it = (*s)->rows.find(key);
  if (it == (*s)->rows.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.value);
}

void BindSettingsCache(SettingsCache* cache) { g_bound.store(cache); }
SettingsCache* BoundSettingsCache() { return g_bound.load(std::memory_order_acquire); }

}  // namespace qirova::db
