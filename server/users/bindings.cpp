/*
 * Lists, adds and removes the user groups bound to a channel or a channel group. A bind checks its
 * inputs, snapshots the audience, inserts in a transaction that repeats the checks, then
 * broadcasts from the snapshot and writes the audit row. An unbind does the same around a single
 * DELETE, without the transaction or the page rule. The snapshot has to come before the write,
 * because the broadcast works out each user's difference from it. Inside a transaction a refusal
 * travels in an optional slot beside the Status, since an Error has no room for the HTTP status
 * and details of a Refusal.
 */
#include "users/bindings.h"

#include <boost/json.hpp>

#include "channels/group_visibility.h"
#include "channels/page_exposure.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "perm/access.h"
#include "perm/authority.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

using admin::Refusal;

constexpr std::string_view kGroupPageMessage =
    "Missing permission: manage_content \xE2\x80\x94 a channel group that holds page channels can only be reshaped "
    "by content managers";
constexpr std::string_view kRefusedCode = "BINDING_REFUSED";

using admin::refuse;
// Both bind paths build their page refusal here, so details names the needed permission key in the
// same way whichever message is used.
Refusal pageRefusal(std::string_view message) {
  auto r = refuse(403, "FORBIDDEN", message);
  r.details = json::object{{"permission", perm::kManageContent}};
  return r;
}

void logFailure(const Actor& a, std::string_view message, std::string_view group_id, const Error& e) {
  log::error(message, {{"req_id", json::value(a.request_id)},
                       {"group_id", json::value(group_id)},
                       {"error", json::value(e.message)}});
}

// The user groups bound through `table`, by name then id.
Outcome<std::vector<db::UserGroup>> bound(db::Db& db, const char* table, const char* column, std::string_view id) {
  // The table and column names are spliced into the SQL text, so they must stay literals as in
  // both callers; only the id is passed as a parameter.
  auto rows = db::select<db::UserGroup>(
      db, std::string("WHERE id IN (SELECT user_group_id FROM ") + table + " WHERE " + column +
              " = ?) ORDER BY name ASC, id ASC",
      std::string(id));
  if (!rows) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to list groups"));
  return std::move(*rows);
}

// Parks the refusal in the caller's slot and returns an Error that makes the transaction fail. The
// slot must be filled first, as the Error's message is read back from it. Callers look at the slot
// after the transaction and not at kRefusedCode.
Error refused(std::optional<Refusal>& slot, Refusal r) {
  slot = std::move(r);
  return Error{std::string(kRefusedCode), slot->message};
}

// A row counted by `sql` exists; otherwise the refusal.
Status stillThere(db::Tx& tx, const char* sql, std::string_view id, std::optional<Refusal>& slot,
                  std::string_view missing) {
  // A failed read is passed on with the slot left empty, so the caller answers 500; only a count
  // of 0 or no value becomes the 404.
  auto n = tx.scalar_int(sql, id);
  if (!n) return std::unexpected(n.error());
  if (n->value_or(0) == 0) return std::unexpected(refused(slot, refuse(404, "NOT_FOUND", missing)));
  return {};
}

// The acting account, still there: one removed meanwhile binds nothing.
Status actorStillThere(db::Tx& tx, const Actor& a, std::optional<Refusal>& slot) {
  auto live = admin::RequireLiveActor(tx, a);
  // Only the actor-gone error is turned into a refusal. Another failure of the live check is
  // returned as it is and ends as a 500.
  if (!live && admin::IsActorGone(live.error())) return std::unexpected(refused(slot, admin::ActorGone()));
  return live;
}

// The after-change row of a channel group; on a failed read the before row marked
// private, so the full refresh follows.
db::ChannelGroup rereadGroup(db::Db& db, db::ChannelGroup before) {
  auto re = db::find<db::ChannelGroup>(db, before.id);
  // The outer test covers the read, the inner one the row, so a group deleted meanwhile takes the
  // same private fallback as a failed read.
  if (re && *re) return **re;
  before.is_private = 1;
  return before;
}

void bindingChange(db::Db& db, const ws::ChannelAudience& audience, const db::ChannelGroup& before,
                   const db::ChannelGroup& after) {
  // One private side is enough for the full path: with before 0 and after 1, because the group was
  // made private meanwhile, the lists are sent again. Only when neither row is private does a
  // voice recheck suffice.
  if (before.is_private != 1 && after.is_private != 1) {
    audience.RequestVoiceRecheck();
    return;
  }
  // The group list goes out before the channel differences, so sessions hear of the group before
  // changes to its channels.
  channels::broadcastCurrentGroupList(db);
  audience.BroadcastReloaded();
}

// The checks before a channel binding, outside its transaction.
Outcome<void> checkChannelBinding(db::Db& db, const Actor& a, std::string_view id, const std::string& gid) {
  // These checks give the common refusals without opening a transaction, but they hold only for
  // the moment they run; the caller's transaction has to repeat the ones that matter for the
  // insert.
  auto c = db::find<db::Channel>(db, id);
  if (!c) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel"));
  if (!*c) return std::unexpected(refuse(404, "NOT_FOUND", "Channel not found"));
  auto ug = db.scalar_int("SELECT COUNT(*) FROM user_groups WHERE id = ?", gid);
  if (!ug) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read user group"));
  if (ug->value_or(0) == 0) return std::unexpected(refuse(404, "NOT_FOUND", "User group not found"));
  if ((*c)->type == "page") {
    auto ok = perm::Has(a.user_id, perm::kManageContent);
    if (!ok) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Permission check failed"));
    if (!*ok) return std::unexpected(pageRefusal(channels::kPageExposureMessage));
  }
  auto dup = db.scalar_int("SELECT COUNT(*) FROM channel_user_groups WHERE channel_id = ? AND user_group_id = ?", id, gid);
  // A failed duplicate read is let through here, because the insert still reports an existing pair
  // as a unique violation, which the caller answers with the same 409.
  if (dup && dup->value_or(0) > 0) return std::unexpected(refuse(409, "CONFLICT", "Group already assigned"));
  return {};
}

// The channel-group binding's insert with every check it depends on.
Status insertGroupBinding(db::Tx& tx, const Actor& a, std::string_view id, const std::string& gid,
                          std::optional<Refusal>& refusal) {
  // The order of the checks decides the answer when several fail: channel group, user group,
  // actor, page rule, duplicate. All of them read through tx, so a row deleted since the first
  // checks gives a 404 and no binding is left pointing at nothing.
  if (auto st = stillThere(tx, "SELECT COUNT(*) FROM channel_groups WHERE id = ?", id, refusal, "Group not found"); !st)
    return st;
  if (auto st = stillThere(tx, "SELECT COUNT(*) FROM user_groups WHERE id = ?", gid, refusal, "User group not found"); !st)
    return st;
  if (auto st = actorStillThere(tx, a, refusal); !st) return st;
  // Asked inside the transaction so that a page channel put into the group after the request began
  // still brings in the page rule.
  auto pages = perm::GroupHoldsPageChannels(tx, id);
  if (!pages) return std::unexpected(pages.error());
  if (*pages)
    if (auto ok = channels::requirePageExposureKey(tx, a.user_id); !ok) return ok;
  auto dup = tx.scalar_int("SELECT COUNT(*) FROM channel_group_user_groups WHERE channel_group_id = ? AND user_group_id = ?",
                           id, gid);
  if (!dup) return std::unexpected(dup.error());
  if (dup->value_or(0) > 0) return std::unexpected(refused(refusal, refuse(409, "CONFLICT", "Group already assigned")));
  db::ChannelGroupUserGroup b;
  b.channel_group_id = std::string(id);
  b.user_group_id = gid;
  return db::insert(tx, b);
}

}  // namespace

Outcome<std::vector<db::UserGroup>> ListChannelUserGroups(db::Db& db, const Actor& a, std::string_view channel_id) {
  auto can = perm::CanSeeChannel(a.user_id, channel_id);
  // The not-found code has to be picked out before the general error test, or a missing channel
  // would be answered with 500.
  if (!can && can.error().code == perm::kNotFoundCode) return std::unexpected(refuse(404, "NOT_FOUND", "Channel not found"));
  if (!can) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to check access"));
  if (!*can) return std::unexpected(refuse(403, "FORBIDDEN", "You do not have access to this channel"));
  return bound(db, "channel_user_groups", "channel_id", channel_id);
}

Outcome<void> BindChannelUserGroup(db::Db& db, const Actor& a, std::string_view id,
                                   const std::optional<std::string>& gid) {
  if (!gid) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request body"));
  if (auto ok = checkChannelBinding(db, a, id, *gid); !ok) return ok;
  // Taken after the checks and before the insert; if it fails, the bind stops while nothing has
  // been written.
  auto audience = ws::snapshotPrivateChannelAudience(db, {std::string(id)});
  if (!audience) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel visibility"));
  // Declared outside the lambda so that the refusal outlives the rolled-back transaction.
  std::optional<Refusal> refusal;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The channel is read again in full, not just counted, because the page rule below must go by
    // the type it has at the time of the insert.
    auto cur = db::find<db::Channel>(tx, id);
    if (!cur) return std::unexpected(cur.error());
    if (!*cur) return std::unexpected(refused(refusal, refuse(404, "NOT_FOUND", "Channel not found")));
    if (auto ok = stillThere(tx, "SELECT COUNT(*) FROM user_groups WHERE id = ?", *gid, refusal, "User group not found"); !ok)
      return ok;
    if (auto ok = actorStillThere(tx, a, refusal); !ok) return ok;
    if ((*cur)->type == "page")
      if (auto ok = channels::requirePageExposureKey(tx, a.user_id); !ok) return ok;
    db::ChannelUserGroup b;
    b.channel_id = std::string(id);
    b.user_group_id = *gid;
    return db::insert(tx, b);
  });
  if (!st) {
    // The slot comes first because it holds the exact answer. Errors without a slot are then told
    // apart by kind, and whatever is left becomes a 500.
    if (refusal) return std::unexpected(*refusal);
    if (channels::isPageExposureRefusal(st.error())) return std::unexpected(pageRefusal(channels::kPageExposureMessage));
    // A binding inserted meanwhile by another request.
    if (db::is_unique_violation(st.error())) return std::unexpected(refuse(409, "CONFLICT", "Group already assigned"));
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to assign group"));
  }
  audience->BroadcastReloaded();
  admin::audit(db, a, "add_channel_user_group", "channel", id, "group: " + *gid);
  return {};
}

// Neither the channel nor the user group is looked up. The DELETE's row count answers for both, so
// an unknown channel, an unknown group and an unbound pair all give the same 404, with no
// broadcast and no audit row.
Outcome<void> UnbindChannelUserGroup(db::Db& db, const Actor& a, std::string_view id, std::string_view gid) {
  auto audience = ws::snapshotPrivateChannelAudience(db, {std::string(id)});
  if (!audience) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel visibility"));
  auto del = db.exec("DELETE FROM channel_user_groups WHERE channel_id = ? AND user_group_id = ?", id, gid);
  if (!del) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to remove group"));
  if (*del == 0) return std::unexpected(refuse(404, "NOT_FOUND", "Group not assigned to channel"));
  audience->BroadcastReloaded();
  admin::audit(db, a, "remove_channel_user_group", "channel", id, "group: " + std::string(gid));
  return {};
}

Outcome<std::vector<db::UserGroup>> ListChannelGroupUserGroups(db::Db& db, const Actor& a, std::string_view group_id) {
  auto sm = perm::CanSeeOrManageGroup(a.user_id, group_id);
  if (!sm && sm.error().code == perm::kNotFoundCode) return std::unexpected(refuse(404, "NOT_FOUND", "Group not found"));
  if (!sm) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to check access"));
  // Only can_see opens the list, whatever else the verdict says about the actor.
  if (!sm->can_see) return std::unexpected(refuse(403, "FORBIDDEN", "You do not have access to this group"));
  return bound(db, "channel_group_user_groups", "channel_group_id", group_id);
}

Outcome<void> BindChannelGroupUserGroup(db::Db& db, const Actor& a, std::string_view id,
                                        const std::optional<std::string>& gid) {
  if (!gid) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request body"));
  // Besides the existence check, this row serves as the before state for bindingChange, so it has
  // to be read ahead of the insert.
  auto g = db::find<db::ChannelGroup>(db, id);
  if (!g) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read group"));
  if (!*g) return std::unexpected(refuse(404, "NOT_FOUND", "Group not found"));
  auto ug = db.scalar_int("SELECT COUNT(*) FROM user_groups WHERE id = ?", *gid);
  if (!ug) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read user group"));
  if (ug->value_or(0) == 0) return std::unexpected(refuse(404, "NOT_FOUND", "User group not found"));
  auto audience = ws::snapshotBoundAudience(db, {}, {std::string(id)});
  if (!audience) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel visibility"));
  audience->anyVoice = true;

  std::optional<Refusal> refusal;
  auto st = db.transaction([&](db::Tx& tx) { return insertGroupBinding(tx, a, id, *gid, refusal); });
  if (!st) {
    if (refusal) return std::unexpected(*refusal);
    if (channels::isPageExposureRefusal(st.error())) return std::unexpected(pageRefusal(kGroupPageMessage));
    if (db::is_unique_violation(st.error())) return std::unexpected(refuse(409, "CONFLICT", "Group already assigned"));
    logFailure(a, "[channel_group] bind user group failed", id, st.error());
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to assign group"));
  }
  // Runs after the commit, so rereadGroup sees the stored row, including a privacy change made by
  // another request since g was read.
  bindingChange(db, *audience, **g, rereadGroup(db, **g));
  admin::audit(db, a, "add_channel_group_user_group", "channel_group", id, "group: " + *gid);
  return {};
}

Outcome<void> UnbindChannelGroupUserGroup(db::Db& db, const Actor& a, std::string_view id, std::string_view gid) {
  auto g = db::find<db::ChannelGroup>(db, id);
  if (!g) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read group"));
  // A missing channel group does not end the unbind, since leftover bindings may still be deleted.
  // In that case before holds just the id, and if the reread finds no row either, rereadGroup
  // marks the after row private and bindingChange sends the full refresh.
  db::ChannelGroup before;
  before.id = std::string(id);
  if (*g) before = **g;
  auto audience = ws::snapshotBoundAudience(db, {}, {std::string(id)});
  if (!audience) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel visibility"));
  audience->anyVoice = true;
  auto del = db.exec("DELETE FROM channel_group_user_groups WHERE channel_group_id = ? AND user_group_id = ?", id, gid);
  if (!del) {
    logFailure(a, "[channel_group] unbind user group failed", id, del.error());
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to remove group"));
  }
  // Leaving here keeps a repeated unbind from sending events or writing a second audit row.
  if (*del == 0) return std::unexpected(refuse(404, "NOT_FOUND", "Group not assigned"));
  bindingChange(db, *audience, before, rereadGroup(db, before));
  admin::audit(db, a, "remove_channel_group_user_group", "channel_group", id, "group: " + std::string(gid));
  return {};
}

}  // namespace qirova::users
