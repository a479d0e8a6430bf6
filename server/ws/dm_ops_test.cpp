// Direct-message operations through the gateway's handlers in one process.
#include "ws/dm_ops.h"

#include <gtest/gtest.h>

#include "ws/msg_send.h"
#include "ws/send_test_fixture.h"

namespace qirova::ws {
namespace {

// Reading consumes the session's queue, and frames with another op are thrown away. Ask once per
// step: a second call sees only what arrived in between.
std::vector<json::object> ofOp(Session& s, std::string_view op) {
  std::vector<json::object> out;
  for (auto& f : got(s))
    if (f.at("op").as_string() == op) out.push_back(f.at("d").as_object());
  return out;
}
// Keeps order and repeats, so comparing the result with Ops{op} demands exactly one frame and no
// others. It empties the queue as ofOp does.
std::vector<std::string> opsOf(Session& s) {
  std::vector<std::string> out;
  for (auto& f : got(s)) out.emplace_back(f.at("op").as_string());
  return out;
}
using Ops = std::vector<std::string>;

// Four users in two separate conversations: a and b share "ab", x and y share "xy". This makes x
// an existing user who is an outsider to "ab", and "xy" an existing conversation closed to a.
struct DMFixture : SendFixture {
  explicit DMFixture(const std::string& tag) : SendFixture(tag) {
    for (auto u : {"a", "b", "x", "y"}) user(u);
    must(d().exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES "
                  "('ab', 'a', 'b', ''), ('xy', 'x', 'y', '')"));
  }
  // The smallest accepted send, addressed to "ab". Tests add attachments or a reply id to the
  // returned object.
  json::object dmSend(const std::string& cmid, const std::string& text = "hi") {
    return {{"client_msg_id", cmid}, {"dm_id", "ab"}, {"content", text}};
  }
};

// Covers three kinds of recipient at once. a1, a2 and b1 subscribe, a3 and b2 belong to
// participants but don't subscribe, and x is no participant. One send from a1 should give it an
// ack, a2 and b1 the full message, a3 and b2 an activity notice, and x nothing.
TEST(DMOps, SendAcknowledgesTheSenderAndTellsTheOtherSessionsOfBothParticipants) {
  DMFixture fx("dm-send");
  auto a1 = fx.session("a"), a2 = fx.session("a"), a3 = fx.session("a");
  auto b1 = fx.session("b"), b2 = fx.session("b"), x = fx.session("x");
  for (auto* s : {a1.get(), a2.get(), b1.get()}) {
    HandleDMSubscribe(*s, payload({{"dm_id", "ab"}}));
    auto sync = ofOp(*s, "DM_MSG_SYNC");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].at("dm_id").as_string(), "ab");
    // A conversation without messages still answers the subscription, with an empty array.
    EXPECT_TRUE(sync[0].at("messages").as_array().empty());
  }
  // Clears what the sessions that didn't subscribe have queued so far; the others were emptied by
  // ofOp above.
  for (auto& s : {a3, b2, x}) taken(*s);

  HandleDMMsgSend(*a1, payload(fx.dmSend("c1")));
  auto acks = ofOp(*a1, "DM_MSG_ACK");
  ASSERT_EQ(acks.size(), 1u);
  // Pins the complete set of ack fields, so adding or dropping one in HandleDMMsgSend fails here.
  EXPECT_EQ(keysOf(acks[0]),
            (std::vector<std::string>{"client_msg_id", "content", "created_at", "dm_id", "message_id", "url_preview"}));
  int64_t id = acks[0].at("message_id").as_int64();
  for (auto* s : {a2.get(), b1.get()}) {
    auto news = ofOp(*s, "DM_MSG_NEW");
    ASSERT_EQ(news.size(), 1u);
    const auto& m = news[0].at("message").as_object();
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"attachment_url", "attachments", "author_id", "content", "created_at",
                                                   "dm_id", "id", "is_pinned", "is_spoiler", "mentions", "pinned_at",
                                                   "pinned_by", "reply_to_id", "url_preview"}));
    EXPECT_EQ(m.at("id").as_int64(), id);
  }
  // Sessions that haven't subscribed learn the last message's id and text, enough to update a
  // conversation list.
  for (auto* s : {a3.get(), b2.get()}) {
    auto act = ofOp(*s, "DM_ACTIVITY");
    ASSERT_EQ(act.size(), 1u);
    EXPECT_EQ(act[0].at("last_message_id").as_int64(), id);
    EXPECT_EQ(act[0].at("last_content").as_string(), "hi");
  }
  EXPECT_TRUE(got(*x).empty());

  // A resend acknowledges the stored message and tells nobody.
  HandleDMMsgSend(*a1, payload(fx.dmSend("c1", "other text")));
  acks = ofOp(*a1, "DM_MSG_ACK");
  ASSERT_EQ(acks.size(), 1u);
  // The repeated "c1" returns the first id although its text differs. The history read further
  // down confirms it by holding one message, not two.
  EXPECT_EQ(acks[0].at("message_id").as_int64(), id);
  for (auto* s : {a2.get(), a3.get(), b1.get(), b2.get()}) EXPECT_TRUE(got(*s).empty());

  // History on subscribe, and the typing signal to every session of the peer only.
  HandleDMSubscribe(*b2, payload({{"dm_id", "ab"}}));
  auto sync = ofOp(*b2, "DM_MSG_SYNC");
  ASSERT_EQ(sync.size(), 1u);
  ASSERT_EQ(sync[0].at("messages").as_array().size(), 1u);
  HandleDMTyping(*a1, payload({{"dm_id", "ab"}}));
  for (auto* s : {b1.get(), b2.get()})
    EXPECT_EQ(json::serialize(ofOp(*s, "DM_TYPING").at(0)), R"({"dm_id":"ab","user_id":"a"})");
  // The typing user's own sessions get nothing, not even a2, which is subscribed.
  for (auto* s : {a1.get(), a2.get(), a3.get()}) EXPECT_TRUE(got(*s).empty());
  HandleDMTyping(*x, payload({{"dm_id", "ab"}}));  // not a participant: silent
  EXPECT_TRUE(got(*x).empty());
  EXPECT_TRUE(got(*b1).empty());
}

// Each refused request must give its own code and message, and the closing count proves that none
// of the sends left a row behind.
TEST(DMOps, RefusalsOfSubscribeAndSend) {
  DMFixture fx("dm-refusals");
  auto a = fx.session("a");
  taken(*a);
  // Details are compared only when the caller passes them; without them the field goes unchecked.
  auto expectError = [&](const std::string& what, const char* code, const char* message,
                         std::optional<std::string> details = std::nullopt) {
    auto d = onlyError(*a, what);
    EXPECT_EQ(d.at("code").as_string(), code) << what;
    EXPECT_EQ(d.at("message").as_string(), message) << what;
    if (details) { EXPECT_EQ(json::serialize(d.at("details")), *details) << what; }
  };
  HandleDMSubscribe(*a, payload({{"dm_id", "xy"}}));
  expectError("outsider", "FORBIDDEN", "Access denied");
  HandleDMSubscribe(*a, payload({{"dm_id", "nope"}}));
  expectError("unknown", "NOT_FOUND", "DM conversation not found");
  HandleDMSubscribe(*a, "{}");
  expectError("empty", "INVALID_PAYLOAD", "dm_id is required");

  // One character past the limit of 10000. The letters are ASCII, so the length is the same in
  // bytes and characters.
  HandleDMMsgSend(*a, payload(fx.dmSend("big", std::string(10001, 'x'))));
  expectError("10001", "VALIDATION_ERROR", "content must not exceed 10000 characters", R"({"client_msg_id":"big"})");
  // The file is put in place first, so the refusal stems from the empty content and not from a
  // missing upload.
  fx.upload("a", "msg_only.png", 10);
  json::object only = fx.dmSend("att", "");
  only["attachments"] = json::array{json::object{{"url", "/uploads/msg_only.png"}}};
  HandleDMMsgSend(*a, payload(only));
  expectError("attachments alone", "VALIDATION_ERROR", "client_msg_id, dm_id, and content are required");
  json::object reply = fx.dmSend("rep");
  // No message has been stored in this test, so the id can't match one.
  reply["reply_to_id"] = 424242;
  HandleDMMsgSend(*a, payload(reply));
  expectError("reply", "VALIDATION_ERROR", "reply_to_id must refer to a message in this conversation",
              R"({"client_msg_id":"rep"})");
  // Done last, so that the refusals above are met while both participants still exist.
  ASSERT_TRUE(fx.d().exec("DELETE FROM users WHERE id = 'b'"));
  HandleDMMsgSend(*a, payload(fx.dmSend("gone")));
  expectError("peer gone", "NOT_FOUND", "DM recipient no longer exists",
              R"({"client_msg_id":"gone","reason":"dm_recipient_gone"})");
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM messages"), 0);
}

// One subscribed and one unsubscribed session per participant show who hears of a change. The
// second half then tries the same operations on messages the caller may not touch.
TEST(DMOps, EditReactPinAndDeleteReachSubscribedParticipantsOnly) {
  DMFixture fx("dm-modify");
  fx.channel("c");
  auto a = fx.session("a"), a_off = fx.session("a");
  auto b = fx.session("b"), b_off = fx.session("b");
  for (auto* s : {a.get(), b.get()}) HandleDMSubscribe(*s, payload({{"dm_id", "ab"}}));
  HandleDMMsgSend(*a, payload(fx.dmSend("m1")));
  int64_t mine = ofOp(*a, "DM_MSG_ACK").at(0).at("message_id").as_int64();
  HandleDMMsgSend(*b, payload(fx.dmSend("m2")));
  int64_t theirs = ofOp(*b, "DM_MSG_ACK").at(0).at("message_id").as_int64();
  // Stores a real channel message, whose id later shows that the direct-message operations reject
  // a message that exists but lies elsewhere.
  HandleMsgSend(*a, payload(basic("chan", "c")));
  int64_t channel_msg = 0;
  for (auto& f : got(*a))
    if (f.at("op").as_string() == "MSG_ACK") channel_msg = f.at("d").at("message_id").as_int64();
  // Drops the frames left by the three sends, so the checks below see only what the changes cause.
  for (auto& s : {a, a_off, b, b_off}) taken(*s);

  // Expects exactly one frame on the subscribed sessions, the one that made the change included,
  // and none on the other two.
  auto both = [&](const char* op) {
    for (auto* s : {a.get(), b.get()}) EXPECT_EQ(opsOf(*s), Ops{op}) << op;
    for (auto* s : {a_off.get(), b_off.get()}) EXPECT_TRUE(got(*s).empty()) << op;
  };
  HandleDMMsgEdit(*a, payload({{"message_id", mine}, {"dm_id", "ab"}, {"content", "edited"}}));
  both("DM_MSG_EDITED");
  HandleDMMsgReact(*b, payload({{"dm_id", "ab"}, {"message_id", mine}, {"emoji", "👍"}}));
  for (auto* s : {a.get(), b.get()}) {
    auto up = ofOp(*s, "MSG_REACT_UPDATE");
    ASSERT_EQ(up.size(), 1u);
    // Reactions share the channel event, so the conversation id arrives under channel_id. The
    // unsubscribed sessions are not read here, but a stray reaction frame would fail the next call
    // to both, which wants them empty.
    EXPECT_EQ(up[0].at("channel_id").as_string(), "ab");
  }
  // b pins a message written by a: unlike editing, pinning is not limited to the author.
  HandleDMMsgPin(*b, payload({{"dm_id", "ab"}, {"message_id", mine}}));
  both("DM_MSG_PIN_UPDATE");
  HandleDMMsgDelete(*a, payload({{"message_id", mine}, {"dm_id", "ab"}}));
  both("DM_MSG_DELETED");
  // The row itself must be gone, not merely marked as deleted.
  EXPECT_EQ(fx.count(("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(mine)).c_str()), 0);

  // Uses b's message, as a's own was deleted just above.
  HandleDMMsgEdit(*a, payload({{"message_id", theirs}, {"dm_id", "ab"}, {"content", "x"}}));
  EXPECT_EQ(onlyError(*a, "peer's").at("message").as_string(), "You can only edit your own messages");
  HandleDMMsgDelete(*a, payload({{"message_id", channel_msg}, {"dm_id", "ab"}}));
  EXPECT_EQ(onlyError(*a, "channel message").at("message").as_string(), "message is not a DM message");
  // The same foreign id gets a different message from edit than from delete, so the two texts are
  // checked separately.
  HandleDMMsgEdit(*a, payload({{"message_id", channel_msg}, {"dm_id", "ab"}, {"content", "x"}}));
  EXPECT_EQ(onlyError(*a, "channel message edit").at("message").as_string(), "Message does not belong to this DM");
  auto x = fx.session("x");
  taken(*x);
  HandleDMMsgReact(*x, payload({{"dm_id", "ab"}, {"message_id", theirs}, {"emoji", "👍"}}));
  EXPECT_EQ(onlyError(*x, "outsider react").at("message").as_string(), "Not a participant of this DM");
}

}  // namespace
}  // namespace qirova::ws
