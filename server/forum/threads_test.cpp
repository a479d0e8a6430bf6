// The chain walks of a reply target and of a reaction, on a real schema.
#include <gtest/gtest.h>

#include "db/relations_testing.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"
#include "forum/edit_delete.h"
#include "forum/threads.h"

namespace qirova::forum {
namespace {

class ForumChains : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Db::open((db::testing::fresh_dir("forum-chains") / "t.db").string());
    ASSERT_TRUE(d);
    db = std::move(*d);
    ASSERT_TRUE(db::migrate_tables(*db, db::schema_tables()));
    ASSERT_TRUE(db::testing::drop_relations(*db));  // rows name authors and channels not stored
    // A root and a chain of 30 replies, each answering the one before.
    ids.push_back(message(std::nullopt));
    for (int i = 0; i < 30; ++i) ids.push_back(message(ids.back()));
    ASSERT_TRUE(db->exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, reaction_count, "
                         "last_activity_at, created_at, updated_at) VALUES ('p', ?, 'c', 'u', 't', 0, '2026-01-01', "
                         "'2026-01-01', '2026-01-01')",
                         ids[0]));
  }
  int64_t message(std::optional<int64_t> reply_to) {
    auto r = db->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, reply_to_id, "
                      "created_at) VALUES ('channel', 'c', 'u', ?, 'x', ?, '2026-01-01')",
                      "cm" + std::to_string(ids.size()), reply_to);
    EXPECT_TRUE(r);
    return db->last_insert_id();
  }
  int64_t reactions() { return **db->scalar_int("SELECT reaction_count FROM forum_posts WHERE id = 'p'"); }

  std::unique_ptr<db::Db> db;
  std::vector<int64_t> ids;  // ids[k] is k steps below the root
};

TEST_F(ForumChains, ReplyTargetWithinTwentyTwoSteps) {
  EXPECT_TRUE(*ReplyChainBelongsToPost(*db, ids[0], ids[0]));
  EXPECT_TRUE(*ReplyChainBelongsToPost(*db, ids[22], ids[0]));
  EXPECT_FALSE(*ReplyChainBelongsToPost(*db, ids[23], ids[0]));
  EXPECT_FALSE(*ReplyChainBelongsToPost(*db, 987654, ids[0]));
  EXPECT_FALSE(*ReplyChainBelongsToPost(*db, ids[3], ids[5]));  // above the named root
}

TEST_F(ForumChains, ReactionCountFollowsTheChain) {
  UpdateForumPostReactionCount(*db, ids[22], +1);
  EXPECT_EQ(reactions(), 1);
  UpdateForumPostReactionCount(*db, ids[23], +1);  // beyond the walk: no post found
  EXPECT_EQ(reactions(), 1);
  UpdateForumPostReactionCount(*db, ids[0], -1);
  EXPECT_EQ(reactions(), 0);
  UpdateForumPostReactionCount(*db, 987654, +1);
  EXPECT_EQ(reactions(), 0);
}

TEST_F(ForumChains, ThreadCollectionSurvivesACycle) {
  // A damaged row pointing the root back into its own thread.
  ASSERT_TRUE(db->exec("UPDATE messages SET reply_to_id = ? WHERE id = ?", ids[5], ids[0]));
  auto all = ThreadMessageIDs(*db, ids[0]);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), ids.size());
}

}  // namespace
}  // namespace qirova::forum
