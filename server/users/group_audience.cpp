/*
 * Records what a change to one user group can affect, and announces the outcome afterwards. The
 * snapshot reads the bound channel and channel group ids, notes whether such a group is private,
 * and passes both lists to the ws layer. BroadcastReloaded works from that stored state, so the
 * snapshot must be taken while the old bindings still exist.
 */
#include "users/group_audience.h"

#include "channels/group_visibility.h"
#include "common/log.h"
#include "hooks/hooks.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

Result<int64_t> count_private(db::Querier& q, const std::vector<std::string>& ids) {
  int64_t n = 0;
  // Runs of 500 keep the placeholder list bounded: 1200 ids become queries of 500, 500 and 200
  // whose counts are added. An empty list runs no query and gives 0.
  for (size_t i = 0; i < ids.size(); i += 500) {
    size_t k = std::min<size_t>(500, ids.size() - i);
    std::vector<db::Value> args(ids.begin() + long(i), ids.begin() + long(i + k));
    auto st = q.query_v("SELECT COUNT(*) FROM channel_groups WHERE is_private = 1 AND id IN (" + db::placeholders(k) + ")",
                        args, [&](const db::Row& r) { n += r.i64(0); });
    if (!st) return std::unexpected(st.error());
  }
  return n;
}

Result<std::vector<std::string>> column_of(db::Querier& q, const char* sql, const std::string& id, const char* what,
                                           const std::string& group) {
  std::vector<std::string> out;
  auto st = q.query(sql, [&](const db::Row& r) { out.push_back(r.text(0)); }, id);
  if (!st) {
    log::error(what, {{"user_group_id", json::value(group)}, {"error", json::value(st.error().message)}});
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

Result<UserGroupAudience> snapshotUserGroupChannelAudience(db::Db& db, const std::string& gid) {
  UserGroupAudience a;
  // Only the pointer is kept, so the database must outlive the audience.
  a.db = &db;
  auto chans = column_of(db, "SELECT channel_id FROM channel_user_groups WHERE user_group_id = ?", gid,
                         "[channel] bound channel list failed", gid);
  if (!chans) return std::unexpected(chans.error());
  auto groups = column_of(db, "SELECT channel_group_id FROM channel_group_user_groups WHERE user_group_id = ?", gid,
                          "[channel] bound group list failed", gid);
  if (!groups) return std::unexpected(groups.error());
  a.groupIDs = std::move(*groups);
  if (!a.groupIDs.empty()) {
    auto n = count_private(db, a.groupIDs);
    if (!n) {
      log::error("[channel] bound group read failed",
                 {{"user_group_id", json::value(gid)}, {"error", json::value(n.error().message)}});
      return std::unexpected(n.error());
    }
    a.groupsBound = *n > 0;
  }
  // The group ids were moved into the audience above, so they are read from there.
  auto aud = ws::snapshotBoundAudience(db, *chans, a.groupIDs);
  if (!aud) return std::unexpected(aud.error());
  a.channels = std::move(*aud);
  return a;
}

bool UserGroupAudience::anyBoundGroupPrivateNow() const {
  if (groupIDs.empty() || !db) return false;
  auto n = count_private(*db, groupIDs);
  return !n || *n > 0;
}

void UserGroupAudience::BroadcastReloaded() const {
  hooks::RecheckVoiceAccess();
  // groupsBound covers a group that was private at the snapshot and no longer is; the fresh count,
  // run only when that flag is false, covers one made private since.
  if (db && (groupsBound || anyBoundGroupPrivateNow())) channels::broadcastCurrentGroupList(*db);
  channels.BroadcastReloaded();
}

}  // namespace qirova::users
