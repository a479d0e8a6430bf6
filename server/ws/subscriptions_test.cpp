/*
 * Drives the subscribe and unsubscribe handlers through handleMessage on a fixture's database and
 * cache, then checks the frames the session queued. Each session test first calls taken(*s) to
 * discard what a new session already holds, so a later call returns just the answer under test.
 * The final test needs no session: it converts one message to its payload and compares the whole
 * serialized text.
 */
#include "ws/subscriptions.h"

#include <gtest/gtest.h>

#include "ws/bootstrap_test_fixture.h"
#include "ws/message_payload.h"
#include "ws/ops.h"

namespace qirova::ws {
namespace {
using namespace testing;
using Strs = std::vector<std::string>;

// Alphabetical, like the serialized payload. Lists are compared whole and in order, so a new
// payload member has to be added here in its sorted place.
const Strs kMessageKeys = {"attachment_url", "attachments", "author_id", "channel_id", "content",
                           "created_at",     "id",          "is_pinned", "is_spoiler", "mentions",
                           "pinned_at",      "pinned_by",   "reactions", "reply_to_id", "url_preview"};

// Takes the queued frames and expects exactly one, a MSG_SYNC. ADD_FAILURE is used because the
// ASSERT macros need a void function; after a failure the empty object makes the caller's next
// at() throw instead of reading a wrong frame.
json::object onlySync(Session& s) {
  auto frames = taken(s);
  if (frames.size() != 1 || frames[0].at("op").as_string() != "MSG_SYNC") {
    ADD_FAILURE() << "expected one MSG_SYNC, got " << frames.size() << " frames";
    return {};
  }
  return frames[0].at("d").as_object();
}

// Keeps the payload order, so comparing the result checks the order of the history as well as its
// content.
std::vector<int64_t> messageIDs(const json::object& sync) {
  std::vector<int64_t> ids;
  for (auto& m : sync.at("messages").as_array()) ids.push_back(m.at("id").as_int64());
  return ids;
}

// All payloads run on one session. The first three fail in parsing, the next three parse to an
// empty id, and the last two get as far as the access check.
TEST(Subscribe, RefusalsAreErrorFramesWithExactCodesAndDetails) {
  Fixture fx("sub-refusals");
  fx.user("mem");
  // No fx.member call follows, so "mem" is outside this channel and gets FORBIDDEN, while the
  // absent "nope" gets NOT_FOUND.
  fx.channel("secret", 0, 1);
  auto s = fx.session("mem");
  taken(*s);
  struct Case {
    const char* payload;
    const char* code;
    const char* message;
    const char* details;  // serialized, or null for none
  } cases[] = {
      {"not json", "INVALID_PAYLOAD", "Invalid SUBSCRIBE payload", nullptr},
      {"[1]", "INVALID_PAYLOAD", "Invalid SUBSCRIBE payload", nullptr},
      {R"({"channel_id":5})", "INVALID_PAYLOAD", "Invalid SUBSCRIBE payload", nullptr},
      {"null", "INVALID_PAYLOAD", "channel_id is required", nullptr},
      {"{}", "INVALID_PAYLOAD", "channel_id is required", nullptr},
      {R"({"channel_id":""})", "INVALID_PAYLOAD", "channel_id is required", nullptr},
      {R"({"channel_id":"nope"})", "NOT_FOUND", "Channel not found", R"({"channel_id":"nope"})"},
      {R"({"channel_id":"secret"})", "FORBIDDEN", "not a member of this private channel",
       R"({"channel_id":"secret"})"},
  };
  for (const auto& c : cases) {
    handleMessage(*s, "SUBSCRIBE", c.payload);
    auto frames = taken(*s);
    // Fatal on purpose: frames[0] below must not be read from an empty list.
    ASSERT_EQ(frames.size(), 1u) << c.payload;
    EXPECT_EQ(frames[0].at("op").as_string(), "ERROR") << c.payload;
    const auto& d = frames[0].at("d").as_object();
    EXPECT_EQ(d.at("code").as_string(), c.code) << c.payload;
    EXPECT_EQ(d.at("message").as_string(), c.message) << c.payload;
    // Without details the member has to be absent, not null, which is why the key list is compared
    // in both branches.
    if (c.details) {
      EXPECT_EQ(keysOf(d), (Strs{"code", "details", "message"})) << c.payload;
      EXPECT_EQ(json::serialize(d.at("details")), c.details) << c.payload;
    } else {
      EXPECT_EQ(keysOf(d), (Strs{"code", "message"})) << c.payload;
    }
  }
  // Each refusal returns before Subscribe is called, so no payload above may leave a subscription
  // behind.
  EXPECT_TRUE(s->SubscriptionKeys().empty());
}

TEST(Subscribe, VisibleChannelGetsHistoryFromTheDatabaseThenTheCache) {
  Fixture fx("sub-history");
  fx.user("mem");
  fx.user("other");
  fx.channel("c1", 0);
  fx.channel("elsewhere", 0);
  // m1 gets mentions, attachments and a reaction, while m3 gets the pin, reply and preview
  // columns. Between them the optional fields are seen both filled and empty.
  int64_t m1 = fx.message("c1", "other", "first", R"(["mem"])");
  // This row and the one in "elsewhere" must stay out of the history; the id check for {m1, m3}
  // proves both.
  fx.message("c1", "other", "deleted", "", /*deleted=*/true);
  int64_t m3 = fx.message("c1", "mem", "second");
  fx.message("elsewhere", "other", "not this channel");
  fx.d().exec("INSERT INTO message_attachments (message_id, position, url, filename) VALUES (?, 0, '/uploads/a.png', "
              "'a.png'), (?, 1, '/uploads/b.png', 'b.png')",
              m1, m1);
  fx.d().exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (?, 'other', '+1')", m1);
  // The stored time has a fraction and an offset; the payload must show it as whole seconds with a
  // Z.
  fx.d().exec("UPDATE messages SET is_pinned = 1, pinned_by = 'other', pinned_at = '2026-01-02 03:04:05.5+00:00', "
              "reply_to_id = ?, url_preview = '{\"title\":\"t\"}' WHERE id = ?",
              m1, m3);

  auto s = fx.session("mem");
  taken(*s);
  handleMessage(*s, "SUBSCRIBE", R"({"channel_id":"c1"})");
  auto sync = onlySync(*s);
  EXPECT_EQ(keysOf(sync), (Strs{"channel_id", "limit", "messages", "server_time"}));
  EXPECT_EQ(sync.at("channel_id").as_string(), "c1");
  // This fixture sets no cache size of its own. The capacity test below passes 3 and gets 3 back,
  // so limit follows the cache's size per channel.
  EXPECT_EQ(sync.at("limit").as_int64(), 200);
  EXPECT_EQ(messageIDs(sync), (std::vector<int64_t>{m1, m3}));
  EXPECT_TRUE(s->IsSubscribed("c1"));

  const auto& first = sync.at("messages").as_array()[0].as_object();
  EXPECT_EQ(keysOf(first), kMessageKeys);
  // The single URL repeats the attachment at position 0; the full list holds both.
  EXPECT_EQ(first.at("attachment_url").as_string(), "/uploads/a.png");
  EXPECT_EQ(first.at("attachments").as_array().size(), 2u);
  EXPECT_EQ(json::serialize(first.at("reactions")), R"([{"emoji":"+1","count":1,"user_ids":["other"]}])");
  // Mentions travel as a string of JSON text, not as an array, and so does url_preview below.
  EXPECT_EQ(first.at("mentions").as_string(), R"(["mem"])");
  EXPECT_TRUE(first.at("pinned_at").is_null());
  EXPECT_TRUE(first.at("url_preview").is_null());
  EXPECT_TRUE(first.at("reply_to_id").is_null());
  EXPECT_EQ(first.at("is_pinned").as_int64(), 0);

  const auto& second = sync.at("messages").as_array()[1].as_object();
  EXPECT_TRUE(second.at("attachment_url").is_null());
  EXPECT_TRUE(second.at("attachments").as_array().empty());
  EXPECT_TRUE(second.at("reactions").as_array().empty());
  EXPECT_TRUE(second.at("mentions").is_null());
  EXPECT_EQ(second.at("pinned_at").as_string(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(second.at("pinned_by").as_string(), "other");
  EXPECT_EQ(second.at("reply_to_id").as_int64(), m1);
  EXPECT_EQ(second.at("url_preview").as_string(), R"({"title":"t"})");
  // Only the shape is checked: a time such as 2026-01-02T03:04:05Z has 20 characters.
  EXPECT_EQ(second.at("created_at").as_string().size(), 20u);

  // The miss filled the cache; the next subscriber is served from it, so a message
  // only the cache knows shows up.
  auto cached = fx.cache->Get("c1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 2u);
  cache::CachedMessage extra;
  // No database row has been inserted for this message, so seeing 999 in the answer shows that the
  // database was not read again.
  extra.ID = 999;
  extra.ChannelID = "c1";
  extra.AuthorID = "other";
  extra.CreatedAt = "2026-01-01T00:00:00Z";
  fx.cache->Append("c1", extra);
  handleMessage(*s, "SUBSCRIBE", R"({"channel_id":"c1"})");
  EXPECT_EQ(messageIDs(onlySync(*s)), (std::vector<int64_t>{m1, m3, 999}));
  // Subscribing twice to the same channel leaves one key.
  EXPECT_EQ(s->SubscriptionKeys(), Strs{"c1"});
}

// With room for 3 of 5 messages, the two oldest (ids[0] and ids[1]) fall out and the rest stay
// oldest first.
TEST(Subscribe, HistoryHoldsTheNewestUpToCapacityAndEmptyChannelsAreCached) {
  Fixture fx("sub-capacity", /*cache_per_channel=*/3);
  fx.user("mem");
  fx.channel("busy", 0);
  fx.channel("quiet", 1);
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(fx.message("busy", "mem", "m" + std::to_string(i)));
  auto s = fx.session("mem");
  taken(*s);
  handleMessage(*s, "SUBSCRIBE", R"({"channel_id":"busy"})");
  auto sync = onlySync(*s);
  EXPECT_EQ(sync.at("limit").as_int64(), 3);
  EXPECT_EQ(messageIDs(sync), (std::vector<int64_t>{ids[2], ids[3], ids[4]}));

  handleMessage(*s, "SUBSCRIBE", R"({"channel_id":"quiet"})");
  EXPECT_TRUE(onlySync(*s).at("messages").as_array().empty());
  // An empty channel must leave an entry that exists but holds nothing, so that a later lookup can
  // tell it from a miss.
  auto entry = fx.cache->Get("quiet");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->empty());
}

// Same channel setup as "secret" above, but with a member row, which is what turns the refusal
// into a history.
TEST(Subscribe, PrivateChannelOfTheUserIsVisible) {
  Fixture fx("sub-private");
  fx.user("mem");
  fx.channel("mine", 0, 1);
  fx.member("mine", "mem");
  auto s = fx.session("mem");
  taken(*s);
  handleMessage(*s, "SUBSCRIBE", R"({"channel_id":"mine"})");
  EXPECT_EQ(onlySync(*s).at("channel_id").as_string(), "mine");
}

TEST(Unsubscribe, RemovesTheSubscriptionAndNeverAnswers) {
  Fixture fx("unsub");
  fx.user("mem");
  auto s = fx.session("mem");
  taken(*s);
  // Subscribes on the session directly. No channel rows are needed, because unsubscribing looks
  // nothing up.
  s->Subscribe("c1");
  s->Subscribe("c2");
  // Unreadable payloads, empty ids and ids never subscribed to all change nothing; only the last
  // entry removes a key, which leaves "c2".
  for (const char* p : {"not json", "null", "{}", R"({"channel_id":""})", R"({"channel_id":7})",
                        R"({"channel_id":"unknown"})", R"({"channel_id":"c1"})"})
    handleMessage(*s, "UNSUBSCRIBE", p);
  EXPECT_TRUE(taken(*s).empty());
  EXPECT_EQ(s->SubscriptionKeys(), Strs{"c2"});
}

// The conversation id from target_id goes out as channel_id. With no lookup data passed,
// attachments and reactions become empty arrays rather than null, and 1700000000 seconds becomes
// 2023-11-14T22:13:20Z.
TEST(MessagePayload, DirectMessageCarriesTheConversationIDAndMapsMayBeMissing) {
  db::Message m;
  m.id = 7;
  m.target_type = "dm";
  m.target_id = "conv-1";
  m.author_id = "a";
  m.content = "hello";
  m.created_at = time::from_unix_seconds(1700000000);
  auto c = ToCachedMessage(m);
  std::vector<cache::CachedMessage> list{c};
  auto out = ConvertToMessagePayload(list, nullptr, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::serialize(out[0]),
            R"({"attachment_url":null,"attachments":[],"author_id":"a","channel_id":"conv-1","content":"hello",)"
            R"("created_at":"2023-11-14T22:13:20Z","id":7,"is_pinned":0,"is_spoiler":0,"mentions":null,)"
            R"("pinned_at":null,"pinned_by":"","reactions":[],"reply_to_id":null,"url_preview":null})");
}

}  // namespace
}  // namespace qirova::ws
