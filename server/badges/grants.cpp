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

// Inserts the row unless it exists; a concurrent equal grant that won the key race is answered as existing.
template <class Row, class... Key>
Outcome<Granted<Row>> insertOnce(const Deps& d, const Actor& a, const Row& row, std::string_view failure,
                                 const Key&... key) {
  auto existing = db::find<Row>(*d.db, key...);
  if (!existing) return std::unexpected(storeFailure(a, failure, existing.error()));
  if (*existing) return Granted<Row>{**existing, false};
  if (auto st = db::insert(*d.db, row); !st) {
    auto won = db::find<Row>(*d.db, key...);
    if (won && *won) return Granted<Row>{**won, false};
    return std::unexpected(storeFailure(a, failure, st.error()));
  }
  return Granted<Row>{row, true};
}

}  // namespace

Outcome<Granted<db::UserBadge>> GrantBadge(const Deps& d, const Actor& a, std::string_view badge_id,
                                           const std::optional<std::string>& user_id) {
  if (auto b = FindBadge(d, a, badge_id); !b) return std::unexpected(b.error());
  if (!user_id) return std::unexpected(refuse(400, "BAD_REQUEST", "user_id is required"));
  auto user = d.db->scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", *user_id);
  if (!user) return std::unexpected(storeFailure(a, "Failed to read user", user.error()));
  if (!*user || **user == 0) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
  const std::string bid(badge_id);
  db::UserBadge row{.user_id = *user_id, .badge_id = bid, .is_displayed = 1, .display_position = 0, .granted_by = a.user_id};
  auto g = insertOnce(d, a, row, "Failed to grant badge", *user_id, bid);
  if (g && g->created) {
    admin::audit(*d.db, a, "grant_badge", "user", *user_id, "badge_id: " + bid);
    broadcastUserBadges(*d.db, *user_id);
  }
  return g;
}

Outcome<void> RevokeBadge(const Deps& d, const Actor& a, std::string_view badge_id, std::string_view user_id) {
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
  auto g = insertOnce(d, a, link, "Failed to grant badge to group", bid, *group_id);
  if (g && g->created) {
    admin::audit(*d.db, a, "grant_badge_group", "user_group", *group_id, "badge_id: " + bid);
    broadcastGroupBadgeUpdate(*d.db, *group_id);
  }
  return g;
}

Outcome<void> RevokeBadgeGroup(const Deps& d, const Actor& a, std::string_view badge_id, std::string_view group_id) {
  if (auto b = customBadge(d, a, badge_id); !b) return std::unexpected(b.error());
  auto r = d.db->exec("DELETE FROM badge_user_groups WHERE badge_id = ? AND user_group_id = ?", badge_id, group_id);
  if (!r) return std::unexpected(storeFailure(a, "Failed to revoke badge from group", r.error()));
  if (*r == 0) return std::unexpected(refuse(404, "NOT_FOUND", "Badge group assignment not found"));
  admin::audit(*d.db, a, "revoke_badge_group", "user_group", group_id, "badge_id: " + std::string(badge_id));
  broadcastGroupBadgeUpdate(*d.db, group_id);
  return {};
}

}  // namespace qirova::badges
