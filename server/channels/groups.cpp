/*
 * Lists, creates, updates, deletes and reorders channel groups, keeping the tree two levels deep.
 * The writes run in a transaction that makes or repeats the checks which concurrent requests could
 * upset, and push their events only after it has succeeded. A rule broken inside a transaction
 * travels out through a Refusal slot or a ReorderCheck beside the returned Status, so that is
 * examined before the generic 500 answer. Update and delete hold the group's row lock throughout,
 * and snapshot who sees its channels before writing wherever visibility may change. Reordering is
 * serialised by one process-wide mutex instead.
 */
#include "channels/groups.h"

#include <boost/json.hpp>
#include <optional>

#include "channels/group_visibility.h"
#include "channels/page_exposure.h"
#include "channels/reorder_checks.h"
#include "channels/service_log.h"
#include "common/crypto.h"
#include "common/row_lock.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "common/log.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "perm/authority.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

constexpr size_t kMaxGroupName = 30;
constexpr std::string_view kRefusedCode = "GROUP_CHANGE_REFUSED";
constexpr std::string_view kGroupPageMessage =
    "Missing permission: manage_content \xE2\x80\x94 a channel group that holds page channels can only be reshaped "
    "by content managers";

using admin::refuse;
using admin::Refusal;

// A refusal found inside a transaction: the operation answers it as recorded.
Error refused(std::optional<Refusal>& slot, Refusal r) {
  // The slot is filled before its message is copied into the Error. The Error makes the
  // transaction fail; the full status, code and details survive only in the slot, so callers must
  // test the slot before they look at the Status.
  slot = std::move(r);
  return Error{std::string(kRefusedCode), slot->message};
}

json::value err_value(const Error& e) { return json::value(e.message); }

// A name is one line: CR, LF, NUL and the other C0 controls are refused.
constexpr std::string_view kGroupNameControl = "Group name must not contain control characters";

bool valid_name(std::string_view n) {
  size_t len = str::utf8_length(n);
  // Both bounds are inclusive and apply to str::utf8_length, not to the byte size: 1 and 30 pass,
  // 0 and 31 fail.
  return len >= 1 && len <= kMaxGroupName;
}

bool top_level(const db::ChannelGroup& g) { return !g.parent_id || g.parent_id->empty(); }

Refusal groupMissing() { return refuse(404, "NOT_FOUND", "Group not found"); }

Refusal pageRefusal() {
  Refusal r = refuse(403, "FORBIDDEN", kGroupPageMessage);
  // Names the missing permission in the details, so a client need not parse the message.
  r.details = json::object{{"permission", perm::kManageContent}};
  return r;
}

// The parent checks of create and move, on the given handle (repeated in the write's
// transaction so the tree stays two levels deep under concurrent requests).
std::optional<Refusal> check_parent(db::Querier& q, const std::string& parent_id) {
  auto p = db::find<db::ChannelGroup>(q, parent_id);
  if (!p || !*p) return refuse(400, "BAD_REQUEST", "Parent group not found");
  // A group that already has a parent cannot become one: with A at the top and B under A, a
  // request to put C under B is refused because C would be at level three.
  if (!top_level(**p)) return refuse(400, "BAD_REQUEST", "Cannot nest more than 2 levels deep");
  return std::nullopt;
}

// One past the highest sibling group (and, under a parent, the parent's channels).
Result<int64_t> next_position(db::Querier& q, const std::string& parent_id) {
  // Under a parent, child groups and channels share one run of positions: with child groups up to
  // 2 and channels up to 5 the result is 6, and an empty parent gives -1 + 1 = 0. The inner
  // COALESCE calls are needed because SQLite's two-argument MAX returns NULL as soon as either
  // argument is NULL.
  Result<std::optional<int64_t>> top =
      parent_id.empty()
          ? q.scalar_int("SELECT COALESCE(MAX(position), -1) FROM channel_groups WHERE parent_id IS NULL OR parent_id = ''")
          : q.scalar_int("SELECT MAX(COALESCE((SELECT MAX(position) FROM channel_groups WHERE parent_id = ?1), -1), "
                         "COALESCE((SELECT MAX(position) FROM channels WHERE group_id = ?1), -1))",
                         parent_id);
  if (!top) return std::unexpected(top.error());
  return top->value_or(-1) + 1;
}

Status insert_owner(db::Tx& tx, const std::string& group_id, const std::string& user_id) {
  db::ChannelGroupMember m;
  m.group_id = group_id;
  m.user_id = user_id;
  m.role = "owner";
  // Ignore leaves a conflicting row as it stands instead of failing the surrounding transaction.
  return db::insert(tx, m, db::OnConflict::Ignore);
}

// Lets the change through at once when the group holds no page channels; otherwise the actor needs
// the page exposure key. A failed lookup stops the change too. The callers recognise the refusal
// with isPageExposureRefusal and answer it as pageRefusal.
Status page_gate(db::Tx& tx, const std::string& group_id, const std::string& actor) {
  auto holds = perm::GroupHoldsPageChannels(tx, group_id);
  if (!holds) return std::unexpected(holds.error());
  if (!*holds) return {};
  return requirePageExposureKey(tx, actor);
}

}  // namespace

std::mutex& reorderMutex() {
  // The function-local static is initialised once, even under concurrent first calls, and every
  // caller gets the same mutex.
  static std::mutex mu;
  return mu;
}

// ---- list ---------------------------------------------------------------------

admin::Outcome<std::vector<db::ChannelGroup>> ListGroups(db::Db& db, const admin::Actor& actor) {
  auto all = readGroupsByPosition(db);
  if (!all) return std::unexpected(refuse(500, "database_error", "Failed to load groups"));
  // The actor gets only the groups visible to him, not everything that was read.
  auto seen = visibleChannelGroups(db, actor.user_id, *all);
  if (!seen) return std::unexpected(refuse(500, "database_error", "Failed to load groups"));
  return std::move(*seen);
}

// ---- create -------------------------------------------------------------------

admin::Outcome<db::ChannelGroup> CreateGroup(db::Db& db, const admin::Actor& actor, const GroupFields& body) {
  if (!body.name || body.name->empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "Name is required"));
  if (!valid_name(*body.name)) return std::unexpected(refuse(400, "BAD_REQUEST", "Group name must be 1-30 characters"));
  if (str::has_control(*body.name)) return std::unexpected(refuse(400, "BAD_REQUEST", kGroupNameControl));
  // An absent parent and an empty one mean the same here: the group is created at the top level.
  const std::string parent = body.parent_id.value_or("");
  if (!parent.empty())
    if (auto r = check_parent(db, parent)) return std::unexpected(*r);

  db::ChannelGroup g;
  g.id = crypto::uuid_v4();
  g.name = *body.name;
  g.is_private = body.is_private.value_or(false) ? 1 : 0;
  if (!parent.empty()) g.parent_id = parent;
  g.created_by = actor.user_id;
  // Lives outside the lambda because the transaction hands back only a Status.
  std::optional<Refusal> refusal;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The creator is named by the row (and owns a private group): an account removed
    // meanwhile creates nothing.
    if (auto live = admin::RequireLiveActor(tx, actor); !live) return live;
    if (!parent.empty())
      if (auto r = check_parent(tx, parent)) return std::unexpected(refused(refusal, *r));
    // Read in the same transaction as the insert, so the position is worked out from the siblings
    // the new row will join.
    auto pos = next_position(tx, parent);
    if (!pos) return std::unexpected(pos.error());
    g.position = *pos;
    if (auto ins = db::insert(tx, g); !ins) return ins;
    // Without this row a creator who lacks manage_channels would not be a direct member of his own
    // private group.
    if (g.is_private == 1) return insert_owner(tx, g.id, actor.user_id);
    return {};
  });
  if (!st) {
    // The order matters: a recorded refusal keeps its own status, a vanished actor has its own
    // answer, and only what remains is logged and becomes a 500.
    if (refusal) return std::unexpected(*refusal);
    if (admin::IsActorGone(st.error())) return std::unexpected(admin::ActorGone());
    logError(actor.request_id, "[channel_group] create failed", log::Attr{"error", err_value(st.error())});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to create group"));
  }
  broadcastGroupToViewers(db, "CHANNEL_GROUP_CREATE", json::object{{"group", GroupJSON(g)}}, g);
  admin::audit(db, actor, "create_channel_group", "channel_group", g.id, "name: " + g.name);
  return g;
}

// ---- update -------------------------------------------------------------------

namespace {

struct GroupChange {
  // Column names paired with the values to bind. It stays empty when the request names no field,
  // and apply_change then skips the UPDATE.
  std::vector<std::pair<std::string, db::Value>> columns;
  std::optional<std::string> move_to;  // a non-empty parent id
  bool exposure = false;               // is_private or parent_id named
};

// Checks of the change set before the transaction; a refusal when one fails.
std::optional<Refusal> build_change(db::Db& db, const db::ChannelGroup& g, const GroupFields& b, GroupChange& out) {
  if (b.name) {
    if (!valid_name(*b.name)) return refuse(400, "BAD_REQUEST", "Group name must be 1-30 characters");
    if (str::has_control(*b.name)) return refuse(400, "BAD_REQUEST", kGroupNameControl);
    out.columns.emplace_back("name", *b.name);
  }
  if (b.position) out.columns.emplace_back("position", *b.position);
  // parent_id has three states: absent leaves the group where it is, empty text lifts it to the
  // top level by writing NULL, and any other value moves it under that parent.
  if (b.parent_id && !b.parent_id->empty()) {
    // check_parent would not catch this, since a top-level group is itself an acceptable parent.
    if (*b.parent_id == g.id) return refuse(400, "BAD_REQUEST", "Group cannot be its own parent");
    if (auto r = check_parent(db, *b.parent_id)) return r;
    // Moving a group that has children would push those children to a third level.
    auto kids = db.scalar_int("SELECT COUNT(*) FROM channel_groups WHERE parent_id = ?", g.id);
    if (!kids) return refuse(500, "INTERNAL_ERROR", "Failed to update group");
    if (kids->value_or(0) > 0) return refuse(400, "BAD_REQUEST", "Cannot move a group with sub-folders into another group");
    out.columns.emplace_back("parent_id", *b.parent_id);
    out.move_to = *b.parent_id;
  } else if (b.parent_id) {
    out.columns.emplace_back("parent_id", nullptr);
  }
  if (b.is_private) out.columns.emplace_back("is_private", int64_t(*b.is_private ? 1 : 0));
  // Being named in the request is enough, even if the value equals the stored one: the page gate,
  // the audience snapshot and the full list push then all apply.
  out.exposure = b.is_private.has_value() || b.parent_id.has_value();
  return std::nullopt;
}

// The write of an update inside its transaction; the audit suffix of an owner seed goes to `details`.
Status apply_change(db::Tx& tx, const db::ChannelGroup& g, const GroupFields& b, const GroupChange& ch,
                    const admin::Actor& a, std::string& details, std::optional<Refusal>& refusal) {
  const std::string& actor = a.user_id;
  // The row is read again inside the transaction, and its privacy and creator, not those of the
  // earlier copy `g`, decide the owner seeding and member removal below.
  auto cur = db::find<db::ChannelGroup>(tx, g.id);
  if (!cur) return std::unexpected(cur.error());
  if (!*cur) return std::unexpected(refused(refusal, groupMissing()));
  if (auto live = admin::RequireLiveActor(tx, a); !live) return live;
  if (ch.exposure)
    if (auto st = page_gate(tx, g.id, actor); !st) return st;
  if (ch.move_to) {
    // The parent and child checks of build_change are repeated here, because another request may
    // have nested the parent or added a child since. The row lock covers only this group, not the
    // parent.
    if (auto r = check_parent(tx, *ch.move_to)) return std::unexpected(refused(refusal, *r));
    auto kids = tx.scalar_int("SELECT COUNT(*) FROM channel_groups WHERE parent_id = ?", g.id);
    if (!kids) return std::unexpected(kids.error());
    if (kids->value_or(0) > 0)
      return std::unexpected(
          refused(refusal, refuse(400, "BAD_REQUEST", "Cannot move a group with sub-folders into another group")));
  }
  // Compared with the requested value below, so that members are touched only on a real switch
  // between public and private.
  const int64_t was_private = (*cur)->is_private;
  if (!ch.columns.empty()) {
    // Builds one statement for just the named fields: a new name plus a privacy change gives
    // "UPDATE channel_groups SET name = ?, is_private = ? WHERE id = ?". The arguments are pushed
    // in the same order, with the id last.
    std::string sql = "UPDATE channel_groups SET ";
    std::vector<db::Value> args;
    for (size_t i = 0; i < ch.columns.size(); ++i) {
      sql += (i ? ", " : "") + ch.columns[i].first + " = ?";  // names from build_change, never the request
      args.push_back(ch.columns[i].second);
    }
    sql += " WHERE id = ?";
    args.emplace_back(g.id);
    auto r = tx.exec_v(sql, args);
    if (!r) return std::unexpected(r.error());
    // SQLite counts matched rows even if their values stay the same, so zero means that the group
    // no longer exists.
    if (*r == 0) return std::unexpected(refused(refusal, groupMissing()));
  }
  // Applies only when a public group turns private; sending is_private true for an already private
  // group seeds nobody.
  if (b.is_private && *b.is_private && was_private != 1) {
    auto seed = perm::OwnerSeedForPrivateGroup(tx, (*cur)->created_by, actor);
    if (!seed) return std::unexpected(seed.error());
    // With no owner to seed the switch still goes through, and only the reason is kept for the
    // audit entry.
    if (seed->owner_id.empty()) {
      details += "; owner row " + seed->reason;
    } else {
      // insert_owner ignores conflicts and so cannot tell whether it added a row. Counting first
      // keeps the audit text from claiming a seed for someone who was already a member.
      auto had = tx.scalar_int("SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = ?", g.id,
                               seed->owner_id);
      if (!had) return std::unexpected(had.error());
      if (had->value_or(0) == 0) {
        if (auto st = insert_owner(tx, g.id, seed->owner_id); !st) return st;
        details += "; owner row seeded on " + seed->owner_id + " (" + seed->reason + ")";
      }
    }
  }
  // Turning public drops the direct member rows, so a later switch back to private starts from the
  // owner seed. Bindings to user groups are left in place.
  if (b.is_private && !*b.is_private && was_private == 1) {
    if (auto r = tx.exec("DELETE FROM channel_group_members WHERE group_id = ?", g.id); !r)
      return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

admin::Outcome<db::ChannelGroup> UpdateGroup(db::Db& db, const admin::Actor& actor, std::string_view id,
                                             const std::optional<GroupFields>& body) {
  // From the read through the events, so the group's events leave in commit order
  // (an update is never announced after the group's deletion).
  std::lock_guard row_lock(common::RowLock(common::RowKind::ChannelGroup, id));
  auto found = db::find<db::ChannelGroup>(db, std::string(id));
  if (!found || !*found) return std::unexpected(groupMissing());
  const db::ChannelGroup g = **found;
  // Checked after the lookup, so an unknown group answers 404 even when the body is invalid as
  // well.
  if (!body) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request"));
  GroupChange ch;
  if (auto r = build_change(db, g, *body, ch)) return std::unexpected(*r);

  // Taken before the write, because BroadcastReloaded needs the earlier audience to work out each
  // user's channel diff. It is set only for exposure changes.
  std::optional<ws::ChannelAudience> audience;
  if (ch.exposure) audience = ws::snapshotGroupChannelAudience(db, g.id);
  // apply_change may extend this text, for example to "updated; owner row seeded on u1 (...)".
  std::string details = "updated";
  std::optional<Refusal> refusal;
  auto st = db.transaction(
      [&](db::Tx& tx) -> Status { return apply_change(tx, g, *body, ch, actor, details, refusal); });
  if (!st) {
    if (refusal) return std::unexpected(*refusal);
    if (admin::IsActorGone(st.error())) return std::unexpected(admin::ActorGone());
    if (isPageExposureRefusal(st.error())) return std::unexpected(pageRefusal());
    logError(actor.request_id, "[channel_group] update failed", log::Attr{"group_id", json::value(g.id)},
             log::Attr{"error", err_value(st.error())});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update group"));
  }
  // The update is already committed here, so a failed re-read is not reported as an error; the row
  // read before the write stands in.
  db::ChannelGroup after = g;
  if (auto re = db::find<db::ChannelGroup>(db, g.id); re && *re) after = **re;

  // A change of privacy or parent can alter who sees what, so every user's list is rebuilt. Other
  // edits send just this group to its viewers. Both use the op CHANNEL_GROUP_UPDATE, with the
  // payload key "groups" for the list and "group" for the single row.
  if (ch.exposure) {
    broadcastCurrentGroupList(db);
    // `audience` is filled under the same ch.exposure flag, so it holds a value here.
    audience->BroadcastReloaded();
  } else {
    broadcastGroupToViewers(db, "CHANNEL_GROUP_UPDATE", json::object{{"group", GroupJSON(after)}}, after);
  }
  admin::audit(db, actor, "update_channel_group", "channel_group", g.id, details);
  return after;
}

// ---- delete -------------------------------------------------------------------

namespace {

// Works in dependency order: confirm the row, pass the page gate, lift the children, then clear
// what refers to the group. had_children tells announce_delete whether users who never saw the
// group still need a new list.
Status delete_group_rows(db::Tx& tx, const std::string& id, const std::string& actor, bool& had_children,
                         std::optional<Refusal>& refusal) {
  auto cur = db::find<db::ChannelGroup>(tx, id);
  if (!cur) return std::unexpected(cur.error());
  if (!*cur) return std::unexpected(refused(refusal, groupMissing()));
  if (auto st = page_gate(tx, id, actor); !st) return st;
  std::vector<std::string> kids;
  auto st = tx.query("SELECT id FROM channel_groups WHERE parent_id = ? ORDER BY position ASC, rowid ASC",
                     [&](const db::Row& r) { kids.push_back(r.text(0)); }, id);
  if (!st) return st;
  had_children = !kids.empty();
  if (had_children) {
    // The group being deleted is left out of the maximum because its own position is about to be
    // freed.
    auto top = tx.scalar_int(
        "SELECT COALESCE(MAX(position), -1) FROM channel_groups WHERE (parent_id IS NULL OR parent_id = '') AND id != ?",
        id);
    if (!top) return std::unexpected(top.error());
    // Children keep their relative order behind the remaining top-level groups: if the highest
    // position there is 4, two children get 5 and 6.
    for (size_t i = 0; i < kids.size(); ++i)
      if (auto r = tx.exec("UPDATE channel_groups SET parent_id = NULL, position = ? WHERE id = ?",
                           top->value_or(-1) + 1 + int64_t(i), kids[i]);
          !r)
        return std::unexpected(r.error());
  }
  // Each statement takes the group id as its single parameter, which lets one loop run them all.
  // Channels are kept and become ungrouped; the group row goes last, after the rows that point to
  // it.
  static constexpr const char* kSteps[] = {
      "UPDATE channels SET group_id = '' WHERE group_id = ?",
      "DELETE FROM channel_group_members WHERE group_id = ?",
      "DELETE FROM channel_group_user_groups WHERE channel_group_id = ?",
      "DELETE FROM channel_groups WHERE id = ?",
  };
  for (const char* sql : kSteps)
    if (auto r = tx.exec(sql, id); !r) return std::unexpected(r.error());
  return {};
}

// Those who could see the group get CHANNEL_GROUP_DELETE (with their list when it
// was read); those who could not get their new list when children were lifted.
void announce_delete(db::Db& db, const GroupAudience& before, bool had_children) {
  // One read serves every user; visibleChannelGroups then filters it for each of them.
  auto list = readGroupsByPosition(db);
  if (!list)
    log::error("[channel_group] list read for broadcast failed", {{"error", err_value(list.error())}});
  const std::string& id = before.group.id;
  hooks::BroadcastEach([&](const std::string& user_id) -> hooks::EachFrame {
    auto could = before.canSee(user_id);
    if (!could) {
      log::error("[channel_group] delete audience check failed", {{"group_id", json::value(id)},
                                                                   {"user_id", json::value(user_id)},
                                                                   {"error", err_value(could.error())}});
      return {};
    }
    if (!list) {
      // Without the list the delete event still goes out, carrying only the id, so viewers can
      // drop the group.
      if (*could) return {"CHANNEL_GROUP_DELETE", json::object{{"group_id", id}}, true, ""};
      return {};
    }
    // Someone who could not see the group notices a change only if its children were lifted, for
    // example a public child that its private parent had hidden.
    if (!*could && !had_children) return {};
    auto seen = visibleChannelGroups(db, user_id, *list);
    if (!seen) {
      log::error("[channel_group] visible list failed",
                 {{"user_id", json::value(user_id)}, {"error", err_value(seen.error())}});
      return {};
    }
    json::array groups;
    for (const auto& g : *seen) groups.emplace_back(GroupJSON(g));
    if (*could) return {"CHANNEL_GROUP_DELETE", json::object{{"group_id", id}, {"groups", std::move(groups)}}, true, ""};
    return {"CHANNEL_GROUP_UPDATE", json::object{{"groups", std::move(groups)}}, true, ""};
  });
}

}  // namespace

admin::Outcome<void> DeleteGroup(db::Db& db, const admin::Actor& actor, std::string_view id) {
  // Held through the events: updates and member changes committed before are
  // announced before the delete, and the snapshots below see what they changed.
  std::lock_guard row_lock(common::RowLock(common::RowKind::ChannelGroup, id));
  auto found = db::find<db::ChannelGroup>(db, std::string(id));
  if (!found || !*found) return std::unexpected(groupMissing());
  const db::ChannelGroup g = **found;
  // Deleting removes the member rows, so the audience has to be captured now. If that fails, the
  // request ends before anything is deleted.
  auto before = snapshotGroupAudience(db, g);
  if (!before) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to read group visibility"));
  ws::ChannelAudience audience = ws::snapshotGroupChannelAudience(db, g.id);

  bool had_children = false;
  std::optional<Refusal> refusal;
  auto st = db.transaction(
      [&](db::Tx& tx) -> Status { return delete_group_rows(tx, g.id, actor.user_id, had_children, refusal); });
  if (!st) {
    if (refusal) return std::unexpected(*refusal);
    if (isPageExposureRefusal(st.error())) return std::unexpected(pageRefusal());
    logError(actor.request_id, "[channel_group] delete failed", log::Attr{"group_id", json::value(g.id)},
             log::Attr{"error", err_value(st.error())});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to delete group"));
  }
  announce_delete(db, *before, had_children);
  audience.BroadcastReloaded();
  // The name comes from the copy read at the start, since the row is gone by now.
  admin::audit(db, actor, "delete_channel_group", "channel_group", g.id, "name: " + g.name);
  return {};
}

// ---- reorder ------------------------------------------------------------------

admin::Outcome<std::vector<db::ChannelGroup>> ReorderGroups(db::Db& db, const admin::Actor& actor,
                                                            const std::vector<std::string>& ids,
                                                            const std::optional<std::string>& parent) {
  std::lock_guard lk(reorderMutex());
  // Declared outside the lambda so that the reason for a rejection is still available after the
  // transaction has ended.
  ReorderCheck check;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // Validated in the same transaction as the updates, so the ids are checked against the rows
    // that are about to be changed.
    check = validateReorderGroupIDs(tx, ids, parent);
    // This error only makes the transaction fail; the answer is built from `check` below, which is
    // why check.status is tested before `st`.
    if (check.status) return fail("reorder ids rejected");
    int64_t changed = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      // The last condition skips rows already in place, so `changed` counts real moves. If a, b
      // and c stand at 0, 2 and 1 and are sent in that order, b and c are updated and the count is
      // 2.
      auto r = tx.exec("UPDATE channel_groups SET position = ? WHERE id = ? AND position != ?", int64_t(i), ids[i],
                       int64_t(i));
      if (!r) return std::unexpected(r.error());
      changed += *r;
    }
    // An unchanged order writes no audit entry, though the list is still read and broadcast
    // afterwards.
    if (changed == 0) return {};
    // The audit entry is part of the transaction, so if it cannot be written the new positions are
    // not kept either.
    return admin::audit_tx(tx, actor, "reorder_channel_groups", "channel_group", "",
                           "changed: " + std::to_string(changed));
  });
  if (check.status) return std::unexpected(refuse(check.status, reorderErrCode(check.status), check.message));
  if (!st) {
    logError(actor.request_id, "[channel_group] reorder failed", log::Attr{"error", err_value(st.error())});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to reorder channel groups"));
  }
  auto list = readGroupsByPosition(db);
  if (!list) {
    logError(actor.request_id, "[channel_group] list read for broadcast failed",
             log::Attr{"error", err_value(list.error())});
    // The new order is already committed, so a failed read here yields an empty list rather than
    // an error, and nothing is broadcast.
    return std::vector<db::ChannelGroup>{};
  }
  broadcastGroupList(db, *list);
  return std::move(*list);
}

}  // namespace qirova::channels
