// Badge administration: create, change, delete and the icon's compare-and-set.
#include <boost/json.hpp>

#include "admin/upload_gate.h"
#include "badges/ops_common.h"
#include "badges/service.h"
#include "common/crypto.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "utils/file_cleanup.h"

namespace qirova::badges {
namespace json = boost::json;

namespace {

// A key that matches none of the names above falls through to `is_active`, so a new updatable
// column needs its own line here or it would be compared with the wrong member.
FieldValue storedValue(const db::Badge& b, std::string_view key) {
  if (key == "name") return b.name;
  if (key == "icon") return b.icon;
  if (key == "color") return b.color;
  if (key == "text_color") return b.text_color;
  if (key == "show_frame") return b.show_frame;
  if (key == "show_name") return b.show_name;
  if (key == "position") return b.position;
  return b.is_active;
}

// An empty string counts as absent: an empty `color` and a missing one both give the default. A
// value held as a number would make std::get throw, so the map must already carry the right type
// for `k`.
std::string text(const BadgeFields& m, const char* k, std::string def = {}) {
  auto it = m.find(k);
  if (it == m.end()) return def;
  const auto& s = std::get<std::string>(it->second);
  return s.empty() ? def : s;
}
// Falls back only when the key is missing, so a sent 0 stays 0, unlike the empty string in `text`.
int64_t integer(const BadgeFields& m, const char* k, int64_t def) {
  auto it = m.find(k);
  return it == m.end() ? def : std::get<int64_t>(it->second);
}

// The stored row after a write (the given record when the read fails).
db::Badge reread(db::Querier& q, std::string_view id, const db::Badge& fallback) {
  auto b = db::find<db::Badge>(q, id);
  return b && *b ? **b : fallback;
}

void dropIcon(const Deps& d, const std::string& icon) {
  utils::remove_dropped_uploads(*d.db, d.upload_dir, nullptr, {utils::dropped(icon, "", {"badge"})});
}

db::Badge newBadge(const Actor& a, const BadgeFields& f) {
  db::Badge b;
  b.id = crypto::uuid_v4();
  b.name = text(f, "name");
  b.icon = text(f, "icon");
  b.color = text(f, "color", "#5865f2");
  b.text_color = text(f, "text_color", "#ffffff");
  b.show_frame = integer(f, "show_frame", 1);
  b.show_name = integer(f, "show_name", 1);
  b.type = "custom";
  b.position = integer(f, "position", 0);
  b.is_active = 1;
  b.created_by = a.user_id;
  b.created_at = time::now();
  return b;
}

// The UPDATE of the changed members; the icon only while it is still `before.icon`.
Result<int64_t> writeFields(db::Db& db, std::string_view id, const BadgeFields& f, const db::Badge& before) {
  // `f` must not be empty, or nothing would follow SET. A map with `color` and `icon` gives `SET
  // "color" = ?, "icon" = ? WHERE id = ? AND COALESCE(icon, '') = ?`, with the arguments bound in
  // that same order. The result is the number of rows written; 0 sends the caller to `unmatched`.
  std::string sql = "UPDATE badges SET ";
  std::vector<db::Value> args;
  for (const auto& [k, val] : f) {
    if (!args.empty()) sql += ", ";
    sql += "\"" + k + "\" = ?";  // keys from the fixed field lists only
    args.push_back(std::visit([](const auto& x) { return db::to_value(x); }, val));
  }
  sql += " WHERE id = ?";
  args.push_back(db::to_value(std::string(id)));
  if (f.contains("icon")) {
    // COALESCE lets a NULL icon equal an empty `before.icon`; a plain `=` against NULL matches no
    // row.
    sql += " AND COALESCE(icon, '') = ?";  // compare-and-set against a racing icon change
    args.push_back(db::to_value(before.icon));
  }
  return db.exec_v(sql, args);
}

// Why a compare-and-set matched no row: the badge is gone (404), or its icon changed (409).
Refusal unmatched(const Deps& d, std::string_view id) {
  // Runs after the write that matched nothing, so it tells what is stored now. A read that itself
  // fails also ends in the 409, as it does not prove the badge gone.
  auto b = db::find<db::Badge>(*d.db, id);
  if (b && !*b) return admin::refuse(404, "NOT_FOUND", "Badge not found");
  return admin::refuse(409, "CONFLICT", "Badge changed or was deleted meanwhile");
}

}  // namespace

// Compares by value, so a member resent unchanged is left out: with position 0 stored, a request
// with the same `name` and position 3 gives only `position`.
std::vector<std::string> changedBadgeFields(const BadgeFields& updates, const db::Badge& before) {
  std::vector<std::string> out;
  for (const auto& [k, v] : updates)
    if (v != storedValue(before, k)) out.push_back(k);
  return out;  // std::map keeps byte order
}

Outcome<db::Badge> FindBadge(const Deps& d, const Actor& a, std::string_view id) {
  auto b = db::find<db::Badge>(*d.db, id);
  if (!b) return std::unexpected(storeFailure(a, "Failed to read badge", b.error()));
  if (!*b) return std::unexpected(admin::refuse(404, "NOT_FOUND", "Badge not found"));
  return **b;
}

std::vector<db::Badge> ListBadges(const Deps& d) {
  auto all = db::select<db::Badge>(*d.db, "ORDER BY position ASC, created_at ASC");
  return all ? std::move(*all) : std::vector<db::Badge>{};
}

Outcome<db::Badge> CreateBadge(const Deps& d, const Actor& a, const std::optional<BadgeFields>& f) {
  if (!f || text(*f, "name").empty()) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "name is required"));
  db::Badge b = newBadge(a, *f);
  if (!utils::badge_icon_upload_allowed(b.icon, "")) return std::unexpected(admin::UnownedUpload(a, "icon", b.icon));
  // Written explicitly: a requested 0 of the switches is stored as 0. Only while the
  // creator exists: an account removed meanwhile creates nothing.
  auto r = d.db->exec(
      "INSERT INTO badges (id, name, icon, color, text_color, show_frame, show_name, type, position, is_active, "
      "created_by, created_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM users WHERE id = ?)",
      b.id, b.name, b.icon, b.color, b.text_color, b.show_frame, b.show_name, b.type, b.position, b.is_active,
      b.created_by, db::time_text(b.created_at), a.user_id);
  if (!r) return std::unexpected(storeFailure(a, "Failed to create badge", r.error()));
  // The INSERT's one condition is the creator's row, so zero rows means that account is gone.
  if (*r == 0) return std::unexpected(admin::ActorGone());
  admin::audit(*d.db, a, "create_badge", "badge", b.id, "name: " + b.name);
  db::Badge out = reread(*d.db, b.id, b);
  hooks::Broadcast("BADGE_CREATE", json::object{{"badge", db::to_json(out)}});
  return out;
}

Outcome<db::Badge> UpdateBadge(const Deps& d, const Actor& a, std::string_view id, std::optional<BadgeFields> f) {
  // Read before the lock is taken; the compare-and-set in writeFields catches an icon that changes
  // in between.
  auto before = FindBadge(d, a, id);
  if (!before) return before;
  if (!f) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "Invalid request body"));
  std::string replaced;
  if (auto it = f->find("icon"); it != f->end()) {
    const std::string icon = std::get<std::string>(it->second);
    if (!utils::badge_icon_upload_allowed(icon, before->icon)) return std::unexpected(admin::UnownedUpload(a, "icon", icon));
    // An icon equal to the one just read leaves the map, and with it goes the compare-and-set:
    // resending the same icon beside a new name adds no icon condition to the UPDATE.
    if (icon == before->icon) f->erase(it);
    else replaced = before->icon;
  }
  // Held through the event, so the update is never announced after BADGE_DELETE.
  std::lock_guard row(BadgeLock(id));
  // With nothing left to change the UPDATE is skipped, but the row is still read and announced
  // below.
  if (!f->empty()) {
    auto r = writeFields(*d.db, id, *f, *before);
    if (!r) return std::unexpected(storeFailure(a, "Failed to update badge", r.error()));
    if (*r == 0) return std::unexpected(unmatched(d, id));
    auto changed = changedBadgeFields(*f, *before);
    if (!changed.empty()) {
      std::string keys;
      for (const auto& k : changed) keys += (keys.empty() ? "" : ",") + k;
      admin::audit(*d.db, a, "update_badge", "badge", id, "name: " + before->name + "; fields: " + keys);
    }
  }
  // Reached with a replaced icon only once the UPDATE has matched, so a refused or failed write
  // does not drop the old icon.
  if (!replaced.empty()) dropIcon(d, replaced);
  auto stored = db::find<db::Badge>(*d.db, id);
  if (stored && !*stored) return std::unexpected(admin::refuse(404, "NOT_FOUND", "Badge not found"));  // nothing written
  db::Badge out = stored ? **stored : *before;
  hooks::Broadcast("BADGE_UPDATE", json::object{{"badge", db::to_json(out)}});
  return out;
}

Outcome<void> DeleteBadge(const Deps& d, const Actor& a, std::string_view id) {
  auto b = FindBadge(d, a, id);
  if (!b) return std::unexpected(b.error());
  if (b->type == "system") return std::unexpected(admin::refuse(400, "BAD_REQUEST", "Cannot delete system badges"));
  // Set inside the transaction to tell a badge that vanished from a store error, since both come
  // back as a failed status.
  bool gone = false;
  // Held until BADGE_DELETE is queued: the badge's earlier events and grants all go first.
  std::lock_guard row(BadgeLock(id));
  auto st = d.db->transaction([&](db::Tx& tx) -> Status {
    auto again = db::find<db::Badge>(tx, id);
    if (!again) return fail(again.error());
    if (!*again) {
      gone = true;
      return fail("NOT_FOUND", "badge not found");
    }
    // The holder rows go before the badge itself, and one transaction covers all three deletes, so
    // a failure part way leaves the badge with its holders.
    for (const char* sql : {"DELETE FROM user_badges WHERE badge_id = ?", "DELETE FROM badge_user_groups WHERE badge_id = ?",
                            "DELETE FROM badges WHERE id = ?"})
      if (auto r = tx.exec(sql, id); !r) return fail(r.error());
    return {};
  });
  if (!st) {
    if (gone) return std::unexpected(admin::refuse(404, "NOT_FOUND", "Badge not found"));
    return std::unexpected(storeFailure(a, "Failed to delete badge", st.error()));
  }
  admin::audit(*d.db, a, "delete_badge", "badge", id, "name: " + b->name);
  // Done after the commit, so a rolled-back delete keeps the icon.
  if (!b->icon.empty()) dropIcon(d, b->icon);
  hooks::Broadcast("BADGE_DELETE", json::object{{"badge_id", id}});
  return {};
}

// `before` is the row the caller read earlier, and its icon is the value the compare-and-set
// expects. The event and the result are that row with the new icon, not a fresh read, so the other
// members appear as the caller read them.
Outcome<db::Badge> SetBadgeIcon(const Deps& d, const Actor& a, const db::Badge& before, const std::string& url) {
  std::lock_guard row(BadgeLock(before.id));
  auto r = d.db->exec("UPDATE badges SET icon = ? WHERE id = ? AND COALESCE(icon, '') = ?", url, before.id, before.icon);
  if (!r) return std::unexpected(storeFailure(a, "Failed to update badge", r.error()));
  if (*r != 1) return std::unexpected(unmatched(d, before.id));
  admin::audit(*d.db, a, "update_badge", "badge", before.id, "name: " + before.name + "; fields: icon");
  // Setting the same url again must not drop the icon that is still in use.
  if (!before.icon.empty() && before.icon != url) dropIcon(d, before.icon);
  db::Badge after = before;
  after.icon = url;
  hooks::Broadcast("BADGE_UPDATE", json::object{{"badge", db::to_json(after)}});
  return after;
}

}  // namespace qirova::badges
