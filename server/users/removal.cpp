// Removal of an account: its own records in one transaction (the id lists cut in
// runs of 500), then its sessions, the files only it used and its lost grants.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/row_lock.h"
#include "db/record.h"
#include "db/themes.h"
#include "db/upload_refs.h"
#include "hooks/hooks.h"
#include "perm/perm.h"
#include "users/accounts.h"
#include "users/grants.h"
#include "users/permission_push.h"
#include "utils/file_cleanup.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

constexpr size_t kRun = 500;

// The files of a personal pack (sticker or sound): each item's file, then the icon.
void collect_pack(db::Querier& db, const db::User& u, const char* pack_table, const char* item_table,
                  const char* item_purpose, const char* icon_purpose, const char* kind,
                  std::vector<utils::DroppedUpload>& drops) {
  std::optional<std::string> icon;
  auto st = db.query(std::string("SELECT icon_url FROM ") + pack_table + " WHERE id = ? AND visibility = 'personal'",
                     [&](const db::Row& r) { icon = r.text(0); }, u.id);
  if (!st) {
    log::error(fmt::format("DeleteUserCascade: {} pack lookup failed for {}, files may be orphaned: {}", kind, u.id,
                           st.error().message));
    return;
  }
  if (!icon) return;
  std::vector<std::string> files;
  auto items = db.query(std::string("SELECT file_url FROM ") + item_table + " WHERE pack_id = ?",
                        [&](const db::Row& r) { files.push_back(r.text(0)); }, u.id);
  if (!items) {
    log::error(fmt::format("DeleteUserCascade: {} file scan failed for {}, files may be orphaned: {}", kind, u.id,
                           items.error().message));
    files.clear();
  }
  for (auto& f : files) drops.push_back(utils::dropped(f, u.id, {item_purpose}));
  drops.push_back(utils::dropped(*icon, u.id, {icon_purpose}));
}

// Deletes rows of `table` whose `column` is one of ids, in runs.
Status delete_in_runs(db::Tx& tx, const std::string& table, const std::string& column,
                      const std::vector<std::string>& ids) {
  for (size_t i = 0; i < ids.size(); i += kRun) {
    size_t n = std::min(kRun, ids.size() - i);
    std::vector<db::Value> args(ids.begin() + i, ids.begin() + i + n);
    auto r = tx.exec_v("DELETE FROM " + table + " WHERE " + column + " IN (" + db::placeholders(n) + ")", args);
    if (!r) return fail(r.error());
  }
  return {};
}

// The ids of the account's grants are read inside the transaction that deletes them,
// so every deleted grant is announced.
Status delete_account_rows(db::Tx& tx, const db::User& u, const std::vector<std::string>& theme_ids, const Actor& a,
                           const RemovalRecheck& recheck, std::vector<std::string>& grant_ids) {
  if (recheck)
    if (auto st = recheck(tx); !st) return st;
  if (!theme_ids.empty()) {
    auto reset = db::reset_theme_references(tx, theme_ids);
    if (!reset) return fail(reset.error());
    if (auto st = delete_in_runs(tx, "themes", "id", theme_ids); !st) return st;
  }
  grant_ids = grantIDsForSubject(tx, "user", u.id);
  // Rows keyed by the account. The issue-level additions (group members, terminal
  // access, stream publishers, note editors) keep no ghost member behind.
  static const char* by_user[] = {
      "DELETE FROM permission_grants WHERE subject_type = 'user' AND subject_id = ?",
      "DELETE FROM user_group_members WHERE user_id = ?",
      "DELETE FROM channel_members WHERE user_id = ?",
      "DELETE FROM channel_reads WHERE user_id = ?",
      "DELETE FROM channel_group_members WHERE user_id = ?",
      "DELETE FROM terminal_users WHERE user_id = ?",
      "DELETE FROM wh_ip_publishers WHERE user_id = ?",
      "DELETE FROM note_editors WHERE user_id = ?",
      "DELETE FROM stickers WHERE pack_id IN (SELECT id FROM sticker_packs WHERE id = ? AND visibility = 'personal')",
      "DELETE FROM sticker_packs WHERE id = ? AND visibility = 'personal'",
      "DELETE FROM sticker_pack_users WHERE user_id = ?",
      "DELETE FROM user_sticker_favorites WHERE user_id = ?",
      "DELETE FROM user_favorite_stickers WHERE user_id = ?",
      "DELETE FROM user_sticker_usages WHERE user_id = ?",
      "DELETE FROM sounds WHERE pack_id IN (SELECT id FROM sound_packs WHERE id = ? AND visibility = 'personal')",
      "DELETE FROM sound_packs WHERE id = ? AND visibility = 'personal'",
      "DELETE FROM sound_pack_users WHERE user_id = ?",
      "DELETE FROM user_sound_favorites WHERE user_id = ?",
      "DELETE FROM user_favorite_sounds WHERE user_id = ?",
      "DELETE FROM user_sound_usages WHERE user_id = ?",
      "DELETE FROM refresh_tokens WHERE user_id = ?",
      "DELETE FROM email_verification_tokens WHERE user_id = ?",
  };
  for (const char* sql : by_user)
    if (auto r = tx.exec(sql, u.id); !r) return fail(r.error());
  // Exactly one row, or another removal got there first.
  auto gone = tx.exec("DELETE FROM users WHERE id = ?", u.id);
  if (!gone) return fail(gone.error());
  if (*gone != 1) return fail(std::string(kErrUserGone), "user not found");
  return admin::audit_tx(tx, a, "kick_user", "user", u.id, "username: " + u.username);
}

}  // namespace

Status DeleteUserCascade(db::Db& db, const std::string& upload_dir, const db::User& u, const Actor& a,
                         const RemovalRecheck& recheck) {
  std::vector<utils::DroppedUpload> drops;
  // In lock order (common/lock_order.h): the theme references, the account's row.
  auto theme_lock = db::lockThemeBackgrounds();
  std::lock_guard row(common::RowLock(common::RowKind::User, u.id));
  std::vector<std::string> theme_ids;
  std::vector<utils::DroppedUpload> theme_drops;
  auto themes = db.query(
      "SELECT id, author_id, background FROM themes WHERE type = 'user' AND author_id = ?",
      [&](const db::Row& r) {
        theme_ids.push_back(r.text(0));
        auto img = db::theme_background_image(r.text(2));
        if (img && !img->empty()) theme_drops.push_back(utils::dropped(*img, r.text(1), {"theme"}));
      },
      u.id);
  if (!themes) return fail("personal theme lookup: " + themes.error().message);
  std::vector<std::string> grant_ids;
  auto grant_lock = LockGrantSubjects();

  // Alone on the account's writes until its sessions are closed: every write it
  // stored before the removal is announced first (a ban holds it the same way).
  std::unique_lock writes(common::AccountWriteLock(u.id));
  const auto t0 = std::chrono::steady_clock::now();
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The files are read in the transaction that deletes their rows: an avatar changed or
    // a pack item added since the caller read the account goes with it too.
    drops.clear();
    std::string avatar = u.avatar_url, banner = u.banner_url;
    auto now = tx.query("SELECT avatar_url, banner_url FROM users WHERE id = ?",
                        [&](const db::Row& r) { avatar = r.text(0), banner = r.text(1); }, u.id);
    if (!now) return now;
    drops.push_back(utils::dropped(avatar, u.id, {"avatar"}));
    drops.push_back(utils::dropped(banner, u.id, {"banner"}));
    collect_pack(tx, u, "sticker_packs", "stickers", "personal_sticker", "personal_sticker_pack_icon", "sticker", drops);
    collect_pack(tx, u, "sound_packs", "sounds", "personal_sfx", "personal_sfx_pack_icon", "sound", drops);
    return delete_account_rows(tx, u, theme_ids, a, recheck, grant_ids);
  });
  if (!st) return st;
  // How long the removal held the one connection (every other writer waited that long).
  const double tx_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  log::info("[users] account removed",
            {{"req_id", json::value(a.request_id)}, {"user_id", json::value(u.id)}, {"tx_ms", json::value(tx_ms)}});

  hooks::RevokeUserSessions(u.id, hooks::RevocationAccountRemoved);
  hooks::EndRelayAllocations(u.id);
  writes.unlock();
  utils::remove_dropped_uploads(db, upload_dir, nullptr, theme_drops);
  theme_lock.release();
  utils::remove_dropped_uploads(db, upload_dir, nullptr, drops);
  perm::Flush();
  pushNoPermissions(u.id);
  broadcastGrantsDeleted(grant_ids);
  grant_lock.unlock();
  return {};
}

}  // namespace qirova::users
