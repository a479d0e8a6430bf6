// Who holds a badge: grants to users and to user groups, and their lists.
#include <boost/json.hpp>

#include "badges/ops_common.h"
#include "badges/service.h"
#include "badges/shown.h"
#include "db/record.h"
#include "db/schema_accounts.h"

namespace qirova::badges {

namespace {

using admin::refuse;

// A custom badge whose holders may change: 404 when missing, 400 for a system badge.
Outcome<db::Badge> customBadge(const Deps& d, const Actor& a, std::string_view id) {
  auto b = FindBadge(d, a, id);
  if (b && b->type == "system") return std::unexpected(refuse(400, "BAD_REQUEST", "Cannot modify holders of system badges"));
  return b;
}

// What a grant names, read again inside its transaction: the badge, the holder
// (counted by `holder_sql`) and the acting account.
struct Named {
  // The views point into the caller's strings, so those must stay alive until insertOnce returns.
  std::string_view badge_id;
  const char* holder_sql;
  std::string_view holder_id;
  std::string_view holder_missing;
};
// Three outcomes: an error when the store failed, a refusal when something named is gone, nullopt
// when the grant may go on. The order of the checks decides the answer when several are gone: the
// badge first, then the acting account, then the holder.
Result<std::optional<Refusal>> stillNamed(db::Tx& tx, const Actor& a, const Named& n) {
  auto badge = tx.scalar_int("SELECT COUNT(*) FROM badges WHERE id = ?", n.badge_id);
  if (!badge) return std::unexpected(badge.error());
  if (badge->value_or(0) == 0) return refuse(404, "NOT_FOUND", "Badge not found");
  if (auto live = admin::RequireLiveActor(tx, a); !live) {
    // A removed account and a store error both arrive here as a failure; the first becomes a
    // refusal, the second goes up as an error and ends as a 500.
    if (admin::IsActorGone(live.error())) return admin::ActorGone();
    return std::unexpected(live.error());
  }
  auto holder = tx.scalar_int(n.holder_sql, n.holder_id);
  if (!holder) return std::unexpected(holder.error());
  if (holder->value_or(0) == 0) return refuse(404, "NOT_FOUND", n.holder_missing);
  return std::nullopt;
}

// Inserts the row unless it exists, in one transaction that first re-checks what the
// grant names (so no grant outlives its badge, holder or granter); a concurrent equal
// grant that won the key race is answered as existing.
template <class Row, class... Key>
Outcome<Granted<Row>> insertOnce(const Deps& d, const Actor& a, const Row& row, std::string_view failure,
                                 const Named& named, const Key&... key) {
  // Both are set inside the callback and read after it, because the transaction's status carries
  // only success or an error, not a refusal or the row that was found.
  std::optional<Refusal> refusal;
  std::optional<Row> existing;
  auto st = d.db->transaction([&](db::Tx& tx) -> Status {
    auto still = stillNamed(tx, a, named);
    if (!still) return fail(still.error());
    if (*still) {
      refusal = std::move(**still);
      // A failed status ends the transaction before any write. The caller never sees this code,
      // since `refusal` is tested first.
      return fail("GRANT_REFUSED", refusal->message);
    }
    auto found = db::find<Row>(tx, key...);
    if (!found) return fail(found.error());
    if (*found) {
      // Success without an insert: the row already there is returned as it is, not overwritten
      // with `row`.
      existing = std::move(**found);
      return {};
    }
    return db::insert(tx, row);
  });
  // Tested before `st`, which has failed too in this case and would turn a 404 or 401 into a
  // logged 500.
  if (refusal) return std::unexpected(*refusal);
  if (!st) {
    // The transaction is over, so this read goes to the store itself and can see a row that
    // another writer committed. Only a unique violation with that row present counts as an
    // existing grant; other failures become the 500.
    auto won = db::find<Row>(*d.db, key...);
    if (db::is_unique_violation(st.error()) && won && *won) return Granted<Row>{**won, false};
    return std::unexpected(storeFailure(a, failure, st.error()));
  }
  if (existing) return Granted<Row>{std::move(*existing), false};
  return Granted<Row>{row, true};
}

}  // namespace

Outcome<Granted<db::UserBadge>> GrantBadge(const Deps& d, const Actor& a, std::string_view badge_id,
                                           const std::optional<std::string>& user_id) {
  if (auto b = FindBadge(d, a, badge_id); !b) return std::unexpected(b.error());
  if (!user_id) return std::unexpected(refuse(400, "BAD_REQUEST", "user_id is required"));
  // A first check that answers a missing user before the lock is taken. insertOnce asks again
  // inside its transaction, since the user may be removed in between.
  auto user = d.db->scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", *user_id);
  if (!user) return std::unexpected(storeFailure(a, "Failed to read user", user.error()));
  if (!*user || **user == 0) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
  const std::string bid(badge_id);
  db::UserBadge row{.user_id = *user_id, .badge_id = bid, .is_displayed = 1, .display_position = 0, .granted_by = a.user_id};
  std::lock_guard lk(BadgeLock(bid));
  const Named named{bid, "SELECT COUNT(*) FROM users WHERE id = ?", *user_id, "User not found"};
  // The key goes as user, then badge, the order db::find takes for this record; the group link
  // below goes as badge, then group.
  auto g = insertOnce(d, a, row, "Failed to grant badge", named, *user_id, bid);
  // A repeated grant changes nothing, so it is neither audited nor announced.
  if (g && g->created) {
    admin::audit(*d.db, a, "grant_badge", "user", *user_id, "badge_id: " + bid);
    broadcastUserBadges(*d.db, *user_id);
  }
  return g;
}

// The count of deleted rows decides the 404, so an unknown badge, an unknown user and a grant that
// was never made get the same answer.
Outcome<void> RevokeBadge(const Deps& d, const Actor& a, std::string_view badge_id, std::string_view user_id) {
  std::lock_guard lk(BadgeLock(badge_id));
  auto r = d.db->exec("DELETE FROM user_badges WHERE badge_id = ? AND user_id = ?", badge_id, user_id);
  if (!r) return std::unexpected(storeFailure(a, "Failed to revoke badge", r.error()));
  if (*r == 0) return std::unexpected(refuse(404, "NOT_FOUND", "User badge not found"));
  admin::audit(*d.db, a, "revoke_badge", "user", user_id, "badge_id: " + std::string(badge_id));
  broadcastUserBadges(*d.db, user_id);
  return {};
}

Outcome<std::vector<db::UserBadge>> ListBadgeUsers(const Deps& d, const Actor& a, std::string_view badge_id) {
  auto b = FindBadge(d, a, badge_id);
  if (!b) return std::unexpected(b.error());
  std::vector<db::UserBadge> users;
  const std::string id(badge_id);
  if (b->type != "system") {
    auto rows = db::select<db::UserBadge>(*d.db, "WHERE badge_id = ?", id);
    if (rows) users = std::move(*rows);
    return users;
  }
  // A system badge's holders come from the users' roles, not from stored rows. The loop picks the
  // roles whose badge this is and builds one record per user with only the two ids filled in;
  // nothing is written.
  for (const char* role : {"owner", "admin", "bot"}) {
    if (roleBadgeID(role) != std::optional<std::string_view>(id)) continue;
    (void)d.db->query("SELECT id FROM users WHERE role = ?",
                      [&](const db::Row& r) {
                        db::UserBadge holder;
                        holder.user_id = r.text(0);
                        holder.badge_id = id;
                        users.push_back(std::move(holder));
                      },
                      role);
  }
  return users;
}

// Does not look the badge up: an unknown id and a failed read both give an empty list.
std::vector<db::BadgeUserGroup> ListBadgeGroups(const Deps& d, std::string_view badge_id) {
  auto rows = db::select<db::BadgeUserGroup>(*d.db, "WHERE badge_id = ?", std::string(badge_id));
  return rows ? std::move(*rows) : std::vector<db::BadgeUserGroup>{};
}

Outcome<Granted<db::BadgeUserGroup>> GrantBadgeGroup(const Deps& d, const Actor& a, std::string_view badge_id,
                                                     const std::optional<std::string>& group_id) {
  if (auto b = customBadge(d, a, badge_id); !b) return std::unexpected(b.error());
  if (!group_id) return std::unexpected(refuse(400, "BAD_REQUEST", "group_id is required"));
  auto group = db::find<db::UserGroup>(*d.db, *group_id);
  if (!group) return std::unexpected(storeFailure(a, "Failed to read user group", group.error()));
  if (!*group) return std::unexpected(refuse(404, "NOT_FOUND", "User group not found"));
  const std::string bid(badge_id);
  db::BadgeUserGroup link{.badge_id = bid, .user_group_id = *group_id};
  std::lock_guard lk(BadgeLock(bid));
  const Named named{bid, "SELECT COUNT(*) FROM user_groups WHERE id = ?", *group_id, "User group not found"};
  auto g = insertOnce(d, a, link, "Failed to grant badge to group", named, bid, *group_id);
  if (g && g->created) {
    admin::audit(*d.db, a, "grant_badge_group", "user_group", *group_id, "badge_id: " + bid);
    broadcastGroupBadgeUpdate(*d.db, *group_id);
  }
  return g;
}

Outcome<void> RevokeBadgeGroup(const Deps& d, const Actor& a, std::string_view badge_id, std::string_view group_id) {
  if (auto b = customBadge(d, a, badge_id); !b) return std::unexpected(b.error());
  std::lock_guard lk(BadgeLock(badge_id));
  auto r = d.db->exec("DELETE FROM badge_user_groups WHERE badge_id = ? AND user_group_id = ?", badge_id, group_id);
  if (!r) return std::unexpected(storeFailure(a, "Failed to revoke badge from group", r.error()));
  // The badge passed the check above, so zero rows normally means that this group has no link to
  // it.
  if (*r == 0) return std::unexpected(refuse(404, "NOT_FOUND", "Badge group assignment not found"));
  admin::audit(*d.db, a, "revoke_badge_group", "user_group", group_id, "badge_id: " + std::string(badge_id));
  broadcastGroupBadgeUpdate(*d.db, group_id);
  return {};
}

}  // namespace qirova::badges
