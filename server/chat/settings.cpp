/*
 * Looks up a channel's settings, with a process-wide memo in front of the database.
 * ChannelSettingCached serves a hit from the memo and otherwise calls ChannelSettingChecked, which
 * runs the query and falls back to the built-in default. The table watch's generation number
 * decides how long memo entries live.
 */
#include <map>
#include <mutex>

#include "chat/service.h"
#include "db/channel_settings.h"
#include "perm/perm.h"

namespace qirova::chat {
namespace {

// Values read since the settings table last changed, for the bound database.
struct SettingsMemo {
  std::mutex mu;
  db::Db* db = nullptr;
  uint64_t bind_epoch = 0;
  std::shared_ptr<const db::TableWatch> watch;
  uint64_t generation = 0;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> values;
};
SettingsMemo& memo() {
  static SettingsMemo m;
  return m;
}

}  // namespace

Result<std::string> ChannelSettingChecked(db::Querier& q, std::string_view channel_id, std::string_view key) {
  auto v = q.scalar_text("SELECT value FROM channel_settings WHERE channel_id = ? AND key = ?", channel_id, key);
  if (!v) return std::unexpected(v.error());
  if (*v) return std::move(**v);
  std::string_view def;
  // A key with no built-in default yields an empty string, not an error.
  if (!db::channelSettingDefault(key, def)) return std::string();
  return std::string(def);
}

Result<std::string> ChannelSettingCached(db::Db& d, std::string_view channel_id, std::string_view key) {
  if (&d != perm::Database()) return ChannelSettingChecked(d, channel_id, key);
  SettingsMemo& m = memo();
  const uint64_t epoch = perm::BindEpoch();
  std::pair<std::string, std::string> k{std::string(channel_id), std::string(key)};
  uint64_t gen = 0;
  {
    std::lock_guard lk(m.mu);
    // A new binding makes old values meaningless, so the watch is replaced and the memo emptied
    // together.
    if (m.db != &d || m.bind_epoch != epoch || !m.watch) {
      m.db = &d;
      m.bind_epoch = epoch;
      m.watch = d.watch_tables({"channel_settings"});
      m.values.clear();
    }
    gen = m.watch->generation();
    if (gen != m.generation) {
      m.values.clear();
      m.generation = gen;
    }
    if (auto it = m.values.find(k); it != m.values.end()) return it->second;
  }
  // The query runs without the lock, so two threads may read the same key at once;
  // insert_or_assign makes that harmless.
  auto v = ChannelSettingChecked(d, channel_id, key);
  if (!v) return v;
  std::lock_guard lk(m.mu);
  // Kept only when nothing changed while it was read (gen was taken before the read).
  if (m.db == &d && m.generation == gen && m.watch->generation() == gen) m.values.insert_or_assign(std::move(k), *v);
  return v;
}

}  // namespace qirova::chat
