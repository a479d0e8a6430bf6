// A member's own badges: the list with display state and source, showing or hiding
// one, the order of own rows, and what another user shows.
#include <algorithm>
#include <boost/json.hpp>
#include <unordered_set>

#include "badges/ops_common.h"
#include "badges/service.h"
#include "badges/shown.h"
#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::badges {
namespace json = boost::json;

namespace {

// Gives an empty string alike for a missing user, a NULL role and a failed read, so callers go on
// as for a user without a role.
std::string roleOf(db::Querier& q, std::string_view uid) {
  auto role = q.scalar_text("SELECT role FROM users WHERE id = ?", uid);
  return role && *role ? **role : std::string();
}

// One listed badge: the own row's display state, else the role's or a group's.
json::object listed(const db::Badge& b, const std::map<std::string, db::UserBadge>& own) {
  json::object o = db::to_json(b);
  auto it = own.find(b.id);
  if (it != own.end()) {
    o["is_displayed"] = it->second.is_displayed;
    o["display_position"] = it->second.display_position;
    o["granted_by"] = it->second.granted_by;
    o["granted_at"] = time::format_rfc3339(it->second.granted_at);
    o["source"] = "direct";
    return o;
  }
  // Without an own row the id prefix decides: `system_` marks a role badge, and any other is taken
  // to come from a group. Such a badge counts as displayed at position 0, and its grant time is
  // the badge's creation time.
  const bool system = b.id.starts_with("system_");
  o["is_displayed"] = 1;
  o["display_position"] = 0;
  o["granted_by"] = system ? "system" : "group";
  o["granted_at"] = time::format_rfc3339(b.created_at);
  o["source"] = system ? "system" : "group";
  return o;
}

// The ids the user holds: own rows in display order, the role badge, then the groups' badges.
std::vector<std::string> heldIDs(db::Db& db, std::string_view uid, std::map<std::string, db::UserBadge>& own) {
  // Also fills `own`, keyed by badge id, which `listed` later uses to find the display state.
  std::vector<std::string> ids;
  auto rows = db::select<db::UserBadge>(db, "WHERE user_id = ? ORDER BY display_position ASC", uid);
  if (rows)
    for (auto& r : *rows) {
      ids.push_back(r.badge_id);
      own.emplace(r.badge_id, std::move(r));
    }
  // Seeded with the own rows, so a badge held directly and through a group, or through two groups,
  // is listed once, at its first place.
  std::unordered_set<std::string> seen(ids.begin(), ids.end());
  const std::string role = roleOf(db, uid);
  if (auto rb = roleBadgeID(role); rb && seen.insert(std::string(*rb)).second) ids.emplace_back(*rb);
  auto groups = badgeGroupIDs(db, uid, role);
  // Groups go 500 to a query, which bounds the placeholders in one statement: 1200 groups make
  // queries of 500, 500 and 200. `seen` spans them all.
  for (size_t i = 0; i < groups.size(); i += 500) {
    size_t n = std::min<size_t>(500, groups.size() - i);
    std::vector<db::Value> args(groups.begin() + i, groups.begin() + i + n);
    (void)db.query_v("SELECT badge_id FROM badge_user_groups WHERE user_group_id IN (" + db::placeholders(n) + ")", args,
                     [&](const db::Row& r) {
                       if (seen.insert(r.text(0)).second) ids.push_back(r.text(0));
                     });
  }
  return ids;
}

// Where a badge the user has no own row for comes from: "system", "group" or "" (not held).
std::string sourceOf(db::Db& db, std::string_view uid, const std::string& bid) {
  const std::string role = roleOf(db, uid);
  // A system badge is held only through the role it belongs to; group links are not looked at. A
  // role without a badge gives nullopt, which never equals the id.
  if (bid.starts_with("system_")) return roleBadgeID(role) == std::optional<std::string_view>(bid) ? "system" : "";
  auto groups = badgeGroupIDs(db, uid, role);
  // Without groups the query below would get an empty IN list.
  if (groups.empty()) return "";
  std::vector<db::Value> args{db::Value(bid)};
  args.insert(args.end(), groups.begin(), groups.end());
  int64_t n = 0;
  (void)db.query_v("SELECT COUNT(*) FROM badge_user_groups WHERE badge_id = ? AND user_group_id IN (" +
                       db::placeholders(groups.size()) + ")",
                   args, [&](const db::Row& r) { n = r.i64(0); });
  return n > 0 ? "group" : "";
}

}  // namespace

json::array MyBadges(const Deps& d, const Actor& a) {
  db::Db& db = *d.db;
  std::map<std::string, db::UserBadge> own;
  const std::vector<std::string> ids = heldIDs(db, a.user_id, own);
  json::array out;
  // The same slices of 500 as in heldIDs. Each query sorts by the badge's own `position`, so the
  // order of `ids` does not carry over; the user's order travels as `display_position` in the
  // objects. Inactive badges drop out here.
  for (size_t i = 0; i < ids.size(); i += 500) {
    size_t n = std::min<size_t>(500, ids.size() - i);
    std::vector<db::Value> args(ids.begin() + i, ids.begin() + i + n);
    std::vector<db::Badge> list;
    (void)db.query_v("SELECT " + db::columns<db::Badge>() + " FROM badges WHERE id IN (" + db::placeholders(n) +
                         ") AND is_active = 1 ORDER BY position ASC",
                     args, [&](const db::Row& r) { list.push_back(db::scan<db::Badge>(r)); });
    for (const auto& b : list) out.push_back(listed(b, own));
  }
  return out;
}

Outcome<db::UserBadge> SetBadgeDisplay(const Deps& d, const Actor& a, std::string_view badge_id,
                                       std::optional<int64_t> shown) {
  // Only 0 and 1 mean something; any other value would hide a badge from one
  // list while another still shows it.
  if (!shown || (*shown != 0 && *shown != 1)) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "Invalid request"));
  db::Db& db = *d.db;
  const std::string bid(badge_id);
  std::lock_guard lk(BadgeLock(bid));  // through the event: never after BADGE_DELETE
  auto row = db::find<db::UserBadge>(db, a.user_id, bid);
  if (!row) return std::unexpected(storeFailure(a, "Failed to read badge", row.error()));
  db::UserBadge out;
  if (*row) {
    auto r = db.exec("UPDATE user_badges SET is_displayed = ? WHERE user_id = ? AND badge_id = ?", *shown, a.user_id, bid);
    if (!r) return std::unexpected(storeFailure(a, "Failed to update badge display", r.error()));
    out = **row;
    out.is_displayed = *shown;
  } else {
    // No own row yet: hiding a role or group badge needs one to hold the state, so it is created
    // with the source as its granter. From then on `listed` reports the badge as "direct".
    const std::string source = sourceOf(db, a.user_id, bid);
    if (source.empty()) return std::unexpected(admin::refuse(404, "NOT_FOUND", "You don't have this badge"));
    out = db::UserBadge{.user_id = a.user_id, .badge_id = bid, .is_displayed = *shown, .granted_by = source,
                        .granted_at = time::now()};
    // The record layer would store a 0 switch as its default 1: written explicitly. Only
    // while the badge and the account exist: a badge deleted (or an account removed)
    // meanwhile leaves no row naming it.
    auto r = db.exec(
        "INSERT INTO user_badges (user_id, badge_id, is_displayed, display_position, granted_by, granted_at) "
        "SELECT ?, ?, ?, 0, ?, ? WHERE EXISTS (SELECT 1 FROM badges WHERE id = ?) AND "
        "EXISTS (SELECT 1 FROM users WHERE id = ?) "
        "ON CONFLICT(user_id, badge_id) DO UPDATE SET is_displayed = excluded.is_displayed",
        a.user_id, bid, *shown, source, db::time_text(out.granted_at), bid, a.user_id);
    if (!r) return std::unexpected(storeFailure(a, "Failed to update badge display", r.error()));
    if (*r == 0) return std::unexpected(admin::refuse(404, "NOT_FOUND", "You don't have this badge"));
  }
  // Read back because the conflict branch changes only the switch and keeps the stored position
  // and grant data. If this read fails, the row built above is returned.
  auto stored = db::find<db::UserBadge>(db, a.user_id, bid);
  if (stored && *stored) out = **stored;
  broadcastUserBadges(db, a.user_id);
  return out;
}

// The index in `ids` becomes the position: ["b", "a"] stores b = 0 and a = 1. An id without an own
// row matches nothing and is no error, a repeated id ends at its last index, and own rows left out
// keep their old position. It is one transaction, so a failure changes no position.
Outcome<void> ReorderMyBadges(const Deps& d, const Actor& a, const std::vector<std::string>& ids) {
  auto st = d.db->transaction([&](db::Tx& tx) -> Status {
    for (size_t i = 0; i < ids.size(); ++i)
      if (auto r = tx.exec("UPDATE user_badges SET display_position = ? WHERE user_id = ? AND badge_id = ?", int64_t(i),
                           a.user_id, ids[i]);
          !r)
        return fail(r.error());
    return {};
  });
  if (!st) return std::unexpected(storeFailure(a, "Failed to reorder badges", st.error()));
  broadcastUserBadges(*d.db, a.user_id);
  return {};
}

// Goes by own rows alone, so a badge held through a role or group appears only once it has an own
// row that is switched on. A failed read gives an empty list.
std::vector<db::Badge> UserShownBadges(const Deps& d, std::string_view user_id) {
  auto list = db::select<db::Badge>(*d.db,
                                    "WHERE is_active = 1 AND id IN (SELECT badge_id FROM user_badges WHERE user_id = ? AND "
                                    "is_displayed = 1) ORDER BY position ASC",
                                    std::string(user_id));
  return list ? std::move(*list) : std::vector<db::Badge>{};
}

}  // namespace qirova::badges
