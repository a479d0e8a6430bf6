/*
 * Carries out the user-group operations on the database and answers every failure with a Refusal
 * that holds a status and a code. Delete and member changes share one path: administer loads the
 * group and obtains the verdict, snapshots record who sees what, the row lock is taken, the write
 * runs, and then the permission flush, the pushes, the event and the audit row follow. The
 * snapshots and the verdict must be taken before the write, because the later diffs and audit
 * texts describe the state it replaces. The row lock is held through the event, so the events of
 * one group leave in the order of its writes.
 */
#include "users/user_groups.h"

#include <boost/json.hpp>
#include <set>

#include "channels/page_exposure.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/changed.h"
#include "common/text_guard.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/authority.h"
#include "perm/perm.h"
#include "users/grants.h"
#include "users/group_audience.h"
#include "users/permission_push.h"
#include "ws/channel_sight.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

// Compared with str::utf8_length, so it limits characters, while kMaxColor is compared with size()
// and limits bytes.
constexpr size_t kMaxName = 100;
constexpr size_t kMaxColor = 32;
constexpr std::string_view kManageRefusal = "Cannot manage a group that holds permissions you lack";
constexpr std::string_view kAddPageMessage =
    "Missing permission: manage_content \xE2\x80\x94 adding a member to a user group assigned to a channel group "
    "that holds page channels is for content managers";
// Marks the Error that insertMember returns only to make its transaction fail; the answer for the
// client travels separately in the refusal parameter.
constexpr std::string_view kRefusedCode = "USER_GROUP_REFUSED";

using admin::refuse;

// Puts the database's own error text in the log, since callers answer the client with a general
// message only.
void logFailure(const Actor& a, std::string_view message, std::string_view group_id, const Error& e) {
  log::error(message, {{"req_id", json::value(a.request_id)},
                       {"group_id", json::value(group_id)},
                       {"error", json::value(e.message)}});
}

// The request's fields within their bounds.
bool validFields(const std::optional<GroupFields>& f) {
  // nullopt stands for an unreadable request and fails. An absent field passes, so CreateUserGroup
  // has to test for a missing or empty name itself.
  if (!f) return false;
  if (f->name && str::utf8_length(*f->name) > kMaxName) return false;
  if (f->name && str::has_control(*f->name)) return false;  // a name is one line
  return !(f->color && f->color->size() > kMaxColor);
}

// The group; 404 for any failure.
Outcome<db::UserGroup> loadGroup(db::Db& db, std::string_view id) {
  auto g = db::find<db::UserGroup>(db, std::string(id));
  // !g is a failed query and !*g a query that found no row; callers cannot tell the two apart.
  if (!g || !*g) return std::unexpected(refuse(404, "NOT_FOUND", "Group not found"));
  return std::move(**g);
}

// A custom group the actor may administer, with the verdict.
struct Administered {
  db::UserGroup group;
  // Kept with the group because the authority it describes is needed after the write, for the
  // pushes and the audit text.
  perm::GroupVerdict verdict;
};
// The checks run in a fixed order: unknown group 404, system group 400, failed permission check
// 500, then the refusal built from the verdict. Callers differ only in the text for system groups,
// which they pass in.
Outcome<Administered> administer(db::Db& db, const Actor& a, std::string_view id, std::string_view system_refusal) {
  auto g = loadGroup(db, id);
  if (!g) return std::unexpected(g.error());
  // Tested before the verdict, so no authority, however high, lets an actor past this point with a
  // system group.
  if (g->type == "system") return std::unexpected(refuse(400, "BAD_REQUEST", system_refusal));
  auto v = perm::CanAdministerGroupVerdict(a.user_id, g->id);
  // A check that could not run is an error of its own and counts neither as permission nor as
  // denial.
  if (!v) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Permission check failed"));
  if (!v->can_administer) return std::unexpected(GroupAdministrationRefusal(kManageRefusal, *v));
  return Administered{std::move(*g), std::move(*v)};
}

// Decides whether the caller takes a ChannelSight snapshot. For a group without this key the sight
// stays default-constructed and is still handed to PushChannelSightDiff.
bool holdsAdministrator(const perm::GroupAuthority& a) {
  return std::find(a.keys.begin(), a.keys.end(), perm::kAdministrator) != a.keys.end();
}

// After a change of members: flush, the permission pushes, the administrator diff
// (when the group holds it), then the bound-channel diff.
void afterMembership(db::Db& db, const std::vector<std::string>& users, const ws::ChannelSight& sight,
                     const UserGroupAudience& audience) {
  // Must come first, so that the pushes below are worked out from the new membership and not from
  // permissions held from before the change.
  perm::Flush();
  pushPermissionsForUsers(users);
  ws::PushChannelSightDiff(db, sight);
  audience.BroadcastReloaded();
}

// For user u1 the text is "user: u1; held " followed by the summary of the group's authority as it
// stood before the change.
std::string memberDetails(std::string_view user, const perm::GroupVerdict& v) {
  return "user: " + std::string(user) + "; held " + v.authority.Summary();
}

// Every row that names the group goes with it, so nothing keeps lending it authority.
// The grants it held are read here, so each deleted one is announced.
Status deleteGroupRows(db::Tx& tx, const std::string& id, std::vector<std::string>& grants) {
  // Has to precede the steps below: the fourth one deletes these permission_grants rows, and their
  // ids could not be read afterwards.
  grants = grantIDsForSubject(tx, "user_group", id);
  // Each statement takes exactly one parameter, the group id, because the loop binds nothing else.
  // A new table that refers to user groups needs a line of the same shape here. The user_groups
  // row itself is left out, since the number of rows its deletion changes decides the result.
  static constexpr const char* kSteps[] = {
      "DELETE FROM user_group_members WHERE group_id = ?",
      "DELETE FROM channel_user_groups WHERE user_group_id = ?",
      "DELETE FROM channel_group_user_groups WHERE user_group_id = ?",
      "DELETE FROM permission_grants WHERE subject_type = 'user_group' AND subject_id = ?",
      "DELETE FROM note_editor_groups WHERE user_group_id = ?",
      "DELETE FROM wh_ip_publisher_groups WHERE user_group_id = ?",
      "DELETE FROM sticker_pack_user_groups WHERE user_group_id = ?",
      "DELETE FROM sound_pack_user_groups WHERE user_group_id = ?",
      "DELETE FROM badge_user_groups WHERE user_group_id = ?",
      "DELETE FROM terminal_user_groups WHERE user_group_id = ?",
  };
  // The first failing statement ends the work, and its error becomes the result of the
  // transaction.
  for (const char* sql : kSteps)
    if (auto r = tx.exec(sql, id); !r) return std::unexpected(r.error());
  // A delete that came first already removed it: this one changed nothing and answers 404.
  return db::require_changed(tx.exec("DELETE FROM user_groups WHERE id = ?", id), "user group");
}

// The insert with every check it depends on repeated inside its transaction.
Status insertMember(db::Tx& tx, const db::UserGroup& g, db::UserGroupMember& m, const Actor& a,
                    std::optional<Refusal>& refusal) {
  // Stores the refusal for the caller and returns an Error as well, so the transaction fails and
  // nothing is inserted.
  auto refused = [&](Refusal r) {
    refusal = std::move(r);
    // The message is read from refusal because r has already been moved from.
    return std::unexpected(Error{std::string(kRefusedCode), refusal->message});
  };
  // The caller loaded the group before it took the row lock, so a deletion may have finished in
  // between. Without this count a member row could be written for a group that is gone.
  auto group = tx.scalar_int("SELECT COUNT(*) FROM user_groups WHERE id = ?", g.id);
  if (!group) return std::unexpected(group.error());
  if (group->value_or(0) == 0) return refused(refuse(404, "NOT_FOUND", "Group not found"));
  // Only a vanished actor becomes a refusal with its own answer; any other error passes through
  // and ends as a 500 in addFailure.
  if (auto live = admin::RequireLiveActor(tx, a); !live) {
    if (admin::IsActorGone(live.error())) return refused(admin::ActorGone());
    return live;
  }
  // Joining a group that confers page visibility shows pages to the new member, so the actor then
  // needs the page exposure key too. The error is returned as it is, because addFailure recognises
  // it by its kind.
  auto pages = perm::UserGroupConfersPageVisibility(tx, g.id);
  if (!pages) return std::unexpected(pages.error());
  if (*pages)
    if (auto st = channels::requirePageExposureKey(tx, a.user_id); !st) return st;
  // An unknown user id is answered with 404 here and never reaches the insert.
  auto user = tx.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", m.user_id);
  if (!user) return std::unexpected(user.error());
  if (user->value_or(0) == 0) return refused(refuse(404, "NOT_FOUND", "User not found"));
  // Repeats the early test of AddUserGroupMember, this time in the same transaction as the insert,
  // so a member added since then is still answered with 409.
  auto dup = tx.scalar_int("SELECT COUNT(*) FROM user_group_members WHERE group_id = ? AND user_id = ?", g.id, m.user_id);
  if (!dup) return std::unexpected(dup.error());
  if (dup->value_or(0) > 0) return refused(refuse(409, "CONFLICT", "User already in group"));
  return db::insert(tx, m);
}

// Maps a failed add to its answer. The stored refusal is tested first, because the Error that
// comes with it is only a marker; then come the page rule and the duplicate. What remains is
// unexpected, so only that is logged and answered with 500.
Refusal addFailure(const Actor& a, const db::UserGroup& g, const Error& e, std::optional<Refusal>& refusal) {
  if (refusal) return *refusal;
  if (channels::isPageExposureRefusal(e)) {
    auto r = refuse(403, "FORBIDDEN", kAddPageMessage);
    // Names the missing permission as data, so a client need not read it out of the message.
    r.details = json::object{{"permission", perm::kManageContent}};
    return r;
  }
  // The unique constraint gives the same answer as the duplicate count, whichever of the two
  // notices first.
  if (db::is_unique_violation(e)) return refuse(409, "CONFLICT", "User already in group");
  logFailure(a, "[user_group] add member failed", g.id, e);
  return refuse(500, "INTERNAL_ERROR", "Failed to add member");
}

}  // namespace

// Types sort as text, so "custom" groups come before "system" ones, each type ordered by name.
Outcome<std::vector<db::UserGroup>> ListUserGroups(db::Db& db) {
  auto groups = db::select<db::UserGroup>(db, "ORDER BY type ASC, name ASC");
  if (!groups) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to list groups"));
  return std::move(*groups);
}

Outcome<db::UserGroup> CreateUserGroup(db::Db& db, const Actor& a, const std::optional<GroupFields>& f) {
  // A new group must have a non-empty name; the colour may be absent and is then stored as an
  // empty string.
  if (!validFields(f) || !f->name || f->name->empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request body"));
  db::UserGroup g;
  // Generated here, so the event and the audit row can use the id without reading the new row
  // back.
  g.id = crypto::uuid_v4();
  g.name = *f->name;
  g.color = f->color.value_or("");
  g.type = "custom";
  g.created_by = a.user_id;
  // The creator is re-checked with the insert: an account removed meanwhile creates nothing.
  bool actor_gone = false;
  // The lambda can hand back only a Status, so actor_gone carries the reason out to the code after
  // the transaction.
  auto ins = db.transaction([&](db::Tx& tx) -> Status {
    if (auto live = admin::RequireLiveActor(tx, a); !live) {
      actor_gone = admin::IsActorGone(live.error());
      return live;
    }
    return db::insert(tx, g);
  });
  // Tested before ins: a vanished actor also makes the transaction fail and would otherwise be
  // answered with a plain 500.
  if (actor_gone) return std::unexpected(admin::ActorGone());
  if (!ins) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to create group"));
  hooks::Broadcast("USER_GROUP_CREATE", json::object{{"group", db::to_json(g)}});
  admin::audit(db, a, "create_user_group", "user_group", g.id, "name: " + g.name);
  return g;
}

Outcome<db::UserGroup> UpdateUserGroup(db::Db& db, const Actor& a, std::string_view id,
                                       const std::optional<GroupFields>& f) {
  auto loaded = loadGroup(db, id);
  // The group is looked up before the fields are checked, so an unknown id gives 404 even when the
  // request is unreadable.
  if (!loaded) return loaded;
  db::UserGroup g = std::move(*loaded);
  if (!validFields(f)) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request body"));
  // Held through the event, so the update is never announced after the group's deletion.
  std::lock_guard row(common::RowLock(common::RowKind::UserGroup, g.id));
  // A request with neither field writes nothing, yet still goes on to the event and the audit row
  // with the group as stored.
  if (f->name || f->color) {
    // Each combination has its own statement, so an absent field is never written. The last branch
    // may dereference color because the enclosing condition guarantees one of the two.
    Result<int64_t> r = f->name && f->color
                            ? db.exec("UPDATE user_groups SET name = ?, color = ? WHERE id = ?", *f->name, *f->color, g.id)
                        : f->name ? db.exec("UPDATE user_groups SET name = ? WHERE id = ?", *f->name, g.id)
                                  : db.exec("UPDATE user_groups SET color = ? WHERE id = ?", *f->color, g.id);
    if (!r) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update group"));
    if (*r == 0) return std::unexpected(refuse(404, "NOT_FOUND", "Group not found"));  // deleted meanwhile
  }
  // Read again so that the event and the answer carry the whole stored row, including a field that
  // another request changed in the meantime.
  if (auto re = db::find<db::UserGroup>(db, g.id); re) {
    if (!*re) return std::unexpected(refuse(404, "NOT_FOUND", "Group not found"));
    g = **re;
  }
  hooks::Broadcast("USER_GROUP_UPDATE", json::object{{"group", db::to_json(g)}});
  admin::audit(db, a, "update_user_group", "user_group", g.id, "updated");
  return g;
}

Outcome<void> DeleteUserGroup(db::Db& db, const Actor& a, std::string_view id) {
  auto ad = administer(db, a, id, "Cannot delete system groups");
  if (!ad) return std::unexpected(ad.error());
  const db::UserGroup& g = ad->group;
  const perm::GroupVerdict& verdict = ad->verdict;
  // Read while the member rows still exist; after the transaction nobody could tell whose
  // permissions changed.
  auto members = perm::GetGroupMemberIDs(g.id);
  if (!members) {
    log::warn("delete user group: member collection failed, permission push skipped",
              {{"group_id", json::value(g.id)}, {"error", json::value(members.error().message)}});
    // An unreadable member list does not stop the deletion. The empty list merely leaves the
    // pushes below without recipients.
    members = std::vector<std::string>{};
  }
  // Unlike the member list this one is required: without it the channel diff could not be sent,
  // and nothing has been written yet, so refusing leaves no trace.
  auto audience = snapshotUserGroupChannelAudience(db, g.id);
  if (!audience) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel visibility"));
  ws::ChannelSight sight;
  if (holdsAdministrator(verdict.authority)) sight = ws::SnapshotChannelSight(db, *members);

  std::vector<std::string> grants;
  // Held until USER_GROUP_DELETE is queued: the group's earlier events all go first.
  std::lock_guard row(common::RowLock(common::RowKind::UserGroup, g.id));
  // Taken after the row lock and kept until the deleted grants have been announced. It is released
  // by hand below, because the group's own event needs only the row lock.
  auto grant_lock = LockGrantSubjects();
  auto st = db.transaction([&](db::Tx& tx) { return deleteGroupRows(tx, g.id, grants); });
  // Another deletion came first. This is an expected outcome, so it is answered with 404 and not
  // logged.
  if (!st && db::is_row_gone(st.error())) return std::unexpected(refuse(404, "NOT_FOUND", "Group not found"));
  if (!st) {
    logFailure(a, "[user_group] delete failed", g.id, st.error());
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to delete group"));
  }
  // From here on the group is gone from the database, so everything below works from the copies
  // and snapshots taken earlier.
  perm::Flush();
  pushPermissionsForUsers(*members);
  ws::PushChannelSightDiff(db, sight);
  audience->BroadcastReloaded();
  // Uses the verdict from before the deletion, the only place that still tells whether the group
  // held terminal access.
  if (verdict.authority.has_terminal) hooks::RecheckSideAccess();
  broadcastGrantsDeleted(grants);
  grant_lock.unlock();
  hooks::Broadcast("USER_GROUP_DELETE", json::object{{"group_id", g.id}});
  admin::audit(db, a, "delete_user_group", "user_group", g.id, "name: " + g.name + "; held " + verdict.authority.Summary());
  return {};
}

Outcome<std::vector<GroupMember>> ListUserGroupMembers(db::Db& db, std::string_view id) {
  auto g = loadGroup(db, id);
  if (!g) return std::unexpected(g.error());
  std::vector<GroupMember> out;
  // Reads columns by position, so both queries below must select the id, the username and the
  // nickname in that order.
  auto entry = [&](const db::Row& r) { out.push_back({r.text(0), r.text(1), r.text(2)}); };
  Status st;
  if (g->type == "system") {
    // A system group's members come from the permission module and not from user_group_members.
    auto ids = perm::GetGroupMemberIDs(g->id);
    if (!ids) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to list members"));
    std::set<std::string> want(ids->begin(), ids->end());
    // Walks all users and keeps the wanted ones, which gives the order by age that a bare set of
    // ids does not have.
    st = db.query("SELECT id, username, nickname FROM users ORDER BY created_at ASC, id ASC", [&](const db::Row& r) {
      if (want.contains(r.text(0))) entry(r);
    });
  } else {
    // The LEFT JOIN keeps a member whose users row is missing; COALESCE turns the absent names
    // into empty strings.
    st = db.query(
        "SELECT m.user_id, COALESCE(u.username, ''), COALESCE(u.nickname, '') FROM user_group_members m "
        "LEFT JOIN users u ON u.id = m.user_id WHERE m.group_id = ? ORDER BY m.created_at ASC, m.user_id ASC",
        entry, g->id);
  }
  if (!st) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to list members"));
  return out;
}

Outcome<db::UserGroupMember> AddUserGroupMember(db::Db& db, const Actor& a, std::string_view id,
                                                const std::string& user_id) {
  auto ad = administer(db, a, id, "Cannot modify system group members");
  if (!ad) return std::unexpected(ad.error());
  const db::UserGroup& g = ad->group;
  if (user_id.empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request body"));
  // Answers the common duplicate before any snapshot is taken. A failed query is let through,
  // since insertMember counts again.
  auto dup = db.scalar_int("SELECT COUNT(*) FROM user_group_members WHERE group_id = ? AND user_id = ?", g.id, user_id);
  if (dup && dup->value_or(0) > 0) return std::unexpected(refuse(409, "CONFLICT", "User already in group"));

  // Both snapshots must see the state without the new member, or the diffs sent afterwards would
  // find no change.
  auto audience = snapshotUserGroupChannelAudience(db, g.id);
  if (!audience) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel visibility"));
  ws::ChannelSight sight;
  if (holdsAdministrator(ad->verdict.authority)) sight = ws::SnapshotChannelSight(db, {user_id});
  db::UserGroupMember m;
  m.group_id = g.id;
  m.user_id = user_id;
  std::optional<Refusal> refusal;
  // Held until the function returns, so the event of this add cannot be overtaken by one from a
  // later change to the same group.
  std::lock_guard row(common::RowLock(common::RowKind::UserGroup, g.id));
  auto st = db.transaction([&](db::Tx& tx) -> Status { return insertMember(tx, g, m, a, refusal); });
  if (!st) return std::unexpected(addFailure(a, g, st.error(), refusal));
  afterMembership(db, {user_id}, sight, *audience);
  hooks::Broadcast("USER_GROUP_MEMBER_ADD", json::object{{"group_id", g.id}, {"user_id", user_id}});
  admin::audit(db, a, "add_user_group_member", "user_group", g.id, memberDetails(user_id, ad->verdict));
  return m;
}

Outcome<void> RemoveUserGroupMember(db::Db& db, const Actor& a, std::string_view id, std::string_view user_id) {
  auto ad = administer(db, a, id, "Cannot modify system group members");
  if (!ad) return std::unexpected(ad.error());
  const db::UserGroup& g = ad->group;
  auto audience = snapshotUserGroupChannelAudience(db, g.id);
  if (!audience) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read channel visibility"));
  ws::ChannelSight sight;
  if (holdsAdministrator(ad->verdict.authority)) sight = ws::SnapshotChannelSight(db, {std::string(user_id)});
  std::lock_guard row(common::RowLock(common::RowKind::UserGroup, g.id));
  // One statement is enough without a transaction: its row count alone tells whether the user was
  // a member.
  auto del = db.exec("DELETE FROM user_group_members WHERE group_id = ? AND user_id = ?", g.id, user_id);
  if (!del) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to remove member"));
  // Zero rows also covers a member removed by a parallel request; returning here avoids a second
  // round of pushes and events.
  if (*del == 0) return std::unexpected(refuse(404, "NOT_FOUND", "Member not found in group"));
  afterMembership(db, {std::string(user_id)}, sight, *audience);
  hooks::Broadcast("USER_GROUP_MEMBER_REMOVE", json::object{{"group_id", g.id}, {"user_id", user_id}});
  admin::audit(db, a, "remove_user_group_member", "user_group", g.id, memberDetails(user_id, ad->verdict));
  return {};
}

}  // namespace qirova::users
