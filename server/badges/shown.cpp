/*
 * Works out which badge ids a user shows and sends them out as an event. Own rows, the role and
 * the groups feed one list in that order, and the first source to name a badge fixes its place. A
 * row that hides a badge also blocks it from the role and the groups. The broadcasts read the
 * database again for each user, so a change has to be written before they are called.
 */
#include "badges/shown.h"

#include <algorithm>
#include <boost/json.hpp>
#include <unordered_set>

#include "hooks/hooks.h"
#include "perm/perm.h"

namespace qirova::badges {
namespace json = boost::json;

std::optional<std::string_view> roleBadgeID(std::string_view role) {
  if (role == "owner") return "system_owner";
  if (role == "admin") return "system_admin";
  if (role == "bot") return "system_bot";
  return std::nullopt;
}

std::vector<std::string> badgeGroupIDs(db::Querier& q, std::string_view user_id, std::string_view role) {
  std::vector<std::string> out;
  (void)q.query("SELECT group_id FROM user_group_members WHERE user_id = ?",
                [&](const db::Row& r) { out.push_back(r.text(0)); }, user_id);
  for (auto& g : perm::VirtualGroupIDsForRole(role)) out.push_back(std::move(g));
  return out;
}

namespace {

std::vector<std::string> groupLinkedBadges(db::Querier& q, const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  // Bounds the parameters bound in one statement: 1200 groups take three queries of 500, 500 and
  // 200 ids.
  for (size_t i = 0; i < groups.size(); i += 500) {
    size_t n = std::min<size_t>(500, groups.size() - i);
    std::vector<db::Value> args(groups.begin() + i, groups.begin() + i + n);
    (void)q.query_v("SELECT DISTINCT badge_id FROM badge_user_groups WHERE user_group_id IN (" + db::placeholders(n) + ")",
                    args, [&](const db::Row& r) { out.push_back(r.text(0)); });
  }
  // DISTINCT works within one query, so a badge linked from two slices comes back twice; sorting
  // brings the copies together for unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::string> ShownBadgeIDs(db::Querier& q, std::string_view user_id) {
  std::vector<std::string> shown, out;
  std::unordered_set<std::string> hidden, done;
  (void)q.query("SELECT badge_id, is_displayed FROM user_badges WHERE user_id = ? ORDER BY display_position ASC",
                [&](const db::Row& r) {
                  // Another value puts the badge in neither list, so the role or a group can still
                  // add it.
                  int64_t d = r.i64(1);
                  if (d == 1) shown.push_back(r.text(0));
                  else if (d == 0) hidden.insert(r.text(0));
                },
                user_id);
  auto role = q.scalar_text("SELECT role FROM users WHERE id = ?", user_id);
  // A failed read or a missing user gives the empty role, which has no badge.
  std::string r = role && *role ? **role : std::string();
  auto add = [&](const std::string& id) {
    if (!hidden.contains(id) && done.insert(id).second) out.push_back(id);
  };
  for (const auto& id : shown) add(id);
  if (auto rb = roleBadgeID(r)) add(std::string(*rb));
  auto groups = badgeGroupIDs(q, user_id, r);
  if (!groups.empty())
    for (const auto& id : groupLinkedBadges(q, groups)) add(id);
  return out;
}

void broadcastUserBadges(db::Querier& q, std::string_view user_id) {
  json::array ids;
  for (auto& id : ShownBadgeIDs(q, user_id)) ids.emplace_back(id);
  hooks::Broadcast("BADGE_USER_UPDATE", json::object{{"user_id", user_id}, {"badge_ids", std::move(ids)}});
}

void broadcastGroupBadgeUpdate(db::Querier& q, std::string_view group_id) {
  auto members = perm::GetGroupMemberIDs(group_id);
  if (!members) return;
  for (const auto& uid : *members) broadcastUserBadges(q, uid);
}

}  // namespace qirova::badges
