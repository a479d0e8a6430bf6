// The message tallies against the rows themselves: after writes of every kind (inserts
// with ids that cross bucket edges, deletions soft and hard, mentions, authors and targets
// changed, accounts made and removed), from the server's connection and from another
// one, the count for every user, target and marker equals the count read from the rows.
#include "db/message_tallies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "db/migrate.h"
#include "db/relations_testing.h"
#include "db/schema.h"
#include "db/test_fixture.h"

namespace qirova::db {
namespace {

template <class R>
void must(const R& r) {
  ASSERT_TRUE(r) << r.error().message;
}

std::unique_ptr<Db> open_store(const std::filesystem::path& file) {
  auto d = Db::open(file.string());
  EXPECT_TRUE(d);
  EXPECT_TRUE(migrate_tables(**d, schema_tables()));
  EXPECT_TRUE(testing::add_message_store_indexes(**d));
  // Fixture rows name targets and authors freely; the relations have their own tests.
  EXPECT_TRUE(testing::drop_relations(**d));
  return std::move(*d);
}

void add_user(Querier& q, const std::string& id) {
  must(q.exec("INSERT INTO users (id, username, password_hash, role, created_at) VALUES (?, ?, 'x', 'member', "
              "'2026-01-01T00:00:00Z')",
              id, "name-" + id));
}

// The count as the rows give it.
UnreadCount by_rows(Querier& q, const std::string& type, const std::string& target, const std::string& user,
                    int64_t last) {
  UnreadCount out;
  EXPECT_TRUE(q.query(
      "SELECT COUNT(*), COALESCE(SUM(mentions LIKE ?), 0) FROM messages WHERE target_type = ? AND target_id = ? "
      "AND id > ? AND deleted_at IS NULL AND author_id <> ?",
      [&](const Row& r) {
        out.unread = r.i64(0);
        out.mentions = r.i64(1);
      },
      "%" + user + "%", type, target, last, user));
  return out;
}

struct Target {
  std::string type, id;
};

// Every user, target and a spread of markers: before everything, at and around message ids
// and bucket edges, past the end.
void expect_exact(Querier& q, const std::vector<Target>& targets, const char* when) {
  std::vector<std::string> users;
  ASSERT_TRUE(q.query("SELECT id FROM users", [&](const Row& r) { users.push_back(r.text(0)); }));
  std::set<int64_t> markers{-70000, -1, 0, 1, 255, 256, 65535, 65536, (int64_t(1) << 24) - 1, int64_t(1) << 24,
                            int64_t(1) << 40, INT64_MAX};
  // Around some of the messages (a sample: every pair of marker and row is read twice).
  ASSERT_TRUE(q.query("SELECT id FROM messages ORDER BY random() LIMIT 25", [&](const Row& r) {
    const int64_t id = r.i64(0);
    for (int64_t m : {id - 1, id, id + 1, id & ~int64_t(255), id & ~int64_t(65535), id & ~((int64_t(1) << 24) - 1)})
      markers.insert(m);
  }));
  int checked = 0;
  for (const auto& t : targets)
    for (const auto& u : users)
      for (int64_t last : markers) {
        auto got = count_unread(q, t.type, t.id, u, last);
        ASSERT_TRUE(got) << got.error().message;
        auto want = by_rows(q, t.type, t.id, u, last);
        ASSERT_EQ(got->unread, want.unread) << when << ": " << t.id << " " << u << " after " << last;
        ASSERT_EQ(got->mentions, want.mentions) << when << ": " << t.id << " " << u << " after " << last;
        ++checked;
      }
  EXPECT_GT(checked, 0);
}

// The tallies' rows that count something, as text (zero rows may stay behind).
std::multiset<std::string> tally_rows(Querier& q) {
  std::multiset<std::string> out;
  EXPECT_TRUE(q.query("SELECT target_type, target_id, kind, user_id, span, bucket, n FROM message_tallies WHERE n <> 0",
                      [&](const Row& r) {
                        std::string s;
                        for (int i = 0; i < 7; ++i) s += r.text(i) + "|";
                        out.insert(s);
                      }));
  return out;
}

class MessageTallies : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = testing::fresh_dir("tallies") / "t.db";
    db_ = open_store(file_);
    // "u1" sits inside "u11" and, LIKE being blind to ASCII case, inside "U1" too; "x_1"
    // matches "xa1" through the wildcard and "%" every text. All of that is what a mention
    // of the user means; a text longer than the places tried is read by LIKE alone.
    for (const char* u : {"u1", "u11", "U1", "u2", "x_1", "me", "%"}) add_user(*db_, u);
  }
  std::filesystem::path file_;
  std::unique_ptr<Db> db_;
  const std::vector<Target> targets_{{"channel", "c1"}, {"channel", "c2"}, {"dm", "d1"}, {"dm", "c1"}};
};

TEST_F(MessageTallies, EqualTheRowsAfterEveryKindOfWrite) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> authors{"u1", "u11", "U1", "u2", "x_1", "me", "gone"};
  const std::vector<std::optional<std::string>> mentions{
      "", std::nullopt, R"(["u1"])", R"(["u11"])", R"(["U1","u2"])", "xa1 me", R"(["u3"])", R"(["me","u1"])",
      "ME and X_1", std::string(5000, 'z') + "u2"};
  auto other = Db::open(file_.string());  // another program writing into the same file
  ASSERT_TRUE(other);
  must((*other)->exec_script("PRAGMA busy_timeout=5000"));
  int64_t next = 1;
  int cmid = 0;
  for (int round = 0; round < 6; ++round) {
    Querier& q = round % 2 ? static_cast<Querier&>(**other) : *db_;
    for (int i = 0; i < 120; ++i) {
      // Mostly next ids, sometimes a leap over a bucket edge of one of the spans or onto the
      // last id before one.
      switch (pick(14)) {
        case 0: next += 70000; break;
        case 1: next += 300; break;
        case 2: next += int64_t(1) << 24; break;
        case 3: next = std::max(next + 1, next | 255); break;
        case 4: next = std::max(next + 1, next | 65535); break;
        case 5: next = std::max(next + 1, next | ((int64_t(1) << 24) - 1)); break;
        default: next += 1;
      }
      const auto& t = targets_[pick(targets_.size())];
      must(q.exec("INSERT INTO messages (id, target_type, target_id, author_id, client_msg_id, content, mentions, "
                  "deleted_at, created_at) VALUES (?, ?, ?, ?, ?, 'x', ?, ?, '2026-01-01T00:00:00Z')",
                  next, t.type, t.id, authors[pick(authors.size())], "m" + std::to_string(++cmid),
                  mentions[pick(mentions.size())],
                  pick(8) == 0 ? std::optional<std::string>("2026-01-02T00:00:00Z") : std::nullopt));
    }
    std::vector<int64_t> ids;
    ASSERT_TRUE(q.query("SELECT id FROM messages", [&](const Row& r) { ids.push_back(r.i64(0)); }));
    auto any = [&] { return ids[pick(ids.size())]; };
    for (int i = 0; i < 40; ++i) {
      switch (pick(8)) {
        case 0: must(q.exec("UPDATE messages SET deleted_at = '2026-01-03T00:00:00Z' WHERE id = ?", any())); break;
        case 1: must(q.exec("UPDATE messages SET deleted_at = NULL WHERE id = ?", any())); break;
        case 2: must(q.exec("DELETE FROM messages WHERE id = ?", any())); break;
        case 3:
          must(q.exec("UPDATE messages SET mentions = ? WHERE id = ?", mentions[pick(mentions.size())], any()));
          break;
        case 4: must(q.exec("UPDATE messages SET author_id = ? WHERE id = ?", authors[pick(authors.size())], any())); break;
        case 5: {
          const auto& t = targets_[pick(targets_.size())];
          must(q.exec("UPDATE messages SET target_type = ?, target_id = ? WHERE id = ?", t.type, t.id, any()));
          break;
        }
        case 6: must(q.exec("UPDATE messages SET content = 'edited', edited_at = '2026-01-04T00:00:00Z' WHERE id = ?",
                            any()));
          break;
        case 7: must(q.exec("UPDATE messages SET id = ? WHERE id = ?", ++next, any())); break;
      }
      ids.clear();
      ASSERT_TRUE(q.query("SELECT id FROM messages", [&](const Row& r) { ids.push_back(r.i64(0)); }));
    }
    // Accounts: one made after messages that mention it, one removed, one renamed.
    if (round == 2) add_user(q, "u3");
    if (round == 3) must(q.exec("DELETE FROM users WHERE id = 'u11'"));
    if (round == 4) must(q.exec("UPDATE users SET id = 'u12' WHERE id = 'u2'"));
    expect_exact(*db_, targets_, "after a round of writes");
    if (HasFatalFailure()) return;
  }
  // Counting everything again finds what the triggers kept.
  auto kept = tally_rows(*db_);
  TalliesReport rep;
  must(db_->transaction([&](Tx& tx) { return ensure_message_tallies(tx, true, &rep); }));
  EXPECT_TRUE(rep.rebuilt);
  EXPECT_EQ(tally_rows(*db_), kept);
}

TEST_F(MessageTallies, AChannelDeletedTakesItsCountsAlong) {
  for (int i = 0; i < 5; ++i)
    must(db_->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, mentions, "
                   "created_at) VALUES ('channel', 'c1', 'u2', ?, 'x', '[\"u1\"]', '2026-01-01T00:00:00Z')",
                   "k" + std::to_string(i)));
  auto n = count_unread(*db_, "channel", "c1", "u1", 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->unread, 5);
  EXPECT_EQ(n->mentions, 5);
  must(db_->exec("DELETE FROM messages WHERE target_id = 'c1'"));
  n = count_unread(*db_, "channel", "c1", "u1", 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->unread, 0);
  EXPECT_EQ(n->mentions, 0);
}

// A database of an earlier release: messages and an operator's own objects, no tallies.
TEST(MessageTalliesMigration, AnExistingDatabaseIsCountedOnceAndKeepsItsOwnObjects) {
  auto file = testing::fresh_dir("tallies-migrate") / "t.db";
  {
    auto d = open_store(file);
    std::vector<std::string> objects;
    ASSERT_TRUE(d->query(
        "SELECT type, name FROM sqlite_master WHERE name LIKE 'tally\\_%' ESCAPE '\\' OR name LIKE 'message\\_tall%' "
        "ESCAPE '\\' OR name IN ('idx_messages_mentioning', 'idx_users_id_folded', 'idx_users_id_wild') "
        "ORDER BY type = 'table'",
        [&](const Row& r) { objects.push_back("DROP " + r.text(0) + " " + r.text(1)); }));
    EXPECT_GE(objects.size(), 10u);
    for (const auto& drop : objects) must(d->exec_script(drop));
    for (const char* u : {"a", "b", "c"}) add_user(*d, u);
    for (const char* c : {"c0", "c1", "c2"})
      must(d->exec("INSERT INTO channels (id, name, type, created_at) VALUES (?, ?, 'text', '2026-01-01T00:00:00Z')",
                   c, c));
    // The operator's own: a trigger and an index on messages, a table of its own.
    must(d->exec_script("CREATE TABLE audit_mine (id INTEGER); "
                        "CREATE TRIGGER mine_after AFTER INSERT ON messages BEGIN INSERT INTO audit_mine VALUES "
                        "(NEW.id); END; CREATE INDEX mine_idx ON messages(content)"));
    must(d->exec_script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, mentions, deleted_at, "
        "created_at) SELECT 'channel', 'c' || (i % 3), CASE i % 4 WHEN 0 THEN 'a' WHEN 1 THEN 'b' ELSE 'c' END, "
        "'x' || i, 'hi', CASE WHEN i % 97 = 0 THEN '[\"a\"]' ELSE '' END, "
        "CASE WHEN i % 50 = 0 THEN '2026-01-01T00:00:00Z' END, '2026-01-01T00:00:00Z' FROM n"));
  }
  auto d = Db::open(file.string());
  ASSERT_TRUE(d);
  MigrationReport report;
  must(migrate_tables(**d, schema_tables(), &report));
  EXPECT_TRUE(report.tallies.rebuilt);
  EXPECT_EQ(report.tallies.reason, "missing");
  EXPECT_EQ(report.tallies.messages, 3000 - 60);
  const std::vector<Target> targets{{"channel", "c0"}, {"channel", "c1"}, {"channel", "c2"}};
  expect_exact(**d, targets, "after the migration");

  for (const char* name : {"mine_after", "mine_idx", "audit_mine"}) {
    auto n = (*d)->scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", name);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value_or(0), 1) << name;
  }
  // The next start finds them as declared and counts nothing.
  MigrationReport again;
  must(migrate_tables(**d, schema_tables(), &again));
  EXPECT_FALSE(again.tallies.rebuilt);

  // A trigger someone changed is put back and everything counted again.
  must((*d)->exec_script("DROP TRIGGER tally_messages_delete; CREATE TRIGGER tally_messages_delete AFTER DELETE ON "
                         "messages BEGIN SELECT 1; END; DELETE FROM messages WHERE id % 7 = 0"));
  MigrationReport changed;
  must(migrate_tables(**d, schema_tables(), &changed));
  EXPECT_TRUE(changed.tallies.rebuilt);
  EXPECT_EQ(changed.tallies.reason, "changed");
  expect_exact(**d, targets, "after a changed trigger");
  auto own = (*d)->scalar_int("SELECT COUNT(*) FROM audit_mine");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->value_or(0), 3000);
}

}  // namespace
}  // namespace qirova::db
