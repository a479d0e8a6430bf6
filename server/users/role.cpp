// An administrator's role change and the removal rules of an account.
#include <boost/json.hpp>

#include "badges/shown.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/perm.h"
#include "users/accounts.h"
#include "users/permission_push.h"
#include "ws/channel_sight.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

using admin::refuse;

// The refusals of the rules between the caller and the target of a change.
struct RuleTexts {
  std::string_view non_member, owner, bot;
};
constexpr RuleTexts kRoleRules{"Only the owner can change a non-member's role", "Cannot change owner's role",
                               "Cannot change bot's role"};
constexpr RuleTexts kRemovalRules{"Only the owner can remove a non-member", "Cannot remove an owner",
                                  "Cannot remove bot user"};

// The target as read on `q` (the store, or the change's own transaction), when the
// caller exists and the rules let him change it: a non-owner caller only targets
// members, and owners and bots are never changed.
Outcome<db::User> checkedTarget(db::Querier& q, const Actor& a, std::string_view target_id, const RuleTexts& t) {
  auto caller = db::find<db::User>(q, a.user_id);
  if (!caller || !*caller) return std::unexpected(refuse(403, "FORBIDDEN", "Permission denied"));
  auto target = db::find<db::User>(q, target_id);
  if (!target || !*target) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
  const std::string& role = (*target)->role;
  if ((*caller)->role != "owner" && role != "member") return std::unexpected(refuse(403, "FORBIDDEN", t.non_member));
  if (role == "owner") return std::unexpected(refuse(403, "FORBIDDEN", t.owner));
  if (role == "bot") return std::unexpected(refuse(403, "FORBIDDEN", t.bot));
  return **target;
}

// A refusal decided inside a transaction: kept, and the transaction rolled back.
std::unexpected<Error> refusedIn(std::optional<Refusal>& slot, Refusal r) {
  slot = std::move(r);
  return fail("ACCOUNT_CHANGE_REFUSED", slot->message);
}

}  // namespace

Outcome<db::User> ChangeRole(const AccountDeps& d, const Actor& a, std::string_view target_id,
                             const std::optional<std::string>& role) {
  if (target_id == a.user_id) return std::unexpected(refuse(400, "BAD_REQUEST", "Cannot change your own role"));
  if (!role || role->empty()) return std::unexpected(refuse(400, "BAD_REQUEST", "Role is required"));
  if (*role != "admin" && *role != "member")
    return std::unexpected(refuse(400, "BAD_REQUEST", "Role must be 'admin' or 'member'"));
  db::Db& db = *d.db;
  auto target = checkedTarget(db, a, target_id, kRoleRules);
  if (!target) return target;
  db::User t = std::move(*target);
  // The administrator key comes and goes with the role: the channels the target
  // sees before, to send him what he gains or loses.
  const ws::ChannelSight sight = ws::SnapshotChannelSight(db, {t.id});
  // Held through the events; the removal holds it too, so the two never interleave.
  std::lock_guard row(common::RowLock(common::RowKind::User, t.id));
  std::optional<Refusal> refusal;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The rules again on what is stored now: the target may have been removed or
    // changed, and the caller demoted, since the checks above.
    auto again = checkedTarget(tx, a, t.id, kRoleRules);
    if (!again) return refusedIn(refusal, again.error());
    t = std::move(*again);
    auto n = tx.exec("UPDATE users SET role = ? WHERE id = ?", *role, t.id);
    if (!n) return fail(n.error());
    return {};
  });
  if (refusal) return std::unexpected(*refusal);
  if (!st) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update role"));
  const std::string old_role = t.role;
  t.role = *role;
  perm::Flush();
  pushPermissions(t.id);
  ws::PushChannelSightDiff(db, sight);
  admin::audit(db, a, "change_role", "user", t.id, old_role + " -> " + *role);
  hooks::Broadcast("USER_UPDATE", user_update_payload(t));
  badges::broadcastUserBadges(db, t.id);
  return t;
}

Outcome<void> RemoveUser(const AccountDeps& d, const Actor& a, std::string_view target_id) {
  if (target_id == a.user_id) return std::unexpected(refuse(400, "BAD_REQUEST", "Cannot delete yourself"));
  auto target = checkedTarget(*d.db, a, target_id, kRemovalRules);
  if (!target) return std::unexpected(target.error());
  const db::User& t = *target;
  std::optional<Refusal> refusal;
  // The rules again inside the removal's transaction: a promotion or a demotion of
  // the caller committed since the checks above decides.
  auto recheck = [&](db::Tx& tx) -> Status {
    auto again = checkedTarget(tx, a, t.id, kRemovalRules);
    if (again) return {};
    if (again.error().status == 404) return fail(std::string(kErrUserGone), "user not found");
    return refusedIn(refusal, again.error());
  };
  auto st = DeleteUserCascade(*d.db, d.upload_dir, t, a, recheck);
  if (refusal) return std::unexpected(*refusal);
  if (!st) {
    if (st.error().code == kErrUserGone) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
    log::error("[users] delete user error", {{"req_id", json::value(a.request_id)}, {"err", json::value(st.error().message)}});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to delete user"));
  }
  return {};
}

}  // namespace qirova::users
