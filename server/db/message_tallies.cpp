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

// Which accounts a mentions text names, as LIKE '%' || id || '%' reads it, without testing every
// account: LIKE folds ASCII case only, as lower() does, so an id without wildcards is in the text
// exactly when its folded form equals the text's folded substring of its length at some place.
// Every place of a text up to kScanned characters is tried for every length an account id has
// (index idx_users_id_folded); ids holding LIKE's wildcards (or empty) are tested by LIKE
// (index idx_users_id_wild, usually empty), and so is every account against a longer text.
constexpr int kScanned = 4096;
constexpr const char* kPositions = "CREATE TABLE message_tally_places (p INTEGER PRIMARY KEY)";
constexpr const char* kLengths = "CREATE TABLE message_tally_id_lengths (len INTEGER PRIMARY KEY, n INTEGER NOT NULL)";
constexpr const char* kFoldedIndex = "CREATE INDEX idx_users_id_folded ON users(lower(id))";
constexpr const char* kWildIndex = "CREATE INDEX idx_users_id_wild ON users(id) WHERE id = '' OR id GLOB '*[_%]*'";

// The ids of the accounts the text `m` names (each once).
std::string named_accounts(std::string_view m) {
  return fmt::format(
      "SELECT u.id FROM message_tally_id_lengths AS l CROSS JOIN message_tally_places AS p CROSS JOIN users AS u "
      "WHERE length({0}) <= {1} AND l.n > 0 AND p.p <= length({0}) - l.len + 1 "
      "AND lower(u.id) = lower(substr({0}, p.p, l.len)) "
      "UNION SELECT u.id FROM users AS u WHERE (u.id = '' OR u.id GLOB '*[_%]*') AND {0} LIKE '%' || u.id || '%' "
      "UNION SELECT u.id FROM users AS u WHERE length({0}) > {1} AND {0} LIKE '%' || u.id || '%'",
      m, kScanned);
}

// The counts one message row (`r`: NEW or OLD) adds (sign 1) or takes away (-1), in three parts,
// each its own trigger so that a row runs only the part it needs (a plain message never builds
// the candidates of a mention). Every kind but mentions: one VALUES list.
std::string counted_part(std::string_view r, int sign) {
  std::string values;
  for (auto [kind, user] : {std::pair{0, std::string("''")}, std::pair{1, std::string(r) + ".author_id"}})
    for (int span : kSpans) {
      if (!values.empty()) values += ", ";
      values += fmt::format("({0}.target_type, {0}.target_id, {1}, {2}, {3}, {0}.id >> {3}, {4})", r, kind, user,
                            span, sign);
    }
  return "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) VALUES " + values +
         kUpsert;
}

// The accounts a mentions text names (for a row whose text is not empty).
std::string named_part(std::string_view r, int sign) {
  return fmt::format(
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT {0}.target_type, {0}.target_id, 2, c.id, s.span, {0}.id >> s.span, {1} "
      "FROM ({2}) AS c CROSS JOIN {3} AS s "
      "WHERE c.id <> {0}.author_id AND {0}.mentions LIKE '%' || c.id || '%'{4}",
      r, sign, named_accounts(std::string(r) + ".mentions"), kSpansSql, kUpsert);
}

// An id made of "%" alone (or empty) is a pattern that also takes an empty text.
constexpr const char* kBlankTakers = "(u.id = '' OR u.id GLOB '*[_%]*') AND replace(u.id, '%', '') = ''";
std::string blank_part(std::string_view r, int sign) {
  return fmt::format(
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT {0}.target_type, {0}.target_id, 2, u.id, s.span, {0}.id >> s.span, {1} "
      "FROM users AS u CROSS JOIN {2} AS s WHERE {3} AND u.id <> {0}.author_id{4}",
      r, sign, kSpansSql, kBlankTakers, kUpsert);
}

struct Object {
  std::string type, name, sql;
};

// The three triggers of one event on messages: `head` up to WHEN, `when` the row's own condition.
void message_triggers(std::vector<Object>& out, const std::string& name, const std::string& head,
                      const std::string& when, std::string_view r, int sign) {
  auto add = [&](const std::string& suffix, const std::string& cond, const std::string& body) {
    out.push_back({"trigger", name + suffix,
                   "CREATE TRIGGER " + name + suffix + " " + head + " WHEN " + cond + " BEGIN " + body + " END"});
  };
  const std::string m = std::string(r) + ".mentions";
  add("", when, counted_part(r, sign));
  add("_named", when + " AND " + m + " <> ''", named_part(r, sign));
  add("_blank",
      when + " AND " + m + " = '' AND EXISTS (SELECT 1 FROM users AS u WHERE " + kBlankTakers + ")",
      blank_part(r, sign));
}

// The lengths of account ids, kept as accounts come and go.
std::string length_part(std::string_view id, int sign) {
  return fmt::format("INSERT INTO message_tally_id_lengths (len, n) SELECT length({0}), {1} WHERE {0} IS NOT NULL "
                     "ON CONFLICT (len) DO UPDATE SET n = n + excluded.n;",
                     id, sign);
}

// The mention counts of one account id (`id`: NEW.id or OLD.id) over every live message.
std::string user_part(std::string_view id, int sign) {
  return fmt::format(
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT m.target_type, m.target_id, 2, {0}, s.span, m.id >> s.span, {1} "
      "FROM messages AS m CROSS JOIN {2} AS s "
      "WHERE m.deleted_at IS NULL AND m.mentions <> '' AND m.author_id <> {0} AND m.mentions LIKE '%' || {0} || '%'"
      "{3} "
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT m.target_type, m.target_id, 2, {0}, s.span, m.id >> s.span, {1} "
      "FROM messages AS m CROSS JOIN {2} AS s "
      "WHERE replace({0}, '%', '') = '' AND m.deleted_at IS NULL AND m.mentions = '' AND m.author_id <> {0}{3}",
      id, sign, kSpansSql, kUpsert);
}

constexpr const char* kUpdated = "id, target_type, target_id, author_id, mentions, deleted_at";

std::vector<Object> declared() {
  const std::string changed =
      "OLD.id IS NOT NEW.id OR OLD.target_type IS NOT NEW.target_type OR OLD.target_id IS NOT NEW.target_id OR "
      "OLD.author_id IS NOT NEW.author_id OR OLD.mentions IS NOT NEW.mentions OR "
      "(OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)";
  std::vector<Object> out = {
      {"table", "message_tallies", kTable},
      {"table", "message_tally_places", kPositions},
      {"table", "message_tally_id_lengths", kLengths},
      {"index", "idx_messages_mentioning", kMentioningIndex},
      {"index", "idx_users_id_folded", kFoldedIndex},
      {"index", "idx_users_id_wild", kWildIndex},
      {"trigger", "tally_users_insert",
       "CREATE TRIGGER tally_users_insert AFTER INSERT ON users BEGIN " + length_part("NEW.id", 1) + " " +
           user_part("NEW.id", 1) + " END"},
      {"trigger", "tally_users_delete",
       "CREATE TRIGGER tally_users_delete AFTER DELETE ON users BEGIN " + length_part("OLD.id", -1) + " " +
           user_part("OLD.id", -1) + " END"},
      {"trigger", "tally_users_update",
       "CREATE TRIGGER tally_users_update AFTER UPDATE OF id ON users WHEN OLD.id IS NOT NEW.id BEGIN " +
           length_part("OLD.id", -1) + " " + length_part("NEW.id", 1) + " " + user_part("OLD.id", -1) + " " +
           user_part("NEW.id", 1) + " END"},
  };
  // An update takes the old row's counts away and adds the new row's (their order does not
  // matter: every change is an addition).
  message_triggers(out, "tally_messages_insert", "AFTER INSERT ON messages", "NEW.deleted_at IS NULL", "NEW", 1);
  message_triggers(out, "tally_messages_delete", "AFTER DELETE ON messages", "OLD.deleted_at IS NULL", "OLD", -1);
  const std::string update = std::string("AFTER UPDATE OF ") + kUpdated + " ON messages";
  message_triggers(out, "tally_messages_update_old", update, "OLD.deleted_at IS NULL AND (" + changed + ")", "OLD", -1);
  message_triggers(out, "tally_messages_update_new", update, "NEW.deleted_at IS NULL AND (" + changed + ")", "NEW", 1);
  return out;
}

// Every live message counted again: the lowest span from the rows, each higher one from the one below.
Status recount(Tx& tx, TalliesReport& report) {
  const std::string places = fmt::format(
      "INSERT INTO message_tally_places (p) WITH RECURSIVE n(p) AS (SELECT 1 UNION ALL SELECT p + 1 FROM n WHERE p < {}) "
      "SELECT p FROM n",
      kScanned);
  const std::string mentions = fmt::format(
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT target_type, target_id, 2, uid, 8, id >> 8, COUNT(*) FROM ("
      "SELECT m.target_type, m.target_id, m.id, u.id AS uid FROM messages AS m "
      "CROSS JOIN message_tally_id_lengths AS l CROSS JOIN message_tally_places AS p CROSS JOIN users AS u "
      "WHERE m.deleted_at IS NULL AND m.mentions <> '' AND length(m.mentions) <= {0} AND l.n > 0 "
      "AND p.p <= length(m.mentions) - l.len + 1 AND lower(u.id) = lower(substr(m.mentions, p.p, l.len)) "
      "AND u.id <> m.author_id "
      "UNION SELECT m.target_type, m.target_id, m.id, u.id FROM messages AS m CROSS JOIN users AS u "
      "WHERE m.deleted_at IS NULL AND m.mentions <> '' AND (u.id = '' OR u.id GLOB '*[_%]*') "
      "AND u.id <> m.author_id AND m.mentions LIKE '%' || u.id || '%' "
      "UNION SELECT m.target_type, m.target_id, m.id, u.id FROM messages AS m CROSS JOIN users AS u "
      "WHERE m.deleted_at IS NULL AND m.mentions <> '' AND length(m.mentions) > {0} AND u.id <> m.author_id "
      "AND m.mentions LIKE '%' || u.id || '%' "
      "UNION SELECT m.target_type, m.target_id, m.id, u.id FROM users AS u CROSS JOIN messages AS m "
      "WHERE (u.id = '' OR u.id GLOB '*[_%]*') AND replace(u.id, '%', '') = '' AND m.deleted_at IS NULL "
      "AND m.mentions = '' AND u.id <> m.author_id) GROUP BY target_type, target_id, uid, id >> 8",
      kScanned);
  for (const std::string& sql :
       {places, std::string("INSERT INTO message_tally_id_lengths (len, n) SELECT length(id), COUNT(*) FROM users "
                            "WHERE id IS NOT NULL GROUP BY length(id)")})
    if (auto r = tx.exec(sql); !r) return std::unexpected(r.error().wrap("count the account ids"));
  const std::string base[] = {
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT target_type, target_id, 1, author_id, 8, id >> 8, COUNT(*) FROM messages WHERE deleted_at IS NULL "
      "GROUP BY target_type, target_id, author_id, id >> 8",
      // Every message from its author's counts: one pass over the messages instead of two.
      "INSERT INTO message_tallies (target_type, target_id, kind, user_id, span, bucket, n) "
      "SELECT target_type, target_id, 0, '', 8, bucket, SUM(n) FROM message_tallies WHERE kind = 1 AND span = 8 "
      "GROUP BY target_type, target_id, bucket",
      mentions,
  };
  for (const std::string& sql : base)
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
