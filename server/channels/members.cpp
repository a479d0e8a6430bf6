/*
 * Reads and changes the member rows of a private channel. Add and remove follow one path: read the
 * channel, test the actor, take the channel's row lock, snapshot the audience, write in a
 * transaction, then broadcast and audit. The first tests run before the lock and can be out of
 * date by the time of the write, so add repeats the channel, account and right tests inside its
 * transaction, and remove reads the member row again there. A refusal found in a transaction
 * leaves it through an optional that the caller reads before it looks at the error.
 */
#include "channels/members.h"

#include <boost/json.hpp>
#include <optional>

#include "channels/service_log.h"
#include "common/row_lock.h"
#include "db/record.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

using admin::refuse;
using admin::Refusal;

constexpr std::string_view kRefusedCode = "CHANNEL_MEMBER_REFUSED";

// A refusal found inside a transaction: kept in `slot`, the transaction rolls back.
Error refused(std::optional<Refusal>& slot, Refusal r) {
  // The refusal is moved into the slot first, so the message has to be read from the slot; `r` may
  // already be empty by then.
  slot = std::move(r);
  return Error{std::string(kRefusedCode), slot->message};
}

Refusal channelMissing() { return refuse(404, "channel_not_found", "Channel not found"); }
Refusal notPrivate() { return refuse(400, "not_private_channel", "Channel is not private"); }

// The read has two layers: a failed query gives 500, while a query that worked but found no row
// gives 404.
admin::Outcome<db::Channel> readChannel(db::Db& db, std::string_view id) {
  auto c = db::find<db::Channel>(db, std::string(id));
  if (!c) return std::unexpected(refuse(500, "database_error", "Failed to fetch channel"));
  if (!*c) return std::unexpected(channelMissing());
  return std::move(**c);
}

// The write rule shared by add and remove: the channel visible or manageable, private,
// and the actor an owner or a manager.
std::optional<Refusal> mayWrite(const admin::Actor& a, const db::Channel& c, std::string_view refusal) {
  // A manager passes even when he cannot see the channel. Someone who only sees it passes this
  // first test too, and is stopped by the owner test further down.
  auto sm = perm::CanSeeOrManageChannel(a.user_id, c.id);
  // The channel was read a moment ago, so a not-found here means it was deleted in between; that
  // is answered as a missing channel, not as a failed check.
  if (!sm && sm.error().code == perm::kNotFoundCode) return channelMissing();
  if (!sm) return refuse(500, "database_error", "Failed to check channel access");
  if (!sm->can_see && !sm->can_manage) return refuse(403, "access_denied", "Access denied");
  if (c.is_private != 1) return notPrivate();
  auto owner = perm::IsChannelOwner(a.user_id, c.id);
  if (!owner) return refuse(500, "database_error", "Failed to check ownership");
  // Either right is enough. A plain member with can_see true, can_manage false and no ownership
  // ends here with 403, worded by the caller for add or remove.
  if (!*owner && !sm->can_manage) return refuse(403, "access_denied", refusal);
  return std::nullopt;
}

Refusal userMissing() { return refuse(404, "user_not_found", "Target user not found"); }

constexpr std::string_view kAddRefusal = "Only channel owners or server admins can add members";
constexpr std::string_view kRemoveRefusal = "Only channel owners or server admins can remove members";

// Inside the add's transaction: the channel still exists and is private, the actor
// and the new member are still accounts, and the actor still owns the channel or
// manages channels.
Status recheckAdd(db::Tx& tx, const admin::Actor& a, const db::ChannelMember& m, std::optional<Refusal>& refusal) {
  // Two kinds of failure leave this function: a rule broken fills `refusal` and keeps its own
  // status, while a failed query returns only its error, which AddMember turns into a logged 500.
  const std::string& channel_id = m.channel_id;
  auto cur = db::find<db::Channel>(tx, channel_id);
  if (!cur) return std::unexpected(cur.error());
  if (!*cur) return std::unexpected(refused(refusal, channelMissing()));
  if ((*cur)->is_private != 1) return std::unexpected(refused(refusal, notPrivate()));
  // This error does not go through the slot; AddMember recognises it with IsActorGone.
  if (auto live = admin::RequireLiveActor(tx, a); !live) return live;
  auto user = tx.scalar_int("SELECT EXISTS (SELECT 1 FROM users WHERE id = ?)", m.user_id);
  if (!user) return std::unexpected(user.error());
  if (user->value_or(0) == 0) return std::unexpected(refused(refusal, userMissing()));
  // The right is resolved on the transaction, so it is judged together with the insert. A holder
  // is done here and needs no owner row.
  auto manage = perm::HasOn(tx, a.user_id, perm::kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  if (*manage) return {};
  // An owner who lost his row after mayWrite passed counts 0 here and is refused, and the insert
  // never runs.
  auto own = tx.scalar_int("SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND user_id = ? AND role = 'owner'",
                           channel_id, a.user_id);
  if (!own) return std::unexpected(own.error());
  if (own->value_or(0) == 0) return std::unexpected(refused(refusal, refuse(403, "access_denied", kAddRefusal)));
  return {};
}

}  // namespace

admin::Outcome<std::vector<db::ChannelMember>> ListMembers(db::Db& db, const admin::Actor& actor,
                                                           std::string_view channel_id) {
  auto c = readChannel(db, channel_id);
  if (!c) return std::unexpected(c.error());
  // Sight is tested before privacy, so an actor who may not see an existing channel gets 403
  // either way and does not learn whether it is private.
  auto can = perm::CanSeeChannel(actor.user_id, c->id);
  if (!can) return std::unexpected(refuse(500, "database_error", "Failed to check access"));
  if (!*can) return std::unexpected(refuse(403, "access_denied", "You are not a member of this channel"));
  if (c->is_private != 1) return std::unexpected(refuse(404, "not_private_channel", "Channel is not private"));
  auto rows = db::select<db::ChannelMember>(db, "WHERE channel_id = ?", c->id);
  if (!rows) return std::unexpected(refuse(500, "database_error", "Failed to fetch members"));
  return std::move(*rows);
}

admin::Outcome<db::ChannelMember> AddMember(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                            const std::string& user_id, const std::string& role) {
  // Only the two roles with a meaning are accepted.
  if (user_id.empty() || (role != "owner" && role != "member"))
    return std::unexpected(refuse(400, "invalid_request", "Invalid request body"));
  // The body is judged first, so a bad role gets 400 even when the channel does not exist.
  auto c = readChannel(db, channel_id);
  if (!c) return std::unexpected(c.error());
  if (auto r = mayWrite(actor, *c, kAddRefusal)) return std::unexpected(*r);
  auto user = db.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", user_id);
  if (!user) return std::unexpected(refuse(500, "database_error", "Failed to fetch user"));
  if (user->value_or(0) == 0) return std::unexpected(userMissing());
  auto existing = db::find<db::ChannelMember>(db, c->id, user_id);
  if (!existing) return std::unexpected(refuse(500, "database_error", "Failed to check membership"));
  // Built once because two places answer it: the test below, and the unique violation after the
  // transaction.
  const Refusal already = refuse(409, "already_member", "User is already a member of this channel");
  if (*existing) return std::unexpected(already);

  // From the snapshot through the events: the channel's deletion waits, so its
  // snapshot sees this member and CHANNEL_DELETE follows his CHANNEL_CREATE.
  std::lock_guard row_lock(common::RowLock(common::RowKind::Channel, c->id));
  // Must come before the insert: the snapshot holds the audience as it was without the new member,
  // and BroadcastReloaded runs on it once the row is committed.
  ws::ChannelAudience audience = ws::SnapshotChannelAudience(db, {*c});
  // This same object is checked, inserted and returned; it is not read back from the database.
  db::ChannelMember m;
  m.channel_id = c->id;
  m.user_id = user_id;
  m.role = role;
  std::optional<Refusal> refusal;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (auto ok = recheckAdd(tx, actor, m, refusal); !ok) return ok;
    return db::insert(tx, m);
  });
  // The order of these tests matters. A slot refusal also makes the transaction fail, with an
  // error carrying only the general refused code, so looking at the error first would end in the
  // 500 below.
  if (!st) {
    if (refusal) return std::unexpected(*refusal);
    if (admin::IsActorGone(st.error())) return std::unexpected(admin::ActorGone());
    // A concurrent add of the same user passed the test above together with this one.
    if (db::is_unique_violation(st.error())) return std::unexpected(already);
    logError(actor.request_id, "[channel] member insert failed", log::Attr{"error", json::value(st.error().message)});
    return std::unexpected(refuse(500, "database_error", "Failed to add member"));
  }
  // Runs after the commit and still under the row lock, so no client hears of a membership that
  // was rolled back.
  audience.BroadcastReloaded();
  admin::audit(db, actor, "add_channel_member", "user", user_id, "channel_id: " + c->id + "; role: " + role);
  return m;
}

admin::Outcome<void> RemoveMember(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                  const std::string& user_id) {
  auto c = readChannel(db, channel_id);
  if (!c) return std::unexpected(c.error());
  if (auto r = mayWrite(actor, *c, kRemoveRefusal)) return std::unexpected(*r);
  // An early answer for the plain case, which spares the lock and the snapshot when there is
  // nothing to remove.
  auto row = db::find<db::ChannelMember>(db, c->id, user_id);
  if (!row) return std::unexpected(refuse(500, "database_error", "Failed to fetch member"));
  // Also used inside the transaction, for a member who was removed while this call waited for the
  // lock.
  const Refusal gone = refuse(404, "member_not_found", "Member not found");
  if (!*row) return std::unexpected(gone);

  std::lock_guard row_lock(common::RowLock(common::RowKind::Channel, c->id));
  // Taken while the member row still exists, so the audience includes the user about to lose it.
  ws::ChannelAudience audience = ws::SnapshotChannelAudience(db, {*c});
  // The owner count and the delete share one transaction, so two owners removing
  // each other at once leave one owner.
  std::string removed_role;
  std::optional<Refusal> refusal;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The role is taken from this read, not from the earlier one, because it decides whether the
    // owner rule applies and is what the audit entry records.
    auto cur = db::find<db::ChannelMember>(tx, c->id, user_id);
    if (!cur) return std::unexpected(cur.error());
    if (!*cur) return std::unexpected(refused(refusal, gone));
    removed_role = (*cur)->role;
    if (removed_role == "owner") {
      auto n = tx.scalar_int("SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND role = 'owner'", c->id);
      // The count includes the row about to go. With two owners it is 2 and the delete goes on,
      // leaving one; a second removal then counts 1 and gets 409. Removing a plain member skips
      // the count.
      if (!n || n->value_or(0) <= 1)
        return std::unexpected(
            refused(refusal, refuse(409, "last_owner", "Cannot remove the last owner of the channel")));
    }
    auto del = tx.exec("DELETE FROM channel_members WHERE channel_id = ? AND user_id = ?", c->id, user_id);
    if (!del) return std::unexpected(del.error());
    return {};
  });
  if (!st) {
    // As in AddMember, a refusal kept in the slot comes before the general failure, and is not
    // logged as an error.
    if (refusal) return std::unexpected(*refusal);
    logError(actor.request_id, "[channel] member delete failed", log::Attr{"error", json::value(st.error().message)});
    return std::unexpected(refuse(500, "database_error", "Failed to remove member"));
  }
  audience.BroadcastReloaded();
  admin::audit(db, actor, "remove_channel_member", "user", user_id,
               "channel_id: " + c->id + "; role: " + removed_role);
  return {};
}

}  // namespace qirova::channels
