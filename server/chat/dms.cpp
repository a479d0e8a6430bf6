/*
 * Keeps one-to-one conversations in dm_conversations and lists them for a user. OpenConversation
 * puts the two ids in sorted order, so a pair maps to the same row whoever opens it, and it relies
 * on an insert that tolerates conflicts followed by a read back. ListConversations gathers each
 * conversation with its peer and last message in one read transaction, then orders them by latest
 * activity.
 */
#include "chat/dms.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "chat/ops_common.h"
#include "common/crypto.h"
#include "common/log.h"
#include "db/record.h"
#include "perm/perm.h"

namespace qirova::chat {
namespace json = boost::json;
namespace {

// Brings a stored time to whole seconds, so 10:00:00.25 becomes 10:00:00. Text that does not parse
// is returned unchanged.
std::string secondText(const std::string& stored) {
  auto t = time::parse_rfc3339(stored);
  return t ? time::format_rfc3339(*t) : stored;
}

// Expects the ids in stored order, smaller first; swapped ids find nothing. An error means the
// query failed, an empty optional that the pair has no conversation.
Result<std::optional<Conversation>> pairOf(db::Querier& q, const std::string& u1, const std::string& u2) {
  std::optional<Conversation> c;
  auto st = q.query("SELECT id, user1_id, user2_id, created_at FROM dm_conversations WHERE user1_id = ? AND "
                    "user2_id = ? LIMIT 1",
                    [&](const db::Row& r) { c = Conversation{r.text(0), r.text(1), r.text(2), secondText(r.text(3))}; },
                    u1, u2);
  if (!st) return std::unexpected(st.error());
  return c;
}

}  // namespace

json::object to_json(const Conversation& c) {
  return json::object{{"id", c.id}, {"user1_id", c.user1_id}, {"user2_id", c.user2_id}, {"created_at", c.created_at}};
}

Result<Conversation> ReadConversation(db::Querier& q, std::string_view id) {
  std::optional<Conversation> c;
  auto st = q.query("SELECT id, user1_id, user2_id, created_at FROM dm_conversations WHERE id = ? LIMIT 1",
                    [&](const db::Row& r) { c = Conversation{r.text(0), r.text(1), r.text(2), secondText(r.text(3))}; },
                    id);
  if (!st) return std::unexpected(st.error());
  // A missing row is an error with the not-found code, which lets callers tell it from a failed
  // query.
  if (!c) return std::unexpected(perm::not_found("DM conversation"));
  return *c;
}

Outcome<Opened> OpenConversation(db::Db& d, std::string_view caller, std::string_view target) {
  if (target.empty()) return refusal("BAD_REQUEST", "target_user_id is required");
  if (target == caller) return refusal("BAD_REQUEST", "Cannot create DM with yourself");
  auto exists = d.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", target);
  if (!exists || exists->value_or(0) == 0) return refusal("NOT_FOUND", "Target user not found");
  std::string u1(caller), u2(target);
  // Caller "b" and target "a" become u1 "a" and u2 "b", the same pair as when "a" opens it.
  if (u2 < u1) std::swap(u1, u2);
  // A failed lookup is not reported: the code goes on to the insert, which is harmless if the row
  // exists.
  if (auto found = pairOf(d, u1, u2); found && *found) return Opened{**found, false};
  // A concurrent opener may insert the same pair first: do nothing then and read it back.
  // Both accounts are re-checked in the statement itself, so a conversation is never
  // opened with (or by) an account whose removal committed meanwhile.
  const std::string now = db::time_text(time::now());
  // The numbered parameters let ?2 and ?3 serve both as inserted values and in the account count.
  // Zero affected rows means either an existing pair or a missing account.
  auto ins = d.exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) SELECT ?1, ?2, ?3, ?4 "
                    "WHERE (SELECT COUNT(*) FROM users WHERE id IN (?2, ?3)) = 2 ON CONFLICT DO NOTHING",
                    crypto::uuid_v4(), u1, u2, now);
  if (!ins) {
    if (auto w = writerRefusal(ins.error())) return std::unexpected(std::move(*w));
    log::error(fmt::format("Failed to create DM conversation: {}", ins.error().message));
    return refusal("INTERNAL_ERROR", "Failed to create DM conversation");
  }
  // Separates those two cases: a row found means the pair exists, no row means an account is gone.
  auto back = pairOf(d, u1, u2);
  if (!back) return refusal("INTERNAL_ERROR", "Failed to create DM conversation");
  if (!*back) {
    // Finds out which account left. Only a confirmed absence of the caller gives UNAUTHORIZED;
    // otherwise the target is reported.
    auto caller_left = d.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", caller);
    if (caller_left && caller_left->value_or(0) == 0) return refusal("UNAUTHORIZED", "Invalid or expired token");
    return refusal("NOT_FOUND", "Target user not found");
  }
  // The flag is true only when this call inserted the row, so of two concurrent openers one gets
  // true and the other false.
  return Opened{**back, *ins > 0};
}

Result<json::array> ListConversations(db::Db& d, std::string_view caller) {
  // Keeps the sort key beside the JSON, so sorting need not look inside the objects.
  struct Entry {
    json::object o;
    std::string activity;
  };
  std::vector<Entry> entries;
  // One read transaction gives all the queries the same snapshot, so a message or account changed
  // midway cannot mix old and new state.
  auto st = d.read_transaction([&](db::Tx& tx) -> Status {
    std::vector<Conversation> convs;
    // Rows are collected first and the further queries run afterwards. Newest first matters for
    // ties: the stable sort below keeps this order for equal activity.
    auto r = tx.query("SELECT id, user1_id, user2_id, created_at FROM dm_conversations WHERE user1_id = ? OR "
                      "user2_id = ? ORDER BY created_at DESC, rowid DESC",
                      [&](const db::Row& x) { convs.push_back({x.text(0), x.text(1), x.text(2), x.text(3)}); }, caller,
                      caller);
    if (!r) return r;
    for (const auto& c : convs) {
      const std::string& other = c.user1_id == caller ? c.user2_id : c.user1_id;
      std::optional<json::object> user;
      (void)tx.query("SELECT id, username, nickname, avatar_url, avatar_border_color, status, role FROM users "
                     "WHERE id = ?",
                     [&](const db::Row& u) {
                       user = json::object{{"id", u.text(0)},          {"username", u.text(1)},
                                           {"nickname", u.text(2)},    {"avatar_url", u.text(3)},
                                           {"avatar_border_color", u.text(4)}, {"status", u.text(5)},
                                           {"role", u.text(6)}};
                     },
                     other);
      // A conversation whose peer has no users row is left out of the list.
      if (!user) continue;
      Entry e;
      // The creation time stands in until a message is found, so an unused conversation still
      // sorts by age and its last_message stays null.
      e.activity = secondText(c.created_at);
      json::value last = nullptr;
      (void)tx.query("SELECT id, author_id, content, created_at FROM messages WHERE target_type = 'dm' AND "
                     "target_id = ? ORDER BY id DESC LIMIT 1",
                     [&](const db::Row& m) {
                       e.activity = secondText(m.text(3));
                       last = json::object{{"id", m.i64(0)},
                                           {"author_id", m.text(1)},
                                           {"content", m.text(2)},
                                           {"created_at", e.activity}};
                     },
                     c.id);
      e.o = json::object{{"id", c.id},
                         {"other_user", std::move(*user)},
                         {"last_message", std::move(last)},
                         {"created_at", secondText(c.created_at)}};
      entries.push_back(std::move(e));
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // RFC 3339 UTC text to the second sorts by time.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.activity > b.activity; });
  json::array out;
  for (auto& e : entries) out.push_back(std::move(e.o));
  return out;
}

}  // namespace qirova::chat
