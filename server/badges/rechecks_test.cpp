// What badge writes re-check when they store: the icon's compare-and-set (an icon
// changed meanwhile answers 409 and keeps the winner's icon, a badge deleted meanwhile
// 404, neither audited), and the rows a grant names, the acting account among them.
#include <gtest/gtest.h>

#include "badges/service.h"
#include "db/init.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"

namespace qirova::badges {
namespace {

struct BadgeRechecks : ::testing::Test {
  void SetUp() override {
    dir = db::testing::fresh_dir("badge-icon");
    auto d = db::Db::open((dir / "t.db").string());
    ASSERT_TRUE(d);
    store = std::move(*d);
    db::apply_pragmas(*store);
    ASSERT_TRUE(db::migrate_tables(*store, db::schema_tables()));
    // Creating a badge and granting one both require the acting account's row, so the fixture
    // starts with it.
    ASSERT_TRUE(store->exec("INSERT INTO users (id, username, password_hash, role) VALUES ('own', 'own', 'x', 'owner')"));
    deps = Deps{store.get(), (dir / "uploads").string()};
  }
  void TearDown() override {
    // The store goes before the directory, so the database is closed by the time its file is
    // deleted.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // `sql` must have one placeholder, bound to `arg`. A failed read gives -1, so it is not mistaken
  // for zero rows.
  int64_t count(const std::string& sql, const std::string& arg) {
    auto n = store->scalar_int(sql, arg);
    return n && *n ? **n : -1;
  }
  int64_t audits() {
    auto n = store->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ?", std::string("update_badge"));
    return n && *n ? **n : -1;
  }
  std::filesystem::path dir;
  std::unique_ptr<db::Db> store;
  Deps deps;
  Actor actor{.user_id = "own"};
};

TEST_F(BadgeRechecks, AStaleOrDeletedBadgeIsRefusedByWhatHappenedToIt) {
  struct Case {
    const char* what;
    const char* meanwhile;  // run between the read and the swap
    int status;
    const char* message;
  } cases[] = {
      {"unchanged", "", 200, ""},
      {"icon changed", "UPDATE badges SET icon = '/uploads/badge_00000000_winner.png' WHERE id = ?", 409,
       "Badge changed or was deleted meanwhile"},
      {"deleted", "DELETE FROM badges WHERE id = ?", 404, "Badge not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The badge is made without an icon, and `b` keeps that state while `meanwhile` changes the
    // stored row behind it.
    auto b = CreateBadge(deps, actor, BadgeFields{{"name", std::string(c.what)}});
    ASSERT_TRUE(b);
    const int64_t audits_before = audits();
    if (*c.meanwhile) {
      ASSERT_TRUE(store->exec(c.meanwhile, b->id));
    }
    // Unchanged, the row matches and comes back with the new url. With a changed icon the
    // compare-and-set matches nothing and the follow-up read still finds the row, so 409. For a
    // deleted badge that read finds none, so 404.
    auto after = SetBadgeIcon(deps, actor, *b, "/uploads/badge_11111111_mine.png");
    if (c.status == 200) {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->icon, "/uploads/badge_11111111_mine.png");
      EXPECT_EQ(audits(), audits_before + 1);
      continue;
    }
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().status, c.status);
    EXPECT_EQ(after.error().message, c.message);
    // SetBadgeIcon audits only after a matched write, so both refusals leave the count alone.
    EXPECT_EQ(audits(), audits_before);
    auto stored = store->scalar_text("SELECT icon FROM badges WHERE id = ?", b->id);
    ASSERT_TRUE(stored);
    if (c.status == 409) {
      EXPECT_EQ(stored->value_or(""), "/uploads/badge_00000000_winner.png");
    }
  }
}

// A grant whose badge, holder or granter is gone stores nothing and says which.
TEST_F(BadgeRechecks, AGrantNamingARowThatIsGoneStoresNothing) {
  ASSERT_TRUE(store->exec("INSERT INTO users (id, username, password_hash, role) VALUES ('mem', 'mem', 'x', 'member')"));
  ASSERT_TRUE(store->exec("INSERT INTO user_groups (id, name, type) VALUES ('g1', 'g1', 'custom')"));
  struct Case {
    const char* what;
    // Each statement takes the badge id as its one argument. `SELECT ?` changes nothing; in the
    // deletes the test on ? only gives that argument a place, while the fixed id picks the row.
    const char* gone;  // run before the grant; ? is the badge id
    bool to_group;
    int status;
    const char* message;
  } cases[] = {
      {"all there, user", "SELECT ?", false, 201, ""},
      {"all there, group", "SELECT ?", true, 201, ""},
      {"granter removed, user", "DELETE FROM users WHERE id = 'own' AND ? <> ''", false, 401, "Invalid or expired token"},
      {"granter removed, group", "DELETE FROM users WHERE id = 'own' AND ? <> ''", true, 401, "Invalid or expired token"},
      {"holder removed", "DELETE FROM users WHERE id = 'mem' AND ? <> ''", false, 404, "User not found"},
      {"group deleted", "DELETE FROM user_groups WHERE id = 'g1' AND ? <> ''", true, 404, "User group not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back what the case before deleted; IGNORE passes over rows that are still there. It
    // must come before CreateBadge, which needs the 'own' row.
    ASSERT_TRUE(store->exec("INSERT OR IGNORE INTO users (id, username, password_hash, role) VALUES "
                            "('own', 'own', 'x', 'owner'), ('mem', 'mem', 'x', 'member')"));
    ASSERT_TRUE(store->exec("INSERT OR IGNORE INTO user_groups (id, name, type) VALUES ('g1', 'g1', 'custom')"));
    // A new badge for each case, so the holder rows counted below start at 0.
    auto b = CreateBadge(deps, actor, BadgeFields{{"name", std::string(c.what)}});
    ASSERT_TRUE(b);
    ASSERT_TRUE(store->exec(c.gone, b->id));
    // The pattern takes in both `grant_badge` and `grant_badge_group`, so one count serves users
    // and groups.
    const int64_t audits_before = count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE ?", "grant_badge%");
    // 201 stands for a grant that was made; the functions carry a status only in a refusal.
    int status = 201;
    std::string message;
    // A missing user or group is already refused by the grant function's own check before its
    // transaction. A removed granter passes that check and is refused by the re-check inside the
    // transaction, before the insert.
    if (c.to_group) {
      auto g = GrantBadgeGroup(deps, actor, b->id, std::string("g1"));
      if (!g) status = g.error().status, message = g.error().message;
    } else {
      auto g = GrantBadge(deps, actor, b->id, std::string("mem"));
      if (!g) status = g.error().status, message = g.error().message;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
    const int64_t rows = count("SELECT COUNT(*) FROM user_badges WHERE badge_id = ?", b->id) +
                         count("SELECT COUNT(*) FROM badge_user_groups WHERE badge_id = ?", b->id);
    EXPECT_EQ(rows, c.status == 201 ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE ?", "grant_badge%"),
              audits_before + (c.status == 201 ? 1 : 0));
  }
  // A creator removed meanwhile creates no badge.
  ASSERT_TRUE(store->exec("DELETE FROM users WHERE id = 'own'"));
  // With the 'own' row gone the INSERT's EXISTS test selects nothing, and zero rows is answered as
  // the actor being gone, a 401.
  auto orphan = CreateBadge(deps, actor, BadgeFields{{"name", std::string("orphan")}});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().status, 401);
  EXPECT_EQ(count("SELECT COUNT(*) FROM badges WHERE name = ?", "orphan"), 0);
}

}  // namespace
}  // namespace qirova::badges
