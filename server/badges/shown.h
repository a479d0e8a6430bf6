#pragma once
// Which badges each user shows (own rows, the role, user groups) and the
// BADGE_USER_UPDATE event that carries that list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::badges {

// The system badge a role gives ("owner", "admin", "bot"); nullopt for others.
std::optional<std::string_view> roleBadgeID(std::string_view role);

// The user's group ids: stored memberships, then the virtual groups of the role.
std::vector<std::string> badgeGroupIDs(db::Querier& q, std::string_view user_id, std::string_view role);

// The ids a user shows: own shown rows in their order, then the role badge, then
// group-linked badges in ascending byte order; hidden ones left out. Failed reads
// count as no rows.
std::vector<std::string> ShownBadgeIDs(db::Querier& q, std::string_view user_id);
// BADGE_USER_UPDATE {user_id, badge_ids} to every session.
void broadcastUserBadges(db::Querier& q, std::string_view user_id);
// One BADGE_USER_UPDATE per member of the group (virtual groups: every user of its roles).
void broadcastGroupBadgeUpdate(db::Querier& q, std::string_view group_id);

}  // namespace qirova::badges
