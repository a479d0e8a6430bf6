// The icon's compare-and-set: an icon changed meanwhile answers 409 and keeps the
// winner's icon; a badge deleted meanwhile answers 404; neither writes an audit row.
#include <gtest/gtest.h>

#include "badges/service.h"
#include "db/init.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"

namespace qirova::badges {
namespace {

struct IconSwap : ::testing::Test {
  void SetUp() override {
    dir = db::testing::fresh_dir("badge-icon");
    auto d = db::Db::open((dir / "t.db").string());
    ASSERT_TRUE(d);
    store = std::move(*d);
    db::apply_pragmas(*store);
    ASSERT_TRUE(db::migrate_tables(*store, db::schema_tables()));
    // CreateBadge stores nothing unless its actor has a users row, so 'own' must exist before any
    // case runs.
    ASSERT_TRUE(store->exec("INSERT INTO users (id, username, password_hash, role) VALUES ('own', 'own', 'x', 'owner')"));
    // `deps` keeps a raw pointer to the database that `store` owns.
    deps = Deps{store.get(), (dir / "uploads").string()};
  }
  void TearDown() override {
    // Closed first, so the database file is no longer open when its directory is removed.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  int64_t audits() {
    auto n = store->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ?", std::string("update_badge"));
    // -1 marks a failed read, a value no real count can have.
    return n && *n ? **n : -1;
  }
  std::filesystem::path dir;
  std::unique_ptr<db::Db> store;
  Deps deps;
  Actor actor{.user_id = "own"};
};

TEST_F(IconSwap, AStaleOrDeletedBadgeIsRefusedByWhatHappenedToIt) {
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
    // `b` is a snapshot taken before any icon was set. The swap receives it after `meanwhile` has
    // run, so in the second case the stored winner no longer equals the snapshot's icon and the
    // UPDATE matches no row.
    auto b = CreateBadge(deps, actor, BadgeFields{{"name", std::string(c.what)}});
    ASSERT_TRUE(b);
    // Taken after the create, which audits under another action, so only a swap that succeeds adds
    // 1.
    const int64_t audits_before = audits();
    if (*c.meanwhile) {
      ASSERT_TRUE(store->exec(c.meanwhile, b->id));
    }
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
    EXPECT_EQ(audits(), audits_before);
    auto stored = store->scalar_text("SELECT icon FROM badges WHERE id = ?", b->id);
    ASSERT_TRUE(stored);
    // The deleted case has no row left to hold an icon, so only the 409 checks it.
    if (c.status == 409) {
      EXPECT_EQ(stored->value_or(""), "/uploads/badge_00000000_winner.png");
    }
  }
}

}  // namespace
}  // namespace qirova::badges
