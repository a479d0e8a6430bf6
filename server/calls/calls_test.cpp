/*
 * Runs the call functions against a database file set up by db::init, with the subscriber hook
 * replaced by a recorder. Each test starts from one conversation, dm-1 between users a and b, and
 * checks returned values together with the stored rows. The recorder shows which events were sent.
 */
#include "calls/calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/init.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "db/test_fixture.h"
#include "hooks/hooks.h"

namespace qirova::calls {
namespace {

struct CallsStore : ::testing::Test {
  std::unique_ptr<db::Db> db;
  std::vector<std::string> sent;  // op + " " + key per DM_MSG_NEW sent

  void SetUp() override {
    auto dir = db::testing::fresh_dir("calls");
    auto d = db::init((dir / "t.db").string(), "", "calls-test-secret-0123456789abcdef0123", "", false, nullptr);
    ASSERT_TRUE(d) << d.error().message;
    db = std::move(*d);
    db::DMConversation c{"dm-1", "a", "b", {}};
    ASSERT_TRUE(db::insert(*db, c));
    // The lambda holds `this` and is installed outside the fixture object, so TearDown has to
    // remove it before the fixture is destroyed.
    hooks::SetSubscribersSender([this](std::string_view key, const std::vector<std::string>&, std::string_view op,
                                       const boost::json::value&) { sent.push_back(std::string(op) + " " + std::string(key)); });
  }
  void TearDown() override { hooks::SetSubscribersSender(nullptr); }

  // An absent value becomes -1, which no COUNT can return, so it cannot pass for an expected 0.
  int64_t count(const char* sql) { return db->scalar_int(sql)->value_or(-1); }
};

// A conversation removed before the write gets neither a history row nor a message,
// and nobody is told of a message that was not stored.
TEST_F(CallsStore, WritesNeedTheConversation) {
  EXPECT_EQ(RecordRinging(*db, "h-1", "dm-1", "a", "b"), true);
  PostSystemMessage(*db, "dm-1", "[call:started]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM call_histories WHERE dm_id = 'dm-1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_id = 'dm-1' AND author_id = 'system'"), 1);
  EXPECT_EQ(sent, (std::vector<std::string>{"DM_MSG_NEW dm:dm-1"}));

  EXPECT_EQ(RecordRinging(*db, "h-2", "dm-gone", "a", "b"), false);
  PostSystemMessage(*db, "dm-gone", "[call:missed]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM call_histories WHERE dm_id = 'dm-gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_id = 'dm-gone'"), 0);
  // Still the single event from dm-1: the post to dm-gone added none.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(CallsStore, CloseHistoryTellsAnsweredFromUnanswered) {
  RecordRinging(*db, "h-1", "dm-1", "a", "b");
  // The row is still "ringing" and the flag is false, so neither sign of an answer is present.
  EXPECT_EQ(CloseHistory(*db, "h-1", false), "[call:cancelled]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM call_histories WHERE id = 'h-1' AND status = 'cancelled' AND ended_at IS NOT NULL"), 1);

  RecordRinging(*db, "h-2", "dm-1", "a", "b");
  SetStatus(*db, "h-2", "connected", Stamp::Started);
  // The start was stamped just before, so less than a second has passed and the division gives
  // 0:00.
  EXPECT_EQ(CloseHistory(*db, "h-2", false), "[call:ended:0:00]");  // answered by its stored status
  EXPECT_EQ(count("SELECT COUNT(*) FROM call_histories WHERE id = 'h-2' AND status = 'completed'"), 1);
}

TEST_F(CallsStore, CalleeAndParticipants) {
  // A refusal turns into an empty string here, which fails the comparison instead of reading a
  // value that is not there.
  EXPECT_EQ(Callee(*db, "dm-1", "a").value_or(""), "b");
  EXPECT_EQ(Callee(*db, "dm-1", "b").value_or(""), "a");
  EXPECT_EQ(Callee(*db, "dm-1", "c").error().code, "FORBIDDEN");
  EXPECT_EQ(Callee(*db, "dm-2", "a").error().code, "NOT_FOUND");
  EXPECT_TRUE(*IsParticipant(*db, "dm-1", "b"));
  EXPECT_FALSE(*IsParticipant(*db, "dm-1", "c"));
  EXPECT_TRUE(*ConversationExists(*db, "dm-1"));
  EXPECT_FALSE(*ConversationExists(*db, "dm-2"));
}

TEST_F(CallsStore, Bitrate) {
  EXPECT_EQ(Bitrate(*db), 128);  // unset
  // The upsert keeps one settings row and replaces its value each round. 8 and 320 are the
  // accepted ends, 7 and 321 the first values outside them, and "x" takes the path where parsing
  // throws.
  for (auto [v, want] : std::vector<std::pair<const char*, int64_t>>{
           {"64", 64}, {"8", 8}, {"320", 320}, {"7", 128}, {"321", 128}, {"x", 128}, {"", 128}}) {
    ASSERT_TRUE(db->exec("INSERT INTO server_settings (`key`, value) VALUES ('dm_call_bitrate', ?) "
                         "ON CONFLICT(`key`) DO UPDATE SET value = excluded.value",
                         std::string(v)));
    EXPECT_EQ(Bitrate(*db), want) << v;
  }
}

}  // namespace
}  // namespace qirova::calls
