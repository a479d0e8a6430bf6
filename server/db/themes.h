#pragma once
// Theme references: users and channels that used a theme which goes away fall
// back to following the server theme; and the start-up migration that keeps
// personal themes personal (never the server or a channel theme, used only by
// their author, always with an existing author).
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/lock_order.h"
#include "db/sqlite.h"

namespace qirova::db {

// The one process-wide lock that serialises theme background changes with the
// references to themes (a channel's theme_id is checked and stored under it).
// First in lock order (common/lock_order.h). Releases once: on release() or at
// destruction, whichever comes first.
class ThemeBackgroundLock {
 public:
  explicit ThemeBackgroundLock(common::RankedMutex& m) : lock_(m) {}
  void release() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<common::RankedMutex> lock_;
};
ThemeBackgroundLock lockThemeBackgrounds();

// A theme with this id and the type "builtin" or "server" exists.
Result<bool> isSharedTheme(Querier& q, std::string_view theme_id);

struct ThemeResetCounts {
  int64_t users = 0;
  int64_t channels = 0;
};

// Resets every user and channel whose theme is one of `theme_ids` to
// "follow_server" with an empty theme id. Normally run on the caller's
// transaction; on failure the counts are zero and the rollback is the caller's.
Result<ThemeResetCounts> reset_theme_references(Querier& q, std::span<const std::string> theme_ids);

// Clears the `theme_id` and sets `theme_mode` to "follow_server" in the existing
// settings rows of these channels (a channel without such a row gets none).
Status reset_channel_themes(Querier& q, std::span<const std::string> channel_ids);

struct ThemeMigrationCounts {
  int64_t promoted_server_theme = 0;
  int64_t promoted_channel_themes = 0;
  int64_t members_reset = 0;
  int64_t channels_reset = 0;
  int64_t fonts_moved = 0;
  int64_t orphans_deleted = 0;

  bool any() const {
    return promoted_server_theme || promoted_channel_themes || members_reset || channels_reset || fonts_moved ||
           orphans_deleted;
  }
};

// The ownership migration, all six steps atomically (a transaction, or a
// savepoint inside one). On failure nothing stays and the error is returned.
Result<ThemeMigrationCounts> migrate_theme_ownership(Querier& q);

// What database start-up runs: the migration on the shared connection, a log
// line when it changed anything, and "theme ownership migration: ..." on failure.
Status run_theme_ownership_migration(Db& db);

}  // namespace qirova::db
