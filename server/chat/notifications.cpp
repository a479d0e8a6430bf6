/*
 * Stores, trims, pushes and queries per-user notifications. A creation commits the row and the
 * trim together, and only then does a sender push the record and a freshly read unread count, so
 * sessions are not told of a row that failed to store. Mentions go through the same two steps once
 * per listed user. Queries by notification id also match the user id, so another user's id behaves
 * like one that does not exist.
 */
#include "chat/notifications.h"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "hooks/hooks.h"

namespace qirova::chat {
namespace json = boost::json;

namespace {

// Boost.JSON objects keep insertion order, so the members are sorted through pointers and copied
// into a new object. Only the top level is sorted; nested objects keep their own order.
std::string sorted_json(const json::object& o) {
  std::vector<const json::key_value_pair*> kv;
  for (const auto& p : o) kv.push_back(&p);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  json::object out;
  for (auto* p : kv) out.emplace(p->key(), p->value());
  return json::serialize(out);
}

}  // namespace

int64_t NotificationRetentionCap(db::Querier& q) {
  auto v = q.scalar_text("SELECT value FROM server_settings WHERE `key` = ?", "notification_retention_count");
  // A failed read and an absent setting both give the default, so a settings problem does not stop
  // creation.
  if (!v || !*v) return kDefaultNotificationCap;
  auto n = str::to_int(**v);
  return n && *n >= 1 ? *n : kDefaultNotificationCap;
}

void enforceRetentionLimit(db::Querier& q, std::string_view user_id) {
  // Read through the same querier as the delete, so a changed setting applies at the user's next
  // creation. The delete names the user twice: inside to pick his newest rows, outside to keep
  // other users' rows out of reach. With cap 2 and rows 1, 2, 3 from oldest to newest, the
  // subquery keeps 3 and 2, and row 1 goes.
  int64_t cap = NotificationRetentionCap(q);
  (void)q.exec(
      "DELETE FROM notifications WHERE user_id = ? AND rowid NOT IN (SELECT rowid FROM notifications "
      "WHERE user_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?)",
      std::string(user_id), std::string(user_id), cap);
}

Result<db::Notification> CreateNotification(db::Db& db, std::string_view user_id, std::string_view type,
                                            std::string_view title, std::string_view body,
                                            const std::optional<json::object>& metadata) {
  db::Notification n;
  n.id = crypto::uuid_v4();
  n.user_id = user_id;
  n.type = type;
  n.title = title;
  n.body = body;
  if (metadata) n.metadata = sorted_json(*metadata);
  // Insert and trim in one transaction: creations for one user never overshoot the cap.
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (auto ins = db::insert(tx, n); !ins) return ins;
    enforceRetentionLimit(tx, user_id);
    return {};
  });
  // Only the cause's message is carried on, behind the prefix; its error code is not.
  if (!st) return fail("failed to create notification: " + st.error().message);
  return n;
}

int64_t UnreadNotificationCount(db::Querier& q, std::string_view user_id) {
  auto n = q.scalar_int("SELECT COUNT(*) FROM notifications WHERE user_id = ? AND read_at IS NULL", std::string(user_id));
  return n && *n ? **n : 0;
}

void SendNotificationToUser(db::Querier& q, std::string_view user_id, const db::Notification& n) {
  hooks::SendToUser(user_id, "NOTIFICATION_NEW", db::to_json(n));
  // Counted after the insert has committed, so the number includes the notification just sent.
  hooks::SendToUser(user_id, "NOTIFICATION_COUNT", json::object{{"count", UnreadNotificationCount(q, user_id)}});
}

Status NotifyUser(db::Db& db, const std::string& user_id, const std::string& type, const std::string& title,
                  const std::string& body, const json::object& metadata) {
  auto n = CreateNotification(db, user_id, type, title, body, metadata);
  // Nothing is pushed when storing failed. Once stored, the result is success, since the push
  // reports no outcome.
  if (!n) return std::unexpected(n.error());
  SendNotificationToUser(db, user_id, *n);
  return {};
}

std::string MentionBody(std::string_view content) {
  if (content.size() <= 100) return std::string(content);
  // Index 100 exists because the text is longer than 100 bytes here. UTF-8 continuation bytes have
  // the form 10xxxxxx, so the loop steps back until the cut sits on a first byte. A three-byte
  // character at indexes 99 to 101 moves the cut from 100 to 99 and is dropped whole. The dots
  // come on top, so a result can reach 103 bytes.
  size_t cut = 100;
  // Back to the start of the character that the 100th byte belongs to, unless it ends there.
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return std::string(content.substr(0, cut)) + "...";
}

void CreateMentionNotifications(db::Db& db, std::string_view sender_id, std::string_view channel_id,
                                int64_t message_id, std::string_view content, const std::vector<std::string>& mentions) {
  std::string username, nickname, channel;
  // Sender and channel are read once, before the loop, as the title and body are the same for
  // every recipient. The row callback does not run for an unknown id, so an empty username is what
  // marks a missing sender.
  auto su = db.query("SELECT username, COALESCE(nickname, '') FROM users WHERE id = ?",
                     [&](const db::Row& r) { username = r.text(0), nickname = r.text(1); }, std::string(sender_id));
  if (!su || username.empty()) {
    log::error(fmt::format("Failed to fetch sender user {} for mention notification: {}", sender_id,
                           su ? "no such user" : su.error().message));
    return;
  }
  auto ch = db.scalar_text("SELECT name FROM channels WHERE id = ?", std::string(channel_id));
  if (!ch || !*ch) {
    log::error(fmt::format("Failed to fetch channel {} for mention notification: {}", channel_id,
                           ch ? "no such channel" : ch.error().message));
    return;
  }
  channel = **ch;
  const std::string name = nickname.empty() ? username : nickname;
  const std::string title = fmt::format("@{} mentioned you in #{}", name, channel);
  const std::string body = MentionBody(content);
  for (const auto& uid : mentions) {
    if (uid == sender_id) continue;
    json::object meta{{"channel_id", channel_id}, {"message_id", message_id}, {"sender_id", sender_id},
                      {"sender_name", name}};
    auto n = CreateNotification(db, uid, "mention", title, body, meta);
    if (!n) {
      log::error(fmt::format("Failed to create mention notification for user {}: {}", uid, n.error().message));
      // One user's failure must not cost the remaining users their notification.
      continue;
    }
    SendNotificationToUser(db, uid, *n);
  }
}

Result<NotificationPage> ListNotifications(db::Querier& q, std::string_view user_id, int64_t limit, int64_t offset,
                                           bool unread_only) {
  std::string tail = "WHERE user_id = ?";
  // This condition has no placeholder, so the bound values stay user, limit, offset in both forms.
  // The rowid in the ordering settles equal creation times, which keeps rows from changing places
  // between pages.
  if (unread_only) tail += " AND read_at IS NULL";
  tail += " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?";
  auto rows = db::select<db::Notification>(q, tail, std::string(user_id), limit, offset);
  if (!rows) return std::unexpected(rows.error());
  NotificationPage page;
  for (const auto& n : *rows) page.notifications.push_back(db::to_json(n));
  // Counts the whole inbox, regardless of limit, offset or the unread filter.
  page.unread_count = UnreadNotificationCount(q, user_id);
  return page;
}

Result<std::optional<db::Notification>> MarkNotificationRead(db::Db& db, std::string_view user_id,
                                                             std::string_view id) {
  std::optional<db::Notification> out;
  // The ownership check and the update share one transaction. Leaving early with success when no
  // row matches keeps `out` empty, which is the "no such notification" answer. A row already read
  // gets a new read time.
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto found = db::select_one<db::Notification>(tx, "WHERE id = ? AND user_id = ?", std::string(id),
                                                  std::string(user_id));
    if (!found) return fail("NOT_FOUND", found.error().message);  // a read error answers as not found
    if (!*found) return {};
    out = std::move(**found);
    out->read_at = time::now();
    auto up = tx.exec("UPDATE notifications SET read_at = ? WHERE id = ?", db::time_text(*out->read_at), out->id);
    if (!up) return std::unexpected(up.error());
    return {};
  });
  // Turns the marker code set inside the transaction back into an empty result; a failed update
  // takes the next line and is reported as an error.
  if (!st && st.error().code == "NOT_FOUND") return std::optional<db::Notification>{};
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<int64_t> MarkAllNotificationsRead(db::Querier& q, std::string_view user_id) {
  // Rows already read keep their first read time, and the result counts only the rows changed by
  // this call.
  return q.exec("UPDATE notifications SET read_at = ? WHERE user_id = ? AND read_at IS NULL",
                db::time_text(time::now()), std::string(user_id));
}

Result<bool> DeleteNotification(db::Querier& q, std::string_view user_id, std::string_view id) {
  auto n = q.exec("DELETE FROM notifications WHERE id = ? AND user_id = ?", std::string(id), std::string(user_id));
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace qirova::chat
