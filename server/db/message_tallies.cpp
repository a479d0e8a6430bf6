#include "db/message_tallies.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <vector>

namespace qirova::db {
namespace {

constexpr std::array<int, 3> kSpans = {8, 16, 24};
constexpr int64_t kFan = 255;  // buckets of one span inside one bucket of the next: 256

// Written without IF NOT EXISTS and with single spaces after the keywords: SQLite stores the
// statement as given, so the file's copy is compared with these texts as they are.
constexpr const char* kTable =
    "CREATE TABLE message_tallies (target_type TEXT NOT NULL, target_id TEXT NOT NULL, kind INTEGER NOT NULL, "
    "user_id TEXT NOT NULL, span INTEGER NOT NULL, bucket INTEGER NOT NULL, n INTEGER NOT NULL, "
    "PRIMARY KEY (target_type, target_id, kind, user_id, span, bucket)) WITHOUT ROWID";
// The live messages that mention anyone, with what a new account's counts need: the scan a
// user's row change makes reads this index alone.
constexpr const char* kMentioningIndex =
    "CREATE INDEX idx_messages_mentioning ON messages(mentions, target_type, target_id, author_id, id, deleted_at) "
    "WHERE deleted_at IS NULL AND mentions <> ''";

constexpr const char* kUpsert =
    " ON CONFLICT (target_type, target_id, kind, user_id, span, bucket) DO UPDATE SET n = n + excluded.n;";
constexpr const char* kSpansSql = "(SELECT 8 AS span UNION ALL SELECT 16 UNION ALL SELECT 24)";

// The counts one message row (`r`: NEW or OLD) adds (sign 1) or takes away (-1), when `guard` holds.
std::string message_part(std::string_view r, int sign, std::string_view guard) {
  return fmt::format(
             "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
             "SELECT {0}.target_type, {0}.target_id, k.kind, CASE k.kind WHEN 0 THEN '' ELSE {0}.author_id END, "
             "s.span, {0}.id >> s.span, {1} FROM (SELECT 0 AS kind UNION ALL SELECT 1) AS k CROSS JOIN {2} AS s "
             "WHERE {3}{4}",
             r, sign, kSpansSql, guard, kUpsert) +
         fmt::format(
             " INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
             "SELECT {0}.target_type, {0}.target_id, 2, u.id, s.span, {0}.id >> s.span, {1} "
             "FROM users AS u CROSS JOIN {2} AS s "
             "WHERE {3} AND {0}.mentions <> '' AND u.id <> {0}.author_id AND {0}.mentions LIKE '%' || u.id || '%'{4}",
             r, sign, kSpansSql, guard, kUpsert);
}

// The mention counts of one account id (`id`: NEW.id or OLD.id) over every live message.
std::string user_part(std::string_view id, int sign) {
  return fmt::format(
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT m.target_type, m.target_id, 2, {0}, s.span, m.id >> s.span, {1} "
      "FROM messages AS m CROSS JOIN {2} AS s "
      "WHERE m.deleted_at IS NULL AND m.mentions <> '' AND m.author_id <> {0} AND m.mentions LIKE '%' || {0} || '%'"
      "{3}",
      id, sign, kSpansSql, kUpsert);
}

struct Object {
  std::string type, name, sql;
};

std::vector<Object> declared() {
  const std::string changed =
      "OLD.id IS NOT NEW.id OR OLD.target_type IS NOT NEW.target_type OR OLD.target_id IS NOT NEW.target_id OR "
      "OLD.author_id IS NOT NEW.author_id OR OLD.mentions IS NOT NEW.mentions OR "
      "(OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)";
  return {
      {"table", "message_tallies", kTable},
      {"index", "idx_messages_mentioning", kMentioningIndex},
      {"trigger", "tally_messages_insert",
       "CREATE TRIGGER tally_messages_insert AFTER INSERT ON messages WHEN NEW.deleted_at IS NULL BEGIN " +
           message_part("NEW", 1, "1") + " END"},
      {"trigger", "tally_messages_delete",
       "CREATE TRIGGER tally_messages_delete AFTER DELETE ON messages WHEN OLD.deleted_at IS NULL BEGIN " +
           message_part("OLD", -1, "1") + " END"},
      {"trigger", "tally_messages_update",
       "CREATE TRIGGER tally_messages_update AFTER UPDATE OF id, target_type, target_id, author_id, mentions, "
       "deleted_at ON messages WHEN (OLD.deleted_at IS NULL OR NEW.deleted_at IS NULL) AND (" +
           changed + ") BEGIN " + message_part("OLD", -1, "OLD.deleted_at IS NULL") + " " +
           message_part("NEW", 1, "NEW.deleted_at IS NULL") + " END"},
      {"trigger", "tally_users_insert",
       "CREATE TRIGGER tally_users_insert AFTER INSERT ON users BEGIN " + user_part("NEW.id", 1) + " END"},
      {"trigger", "tally_users_delete",
       "CREATE TRIGGER tally_users_delete AFTER DELETE ON users BEGIN " + user_part("OLD.id", -1) + " END"},
      {"trigger", "tally_users_update",
       "CREATE TRIGGER tally_users_update AFTER UPDATE OF id ON users WHEN OLD.id IS NOT NEW.id BEGIN " +
           user_part("OLD.id", -1) + " " + user_part("NEW.id", 1) + " END"},
  };
}

// Every live message counted again: the lowest span from the rows, each higher one from the one below.
Status recount(Tx& tx, TalliesReport& report) {
  const char* base[] = {
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT target_type, target_id, 0, '', 8, id >> 8, COUNT(*) FROM messages WHERE deleted_at IS NULL "
      "GROUP BY target_type, target_id, id >> 8",
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT target_type, target_id, 1, author_id, 8, id >> 8, COUNT(*) FROM messages WHERE deleted_at IS NULL "
      "GROUP BY target_type, target_id, author_id, id >> 8",
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT m.target_type, m.target_id, 2, u.id, 8, m.id >> 8, COUNT(*) FROM messages AS m CROSS JOIN users AS u "
      "WHERE m.deleted_at IS NULL AND m.mentions <> '' AND u.id <> m.author_id AND m.mentions LIKE '%' || u.id || '%' "
      "GROUP BY m.target_type, m.target_id, u.id, m.id >> 8",
  };
  for (const char* sql : base)
    if (auto r = tx.exec(sql); !r) return std::unexpected(r.error().wrap("count the messages"));
  for (size_t i = 1; i < kSpans.size(); ++i) {
    auto r = tx.exec(fmt::format(
        "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
        "SELECT target_type, target_id, kind, user_id, {0}, bucket >> {1}, SUM(n) FROM message_tallies "
        "WHERE span = {2} GROUP BY target_type, target_id, kind, user_id, bucket >> {1}",
        kSpans[i], kSpans[i] - kSpans[i - 1], kSpans[i - 1]));
    if (!r) return std::unexpected(r.error().wrap("count the messages"));
  }
  auto n = tx.scalar_int("SELECT COALESCE(SUM(n), 0) FROM message_tallies WHERE kind = 0 AND span = 24");
  if (!n) return std::unexpected(n.error());
  report.messages = n->value_or(0);
  return {};
}

// The count query: the partial bucket from the messages, then each span's buckets after the marker's.
// ?1 target type, ?2 target id, ?3 user, ?4 marker, ?5 the last id of the marker's bucket,
// ?6 the mention pattern, then per span the marker's bucket and the last bucket inside the next span's.
std::string count_sql() {
  std::string sql =
      "SELECT COALESCE(SUM(u), 0), COALESCE(SUM(m), 0) FROM ("
      "SELECT COUNT(*) AS u, SUM(mentions LIKE ?6) AS m FROM messages WHERE target_type = ?1 AND target_id = ?2 "
      "AND id > ?4 AND id <= ?5 AND deleted_at IS NULL AND author_id <> ?3";
  int p = 7;
  for (size_t i = 0; i < kSpans.size(); ++i) {
    const bool top = i + 1 == kSpans.size();
    std::string range = top ? fmt::format("bucket > ?{}", p) : fmt::format("bucket > ?{} AND bucket <= ?{}", p, p + 1);
    p += top ? 1 : 2;
    for (auto [kind, user, cols] : {std::tuple{0, "''", "SUM(n), 0"}, std::tuple{1, "?3", "-SUM(n), 0"},
                                    std::tuple{2, "?3", "0, SUM(n)"}})
      sql += fmt::format(
          " UNION ALL SELECT {} FROM message_tallies WHERE target_type = ?1 AND target_id = ?2 AND kind = {} "
          "AND user_id = {} AND span = {} AND {}",
          cols, kind, user, kSpans[i], range);
  }
  return sql + ")";
}

}  // namespace

std::string message_tally_schema() {
  std::string out;
  for (const auto& o : declared()) out += o.sql + ";\n";
  return out;
}

Status ensure_message_tallies(Tx& tx, bool force, TalliesReport* report) {
  TalliesReport local;
  TalliesReport& rep = report ? *report : local;
  rep = {};
  std::map<std::string, std::string> found;  // "type name" -> sql
  bool messages = false, users = false;
  auto st = tx.query("SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'index', 'trigger')",
                     [&](const Row& r) {
                       const std::string type = r.text(0), name = r.text(1);
                       if (type == "table" && name == "messages") messages = true;
                       if (type == "table" && name == "users") users = true;
                       found[type + " " + name] = r.text(2);
                     });
  if (!st) return std::unexpected(st.error().wrap("read the schema"));
  if (!messages || !users) return {};
  const auto objects = declared();
  std::string reason = force ? "file checked again" : "";
  for (const auto& o : objects) {
    if (!reason.empty()) break;
    auto it = found.find(o.type + " " + o.name);
    if (it == found.end()) reason = "missing";
    else if (it->second != o.sql) reason = "changed";
  }
  if (reason.empty()) return {};

  // Only these objects, by their names: an operator's own triggers and indexes stay.
  for (const auto& o : objects) {
    if (!found.count(o.type + " " + o.name)) continue;
    std::string drop = o.type == "table" ? "DROP TABLE " : o.type == "index" ? "DROP INDEX " : "DROP TRIGGER ";
    if (auto r = tx.exec_script(drop + "\"" + o.name + "\""); !r)
      return std::unexpected(r.error().wrap("drop " + o.name));
  }
  for (const auto& o : objects) {
    if (o.type == "trigger") continue;
    if (auto r = tx.exec_script(o.sql); !r) return std::unexpected(r.error().wrap("make " + o.name));
  }
  if (auto r = recount(tx, rep); !r) return r;
  for (const auto& o : objects) {
    if (o.type != "trigger") continue;
    if (auto r = tx.exec_script(o.sql); !r) return std::unexpected(r.error().wrap("make " + o.name));
  }
  rep.rebuilt = true;
  rep.reason = reason;
  return {};
}

Result<UnreadCount> count_unread(Querier& q, std::string_view target_type, std::string_view target_id,
                                 std::string_view user_id, int64_t last) {
  static const std::string sql = count_sql();
  // Arithmetic shifts, as SQLite's >>: x | 255 is the last value of x's bucket, for either sign.
  const int64_t b8 = last >> 8, b16 = last >> 16, b24 = last >> 24;
  Value args[] = {std::string(target_type),
                  std::string(target_id),
                  std::string(user_id),
                  last,
                  last | kFan,
                  "%" + std::string(user_id) + "%",
                  b8,
                  b8 | kFan,
                  b16,
                  b16 | kFan,
                  b24};
  UnreadCount out;
  CallSite site(std::source_location::current());
  auto st = q.query_v(sql, args, [&](const Row& r) {
    out.unread = r.i64(0);
    out.mentions = r.i64(1);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace qirova::db
