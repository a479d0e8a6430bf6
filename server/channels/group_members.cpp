/*
 * Lists, adds and removes the members of private channel groups, answering each failure as a
 * refusal with status, code and message. Adding and removing first run cheap checks on the plain
 * database, then take the group's row lock, snapshot who can see its channels, and repeat the
 * checks that may have gone stale inside the transaction that writes. After the commit, and still
 * under the lock, the snapshot goes to the membership broadcast and an audit row is written. The
 * order of lock, snapshot, transaction and broadcast must be kept.
 */
#include "channels/group_members.h"

#include <boost/json.hpp>
#include <optional>

#include "channels/group_visibility.h"
#include "channels/page_exposure.h"
#include "channels/service_log.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "perm/access.h"
#include "perm/authority.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

// Code of the error that rolls back an add after a refusal. The answer to the caller comes from
// the separately stored refusal, not from this code.
constexpr std::string_view kRefusedCode = "GROUP_MEMBER_REFUSED";
constexpr std::string_view kAddPageMessage =
    "Missing permission: manage_content \xE2\x80\x94 adding a member to a channel group that holds page channels is "
    "for content managers";
// Used by both the early check and the one inside the transaction, so a caller who loses the right
// in between reads the same text.
constexpr std::string_view kAddRefusal = "Only group owners or server admins can add members";
constexpr std::string_view kRemoveRefusal = "Only group owners or server admins can remove members";

using admin::refuse;
using admin::Refusal;

json::value err_value(const Error& e) { return json::value(e.message); }

Refusal withDetails(Refusal r, json::object details) {
  r.details = std::move(details);
  return r;
}

// The private group; a refusal when missing, unreadable or public.
std::optional<Refusal> load_private_group(db::Db& db, std::string_view id, db::ChannelGroup& out) {
  // The lookup has two layers: a failed query gives 500, while a query that worked but found no
  // row gives 404.
  auto g = db::find<db::ChannelGroup>(db, std::string(id));
  if (!g) return refuse(500, "database_error", "Failed to fetch group");
  if (!*g) return refuse(404, "group_not_found", "Group not found");
  out = std::move(**g);
  if (out.is_private != 1) return refuse(400, "not_private_group", "Group is not private");
  return std::nullopt;
}

// A manage_channels holder or an owner of the group.
std::optional<Refusal> may_manage_members(const std::string& user, const std::string& group, std::string_view refusal,
                                          bool* manager = nullptr) {
  // Both lookups must succeed before a decision is made, so a database failure answers 500 and is
  // not mistaken for a missing right.
  auto manage = perm::Has(user, perm::kManageChannels);
  if (!manage) return refuse(500, "database_error", "Failed to check permission");
  auto owner = perm::IsGroupOwner(user, group);
  if (!owner) return refuse(500, "database_error", "Failed to check ownership");
  // Set before the refusal is decided, but left untouched when either lookup failed, so the caller
  // has to initialise it.
  if (manager) *manager = *manage;
  if (!*manage && !*owner) return refuse(403, "access_denied", refusal);
  return std::nullopt;
}

// The add's checks against the state inside its transaction, then the insert; `m`
// gets its time stamp as stored (a const row would be inserted from a copy).
Status add_member_tx(db::Tx& tx, db::ChannelGroupMember& m, const admin::Actor& a, std::optional<Refusal>& refusal) {
  const std::string& actor = a.user_id;
  // Keeps the full refusal for the caller and returns an error, because only a failed status makes
  // the transaction roll back. The message is read from the stored copy since r has been moved
  // from.
  auto reject = [&](Refusal r) {
    refusal = std::move(r);
    return std::unexpected(Error{std::string(kRefusedCode), refusal->message});
  };
  auto g = db::find<db::ChannelGroup>(tx, m.group_id);
  if (!g) return std::unexpected(g.error());
  if (!*g) return reject(refuse(404, "group_not_found", "Group not found"));
  if ((*g)->is_private != 1) return reject(refuse(400, "not_private_group", "Group is not private"));
  // This error passes through without a stored refusal; AddGroupMember recognises it with
  // IsActorGone.
  if (auto live = admin::RequireLiveActor(tx, a); !live) return live;
  // Reads the right through the transaction. The early check ran before the row lock was taken, so
  // the actor may have lost the right or the ownership since then.
  auto manage = perm::HasOn(tx, actor, perm::kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  if (!*manage) {
    auto own = tx.scalar_int(
        "SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = ? AND role = 'owner'", m.group_id,
        actor);
    if (!own) return std::unexpected(own.error());
    if (own->value_or(0) == 0) return reject(refuse(403, "access_denied", kAddRefusal));
  }
  auto user = tx.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", m.user_id);
  if (!user) return std::unexpected(user.error());
  if (user->value_or(0) == 0) return reject(refuse(404, "user_not_found", "Target user not found"));
  // Applies to manage_channels holders and group owners alike, because a new member of such a
  // group gains sight of its page channels.
  auto pages = perm::GroupHoldsPageChannels(tx, m.group_id);
  if (!pages) return std::unexpected(pages.error());
  if (*pages) {
    // Only a real refusal becomes the 403 that names the needed permission; other errors go up
    // unchanged and end as a 500.
    auto st = requirePageExposureKey(tx, actor);
    if (!st && isPageExposureRefusal(st.error()))
      return reject(withDetails(refuse(403, "FORBIDDEN", kAddPageMessage), {{"permission", perm::kManageContent}}));
    if (!st) return st;
  }
  // Catches a member added between the early check and this transaction, before the insert can hit
  // the unique key.
  auto dup = tx.scalar_int("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = ?", m.group_id,
                           m.user_id);
  if (!dup) return std::unexpected(dup.error());
  if (dup->value_or(0) > 0) return reject(refuse(409, "already_member", "User is already a member of this group"));
  return db::insert(tx, m);  // sets the row's created_at as stored
}

}  // namespace

admin::Outcome<GroupMemberList> ListGroupMembers(db::Db& db, const admin::Actor& actor, std::string_view group_id) {
  auto g = db::find<db::ChannelGroup>(db, std::string(group_id));
  if (!g) return std::unexpected(refuse(500, "database_error", "Failed to fetch group"));
  if (!*g) return std::unexpected(refuse(404, "group_not_found", "Group not found"));
  // Visibility is tested before privacy, so a user who cannot see the group gets 403 even when the
  // group is public.
  auto sm = perm::CanSeeOrManageGroup(actor.user_id, (*g)->id);
  if (!sm) return std::unexpected(refuse(500, "database_error", "Failed to check access"));
  if (!sm->can_see) return std::unexpected(refuse(403, "access_denied", "You are not a member of this group"));
  if ((*g)->is_private != 1) return std::unexpected(refuse(400, "not_private_group", "Group is not private"));
  // The user id breaks ties between members with the same time stamp, which keeps the order
  // stable.
  auto rows =
      db::select<db::ChannelGroupMember>(db, "WHERE group_id = ? ORDER BY created_at ASC, user_id ASC", (*g)->id);
  if (!rows) return std::unexpected(refuse(500, "database_error", "Failed to fetch members"));
  GroupMemberList out{.members = std::move(*rows)};
  bool manager = false;
  // No refusal means the actor may manage members, and only then is the page channel flag looked
  // up. A refusal does not fail the listing; the flag just keeps its default.
  if (!may_manage_members(actor.user_id, (*g)->id, "", &manager) || manager) {
    auto pages = perm::GroupHoldsPageChannels(db, (*g)->id);
    if (!pages) return std::unexpected(refuse(500, "database_error", "Failed to fetch members"));
    out.holds_page_channels = *pages;
  }
  return out;
}

admin::Outcome<db::ChannelGroupMember> AddGroupMember(db::Db& db, const admin::Actor& actor, std::string_view group_id,
                                                      const std::string& user_id, const std::string& role) {
  // Only the two roles with a meaning are accepted.
  if (user_id.empty() || (role != "owner" && role != "member"))
    return std::unexpected(refuse(400, "invalid_request", "Invalid request body"));
  db::ChannelGroup g;
  if (auto r = load_private_group(db, group_id, g)) return std::unexpected(*r);
  if (auto r = may_manage_members(actor.user_id, g.id, kAddRefusal)) return std::unexpected(*r);
  auto user = db.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", user_id);
  if (!user) return std::unexpected(refuse(500, "database_error", "Failed to fetch user"));
  if (user->value_or(0) == 0) return std::unexpected(refuse(404, "user_not_found", "Target user not found"));
  auto dup = db::find<db::ChannelGroupMember>(db, g.id, user_id);
  if (!dup) return std::unexpected(refuse(500, "database_error", "Failed to check membership"));
  // Built once for two paths: the early lookup, and a unique violation raised by the insert.
  const Refusal already = refuse(409, "already_member", "User is already a member of this group");
  if (*dup) return std::unexpected(already);

  // From the snapshot through the events, so the group's events leave in commit order.
  std::lock_guard row_lock(common::RowLock(common::RowKind::ChannelGroup, g.id));
  // Must be taken before the write, since afterwards the earlier audience could no longer be read
  // from the database.
  ws::ChannelAudience audience = ws::snapshotGroupChannelAudience(db, g.id);
  db::ChannelGroupMember m;
  m.group_id = g.id;
  m.user_id = user_id;
  m.role = role;
  std::optional<Refusal> refusal;
  auto st = db.transaction([&](db::Tx& tx) -> Status { return add_member_tx(tx, m, actor, refusal); });
  if (!st) {
    // A stored refusal comes first, as it holds the exact answer. Only errors with no known
    // meaning are logged and answered with 500.
    if (refusal) return std::unexpected(*refusal);
    if (admin::IsActorGone(st.error())) return std::unexpected(admin::ActorGone());
    if (db::is_unique_violation(st.error())) return std::unexpected(already);
    logError(actor.request_id, "[channel_group] add member failed", log::Attr{"group_id", json::value(g.id)},
             log::Attr{"error", err_value(st.error())});
    return std::unexpected(refuse(500, "database_error", "Failed to add member"));
  }
  broadcastGroupMembershipChange(actor.request_id, db, g.id, audience);
  admin::audit(db, actor, "add_channel_group_member", "user", m.user_id, "group_id: " + g.id + "; role: " + m.role);
  return m;
}

admin::Outcome<void> RemoveGroupMember(db::Db& db, const admin::Actor& actor, std::string_view group_id,
                                       const std::string& user_id) {
  db::ChannelGroup g;
  if (auto r = load_private_group(db, group_id, g)) return std::unexpected(*r);
  if (auto r = may_manage_members(actor.user_id, g.id, kRemoveRefusal)) return std::unexpected(*r);
  // Answers the plain 404 without taking the lock; the row is read again inside the transaction
  // because it may vanish meanwhile.
  auto row = db::find<db::ChannelGroupMember>(db, g.id, user_id);
  if (!row) return std::unexpected(refuse(500, "database_error", "Failed to fetch member"));
  if (!*row) return std::unexpected(refuse(404, "member_not_found", "Member not found"));

  std::lock_guard row_lock(common::RowLock(common::RowKind::ChannelGroup, g.id));
  ws::ChannelAudience audience = ws::snapshotGroupChannelAudience(db, g.id);
  // The owner count and the delete share one transaction, so two owners removing
  // each other at once leave one owner.
  std::optional<Refusal> refusal;
  // Lives outside the transaction because the audit row needs the role after the member row is
  // gone.
  std::string role;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto cur = db::find<db::ChannelGroupMember>(tx, g.id, user_id);
    if (!cur) return std::unexpected(cur.error());
    if (!*cur) {
      refusal = refuse(404, "member_not_found", "Member not found");
      return fail("gone");
    }
    role = (*cur)->role;
    if (role == "owner") {
      // Counted only when the target is an owner. With two owners the count is 2 and the delete
      // goes on; a following removal of the other counts 1 and is refused with 409, so the group
      // keeps an owner.
      auto n = tx.scalar_int("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND role = 'owner'", g.id);
      if (!n || n->value_or(0) <= 1) {
        refusal = refuse(409, "last_owner", "Cannot remove the last owner of the group");
        return fail("last owner");
      }
    }
    auto del = tx.exec("DELETE FROM channel_group_members WHERE group_id = ? AND user_id = ?", g.id, user_id);
    if (!del) return std::unexpected(del.error());
    return {};
  });
  if (!st) {
    if (refusal) return std::unexpected(*refusal);
    return std::unexpected(refuse(500, "database_error", "Failed to remove member"));
  }
  broadcastGroupMembershipChange(actor.request_id, db, g.id, audience);
  admin::audit(db, actor, "remove_channel_group_member", "user", user_id, "group_id: " + g.id + "; role: " + role);
  return {};
}

}  // namespace qirova::channels
