// The gateway's forum delete rules and the thread walk, on a real schema.
#include <gtest/gtest.h>

#include "forum/gateway_rules.h"
#include "perm/test_fixture.h"

namespace qirova::forum {
namespace {

// Seeds a forum channel 'f' holding one post with one reply, and a text channel 't'. All four
// users have the role member; 'admin' gets its rights only from the channel's forum_admins list.
class ForumGatewayRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.d);
    ASSERT_TRUE(d->exec_script(R"sql(
INSERT INTO users (id, username, password_hash, role, status, created_at) VALUES
  ('author', 'author', 'x', 'member', 'offline', '2026-01-01'), ('replier', 'replier', 'x', 'member', 'offline', '2026-01-01'),
  ('admin', 'admin', 'x', 'member', 'offline', '2026-01-01'), ('stranger', 'stranger', 'x', 'member', 'offline', '2026-01-01');
INSERT INTO channels (id, name, type, created_by, created_at) VALUES ('f', 'f', 'forum', 'author', '2026-01-01'),
  ('t', 't', 'text', 'author', '2026-01-01');
INSERT INTO forum_channel_settings (channel_id, who_can_post, forum_admins, rate_limit_per_user_interval_sec,
  rate_limit_per_user_daily_max, rate_limit_per_channel_per_min_max, reaction_only_when_denied, updated_at)
  VALUES ('f', '{"mode":"all"}', '{"members":["admin"]}', 0, 50, 10, 0, '2026-01-01');
)sql"));
    root = message("author", std::nullopt);
    reply = message("replier", root);
    // The count starts at 1 to match the one reply, because message() inserts rows without
    // touching reply_count.
    ASSERT_TRUE(d->exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, reply_count, "
                        "last_activity_at, created_at, updated_at) VALUES ('p', ?, 'f', 'author', 't', 1, "
                        "'2026-01-01', '2026-01-01', '2026-01-01')", root));
  }
  // Inserts a channel message directly, past the rules under test, and returns its row id. The
  // counter gives each message its own client_msg_id.
  int64_t message(const std::string& author, std::optional<int64_t> to, const std::string& channel = "f") {
    EXPECT_TRUE(d->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, reply_to_id, "
                        "created_at) VALUES ('channel', ?, ?, ?, 'x', ?, '2026-01-01')",
                        channel, author, "cm" + std::to_string(++n), to));
    return d->last_insert_id();
  }
  // The first dereference unwraps the result, the second the optional value.
  int64_t replyCount() { return **d->scalar_int("SELECT reply_count FROM forum_posts WHERE id = 'p'"); }

  perm::testing::Bound d{"forum-gateway-rules"};
  int64_t root = 0, reply = 0;
  int n = 0;
};

TEST_F(ForumGatewayRules, ThreadWalkIsBounded) {
  int64_t at = root;
  std::vector<int64_t> chain{root};
  // chain[i] sits i links below the opening message. From chain[25] the 26 reads end on chain[0],
  // the opening message; from chain[26] they end on chain[1], one short.
  for (int i = 0; i < 26; ++i) chain.push_back(at = message("replier", at));
  EXPECT_TRUE(FindForumThreadRoot(*d, chain[25])->post);   // 25 links below the opening message
  EXPECT_FALSE(FindForumThreadRoot(*d, chain[26])->post);  // 26 links: outside
  EXPECT_FALSE(FindForumThreadRoot(*d, 987654)->post);      // missing: outside, no error
}

TEST_F(ForumGatewayRules, DeleteRulesAndTheSoftDelete) {
  struct Case {
    const char* who;
    std::optional<std::string> reason;
  };
  // The replier passes as author, the admin through the channel's list, and the stranger is
  // refused. The post must be set in all three cases, since it marks the message as inside a
  // thread.
  for (const auto& c : {Case{"replier", {}}, Case{"admin", {}}, Case{"stranger", "not_owner_or_forum_admin"}}) {
    auto dec = EnforceForumDeletePolicy(*d, c.who, "f", reply);
    ASSERT_TRUE(dec.post) << c.who;
    EXPECT_EQ(dec.refusal ? std::optional<std::string>(dec.refusal->reason) : std::nullopt, c.reason) << c.who;
  }
  // Outside forum channels the rules step aside.
  int64_t plain = message("replier", std::nullopt, "t");
  EXPECT_FALSE(EnforceForumDeletePolicy(*d, "stranger", "t", plain).post);
  // An unknown channel id gives no post either, because a missing channel counts as a non-forum
  // one.
  EXPECT_FALSE(EnforceForumDeletePolicy(*d, "stranger", "missing-channel", plain).post);

  // This copy is reused for the deletes below; only its ids matter there, as the count is lowered
  // in the database row.
  auto post = *EnforceForumDeletePolicy(*d, "replier", "f", reply).post;
  EXPECT_FALSE(*ForumDeleteSoft(*d, post, root, nullptr));  // the opening message stays
  int extra_runs = 0;
  EXPECT_TRUE(*ForumDeleteSoft(*d, post, reply, [&](db::Tx&) -> Status {
    ++extra_runs;
    return {};
  }));
  EXPECT_EQ(extra_runs, 1);
  EXPECT_EQ(replyCount(), 0);
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NOT NULL", reply), 1);
  // The row already has a deletion time, so the update matches nothing and the count step is not
  // reached.
  EXPECT_FALSE(*ForumDeleteSoft(*d, post, reply, nullptr));  // a second time changes nothing
  EXPECT_EQ(replyCount(), 0);                               // and never goes below 0
  // A failing extra step leaves nothing changed.
  int64_t second = message("replier", root);
  // The callback fails after both updates have run, so a row still without a deletion time shows
  // that they were rolled back.
  EXPECT_FALSE(ForumDeleteSoft(*d, post, second, [](db::Tx&) -> Status { return fail("audit failed"); }));
  EXPECT_EQ(**d->scalar_int("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NULL", second), 1);
}

}  // namespace
}  // namespace qirova::forum
