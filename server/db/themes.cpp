/*
 * Repairs references to themes held in users and channel_settings, and turns personal themes and
 * fonts into server ones where the rules call for it. The migration runs its steps inside one
 * atomically() call, and their order matters: promotions come first so that the resets see the new
 * types, and themes without an author are deleted last. The migration and the reset by theme id
 * both clear channels through reset_channel_themes, handing it ids gathered beforehand. Errors
 * travel up as Status or Result, and the first one ends the work.
 */
#include "db/themes.h"

#include <fmt/format.h>

#include <vector>

#include "common/log.h"

namespace qirova::db {
namespace {

// SQLite limits the values bound to one statement, so long lists are cut: 602 ids become a run of
// 500 and one of 102.
constexpr size_t kMaxIdsPerQuery = 500;

// Runs `fn` once per run of at most 500 ids, with the run's placeholders and values.
template <class Fn>
Status for_each_run(std::span<const std::string> ids, Fn&& fn) {
  // An empty list never reaches `fn`, so no statement with an empty IN list is built.
  for (size_t start = 0; start < ids.size(); start += kMaxIdsPerQuery) {
    auto run = ids.subspan(start, std::min(kMaxIdsPerQuery, ids.size() - start));
    std::vector<Value> args(run.begin(), run.end());
    // The first failure ends the loop; what earlier runs wrote is undone only if the caller holds
    // a transaction.
    if (auto st = fn(placeholders(run.size()), args); !st) return st;
  }
  return {};
}

Result<std::vector<std::string>> read_ids(Querier& q, std::string_view sql) {
  std::vector<std::string> out;
  // Copies the ids out, so the read is over before the caller starts updating the table it came
  // from.
  auto st = q.query(sql, [&](const Row& r) { out.push_back(r.text(0)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

ThemeBackgroundLock lockThemeBackgrounds() {
  // Initialised once, on the first call, even when several threads arrive together; every guard
  // handed out locks this same mutex.
  static common::RankedMutex mu(common::LockRank::ThemeBackgrounds);
  return ThemeBackgroundLock(mu);
}

Result<bool> isSharedTheme(Querier& q, std::string_view theme_id) {
  auto n = q.scalar_int("SELECT COUNT(*) FROM themes WHERE id = ? AND type IN ('builtin', 'server')", theme_id);
  if (!n) return std::unexpected(n.error());
  // A missing id and a personal theme both count 0 and give false; a failed query stays an error
  // and is not taken for "not shared".
  return n->value_or(0) > 0;
}

Status reset_channel_themes(Querier& q, std::span<const std::string> channel_ids) {
  if (channel_ids.empty()) return {};
  // One full pass per settings key. Both are plain updates, so a channel with only one of the two
  // rows has just that row changed.
  auto st = for_each_run(channel_ids, [&](const std::string& ph, std::span<const Value> args) -> Status {
    auto r = q.exec_v("UPDATE channel_settings SET value = '' WHERE `key` = 'theme_id' AND channel_id IN (" + ph + ")",
                      args);
    if (!r) return fail(r.error());
    return {};
  });
  if (!st) return st;
  return for_each_run(channel_ids, [&](const std::string& ph, std::span<const Value> args) -> Status {
    auto r = q.exec_v(
        "UPDATE channel_settings SET value = 'follow_server' WHERE `key` = 'theme_mode' AND channel_id IN (" + ph +
            ")",
        args);
    if (!r) return fail(r.error());
    return {};
  });
}

Result<ThemeResetCounts> reset_theme_references(Querier& q, std::span<const std::string> theme_ids) {
  ThemeResetCounts counts;
  if (theme_ids.empty()) return counts;
  // Gathered before anything is cleared: the reset empties the very values this lookup matches on.
  std::vector<std::string> channels;
  auto st = for_each_run(theme_ids, [&](const std::string& ph, std::span<const Value> args) -> Status {
    auto r = q.exec_v("UPDATE users SET theme_mode = 'follow_server', theme_id = '' WHERE theme_id IN (" + ph + ")",
                      args);
    if (!r) return fail(r.error());
    // Summed over the runs, as each run reports only its own changed rows.
    counts.users += *r;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  st = for_each_run(theme_ids, [&](const std::string& ph, std::span<const Value> args) -> Status {
    return q.query_v("SELECT channel_id FROM channel_settings WHERE `key` = 'theme_id' AND value IN (" + ph + ")",
                     args, [&](const Row& r) { channels.push_back(r.text(0)); });
  });
  if (!st) return std::unexpected(st.error());
  if (st = reset_channel_themes(q, channels); !st) return std::unexpected(st.error());
  // Counts the gathered theme_id rows, not the rows changed, so a channel whose mode row changes
  // too still adds one.
  counts.channels = static_cast<int64_t>(channels.size());
  return counts;
}

Result<ThemeMigrationCounts> migrate_theme_ownership(Querier& q) {
  ThemeMigrationCounts c;
  auto st = atomically(q, [&](Tx& tx) -> Status {
    // 1. A personal theme serving as the server theme becomes a server theme.
    auto r = tx.exec(
        "UPDATE themes SET type = 'server' WHERE type = 'user' AND id = "
        "(SELECT value FROM server_settings WHERE `key` = 'global_theme_id')");
    if (!r) return fail(r.error());
    // Zero when the server theme is unset or already shared, because only rows still of type
    // 'user' match.
    c.promoted_server_theme = *r;

    // 2. So does one set on an existing channel in "custom" theme mode.
    r = tx.exec(
        "UPDATE themes SET type = 'server' WHERE type = 'user' AND id IN ("
        " SELECT cs.value FROM channel_settings cs JOIN channels ch ON ch.id = cs.channel_id"
        " WHERE cs.`key` = 'theme_id' AND EXISTS (SELECT 1 FROM channel_settings m"
        "  WHERE m.channel_id = cs.channel_id AND m.`key` = 'theme_mode' AND m.value = 'custom'))");
    if (!r) return fail(r.error());
    // The join on channels leaves out settings whose channel no longer exists; step 4 resets those
    // instead.
    c.promoted_channel_themes = *r;

    // 3. Members using a missing theme or someone else's personal theme follow the server.
    r = tx.exec(
        "UPDATE users SET theme_mode = 'follow_server', theme_id = '' "
        "WHERE IFNULL(theme_id, '') <> '' AND ("
        " NOT EXISTS (SELECT 1 FROM themes t WHERE t.id = users.theme_id) OR"
        " EXISTS (SELECT 1 FROM themes t WHERE t.id = users.theme_id AND t.type = 'user'"
        "  AND IFNULL(t.author_id, '') <> users.id))");
    if (!r) return fail(r.error());
    // Themes promoted above are no longer of type 'user', so members who use them keep their
    // choice. A NULL author counts as someone else.
    c.members_reset = *r;

    // 4. Channels naming a missing or personal theme, existing channels or not.
    auto channels = read_ids(tx,
                             "SELECT channel_id FROM channel_settings WHERE `key` = 'theme_id' "
                             "AND IFNULL(value, '') <> '' AND NOT EXISTS ("
                             " SELECT 1 FROM themes t WHERE t.id = channel_settings.value AND t.type <> 'user')");
    if (!channels) return fail(channels.error());
    // Step 2 has already promoted the themes of existing custom channels, so the personal ones
    // left here belong to channels in another mode or to channels that are gone.
    if (auto s = reset_channel_themes(tx, *channels); !s) return s;
    c.channels_reset = static_cast<int64_t>(channels->size());

    // 5. Fonts are never personal.
    r = tx.exec("UPDATE custom_fonts SET type = 'server' WHERE type = 'user'");
    if (!r) return fail(r.error());
    c.fonts_moved = *r;

    // 6. Personal themes whose author is gone. Steps 3 and 4 already moved every
    //    other user and channel off them, so nothing points at them any more.
    r = tx.exec(
        "DELETE FROM themes WHERE type = 'user' AND NOT EXISTS "
        "(SELECT 1 FROM users u WHERE u.id = themes.author_id)");
    if (!r) return fail(r.error());
    // An author_id that is NULL matches no user, so such a theme is deleted as well.
    c.orphans_deleted = *r;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return c;
}

Status run_theme_ownership_migration(Db& db) {
  auto c = migrate_theme_ownership(db);
  if (!c) return fail(c.error().wrap("theme ownership migration"));
  // Once the data is in order every count is zero and start-up logs nothing.
  if (c->any()) {
    log::info(fmt::format(
        "[themes] ownership migration: {} personal theme(s) promoted for being the server theme, {} for being a "
        "channel theme; {} member(s) and {} channel(s) reset to follow the server; {} font(s) moved to server; {} "
        "orphaned personal theme(s) deleted",
        c->promoted_server_theme, c->promoted_channel_themes, c->members_reset, c->channels_reset, c->fonts_moved,
        c->orphans_deleted));
  }
  return {};
}

}  // namespace qirova::db
