/*
 * Runs the status updates against a fresh database holding an offline, a banned and a dnd account,
 * reading each result back through ReadUserCard.
 */
#include "presence/presence.h"

#include <gtest/gtest.h>

#include "db/init.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/test_fixture.h"

namespace qirova::presence {
namespace {

// Online only from offline and never for a banned account; offline only from online.
TEST(Presence, StoredStatusMoves) {
  auto dir = db::testing::fresh_dir("presence");
  auto d = db::init((dir / "t.db").string(), "", "presence-test-secret-0123456789abcdef01", "", false, nullptr);
  ASSERT_TRUE(d) << d.error().message;
  db::Db& db = **d;
  for (const char* id : {"u", "banned", "dnd"}) {
    db::User u;
    u.id = id;
    u.username = id;
    u.password_hash = "x";
    u.status = std::string(id) == "dnd" ? "dnd" : "offline";
    ASSERT_TRUE(db::insert(db, u));
  }
  ASSERT_TRUE(db.exec("UPDATE users SET banned_at = CURRENT_TIMESTAMP WHERE id = 'banned'"));
  // Dereferences both the result and the optional, so it may be asked only for ids inserted above.
  auto status = [&](const char* id) { return (*ReadUserCard(db, id))->status; };

  ASSERT_TRUE(MarkOnline(db, "u"));
  // Succeeds although the ban keeps the row from matching; only the status read back shows that
  // nothing changed.
  ASSERT_TRUE(MarkOnline(db, "banned"));
  EXPECT_EQ(status("u"), "online");
  EXPECT_EQ(status("banned"), "offline");

  ASSERT_TRUE(MarkOffline(db, "u"));
  ASSERT_TRUE(MarkOffline(db, "dnd"));
  EXPECT_EQ(status("u"), "offline");
  EXPECT_EQ(status("dnd"), "dnd");

  // An unknown id is a successful read with an empty optional, not an error.
  auto gone = ReadUserCard(db, "nobody");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace qirova::presence
