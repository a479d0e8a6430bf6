// The forum rules of MSG_SEND seen from outside: replies into forum threads over
// the real gateway.
#include "forum/http_fixture.h"

namespace qirova::forum::testing {
namespace {

// Checks how the gateway treats replies, deletes and reactions in forum threads, by sending real
// frames and then reading the stored rows. One server serves the whole suite, so each test opens a
// forum under its own name through forumWithPost and uses its own client message ids. Replies go
// out through sendReply, which waits in answer for the ack or the error; arrives watches for
// broadcast frames, or for their absence. Both take frames from the connection's pending queue and
// discard what they skip, so the order of these calls matters.
class ForumGatewayHttp : public ::testing::Test {
 protected:
  // Runs once before the first test. "quick" sends only in the limiter test, so no other test's
  // replies count against its interval.
  static void SetUpTestSuite() {
    srv = new ForumServer();
    for (auto u : {"opener", "member", "other", "quick", "mod"}) srv->user(u);
    srv->grant("mod", "moderate_messages");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // A forum channel without posting interval, and a post in it by the opener: {channel, post id, root message id}.
  static std::tuple<std::string, std::string, int64_t> forumWithPost(const std::string& name) {
    std::string ch = srv->channel(name);
    // Without this the default limits could refuse a test's quick succession of replies for a
    // reason the test is not about.
    srv->settings(ch, "rate_limit_per_user_interval_sec = 0, rate_limit_per_channel_per_min_max = 100");
    auto r = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "opener", json::object{{"title", "t"}, {"body", "b"}});
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_EQ(r.status, 201) << json::serialize(r.body);
    return {ch, std::string(r.at("post").at("id").as_string()), r.at("post").at("message_id").as_int64()};
  }
  // Reads the counter stored on the post, not the number of reply rows, since keeping that counter
  // right is what the tests check.
  static int64_t replies(const std::string& post) {
    return srv->count("SELECT reply_count FROM forum_posts WHERE id = ?", post);
  }
  static inline ForumServer* srv = nullptr;
};

// Reads MSG_ACK or ERROR, whichever comes first.
std::pair<std::string, json::object> answer(ForumServer::Ws& ws) {
  auto end = std::chrono::steady_clock::now() + testutil::kPatience;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
    if (ws.pending.empty()) {
      // Short reads let the loop look at its deadline again. Should a read fail at once, as on a
      // closed connection, the round limit still ends the loop.
      auto frames = ws.c->read_frames(500ms);
      if (!frames) continue;
      // One read can bring several frames; those behind the answer stay queued for the next call.
      for (auto& f : *frames) ws.pending.push_back(std::move(f));
      continue;
    }
    auto o = json::parse(ws.pending.front()).as_object();
    ws.pending.pop_front();
    std::string op(o.at("op").as_string());
    if (op == "MSG_ACK" || op == "ERROR") return {op, o.at("d").as_object()};
  }
  return {};
}

std::pair<std::string, json::object> sendReply(ForumServer::Ws& ws, const std::string& cmid, const std::string& channel,
                                               int64_t reply_to, const std::string& attachment_url = "") {
  json::object d{{"client_msg_id", cmid}, {"channel_id", channel}, {"content", "reply"}, {"reply_to_id", reply_to}};
  // The key is left out, not sent empty, when the reply has no attachment.
  if (!attachment_url.empty()) d["attachment_url"] = attachment_url;
  ForumServer::send(ws, "MSG_SEND", d);
  return answer(ws);
}

TEST_F(ForumGatewayHttp, LockedArchivedAndOutsideThreads) {
  auto [ch, post, root] = forumWithPost("gw-locked");
  auto member = srv->connect("member"), mod = srv->connect("mod");
  ASSERT_TRUE(member && mod);
  // A lock stops ordinary members but not a holder of moderate_messages, while the archive further
  // down stops both.
  ASSERT_EQ(srv->call("PATCH", "/api/forum/posts/" + post + "/lock", "mod", json::object{{"locked", true}}).status, 200);
  auto [op, d] = sendReply(*member, "gw-l-1", ch, root);
  ASSERT_EQ(op, "ERROR");
  EXPECT_EQ(d.at("code").as_string(), "INVALID");
  EXPECT_EQ(d.at("message").as_string(), "post is locked");
  // Compares the whole object, so an added or missing detail fails too.
  EXPECT_EQ(d.at("details"), (json::object{{"client_msg_id", "gw-l-1"}, {"reason", "post_locked"}}));
  EXPECT_EQ(sendReply(*mod, "gw-l-2", ch, root).first, "MSG_ACK");
  // Only the moderator's reply counted; the refused one left the counter alone.
  EXPECT_EQ(replies(post), 1);

  ASSERT_EQ(srv->call("PATCH", "/api/forum/posts/" + post + "/archive", "mod", json::object{{"archived", true}}).status, 200);
  for (auto* ws : {member.get(), mod.get()}) {
    // The connection's address makes a client message id that differs between the two senders.
    auto [aop, ad] = sendReply(*ws, "gw-a-" + std::to_string(reinterpret_cast<uintptr_t>(ws)), ch, root);
    ASSERT_EQ(aop, "ERROR");
    EXPECT_EQ(ad.at("message").as_string(), "post is archived");
  }

  // A target in another forum's thread, and a message of the channel that opens no post.
  auto [other_ch, other_post, other_root] = forumWithPost("gw-other");
  (void)other_post;
  // The target opens a real post, but in another channel than the one named in the frame.
  auto [xop, xd] = sendReply(*member, "gw-x-1", ch, other_root);
  ASSERT_EQ(xop, "ERROR");
  EXPECT_EQ(xd.at("details").at("reason").as_string(), "reply_to_outside_thread");
  EXPECT_EQ(xd.at("message").as_string(), "reply target is not in a forum thread");
  // A message without reply_to_id is accepted in a forum channel and belongs to no post, which
  // makes its id a target outside any thread.
  ForumServer::send(*member, "MSG_SEND", {{"client_msg_id", "gw-plain"}, {"channel_id", other_ch}, {"content", "plain"}});
  auto [pop, pd] = answer(*member);
  ASSERT_EQ(pop, "MSG_ACK");
  auto [yop, yd] = sendReply(*member, "gw-x-2", other_ch, pd.at("message_id").as_int64());
  ASSERT_EQ(yop, "ERROR");
  EXPECT_EQ(yd.at("details").at("reason").as_string(), "reply_to_outside_thread");
}

TEST_F(ForumGatewayHttp, LimiterAndCountsOfGatewayReplies) {
  auto [ch, post, root] = forumWithPost("gw-limit");
  // Set after the post was created, and the opener's post does not count for "quick", whose first
  // reply is therefore within the limit.
  srv->settings(ch, "rate_limit_per_user_interval_sec = 60");
  auto quick = srv->connect("quick");
  ASSERT_TRUE(quick);
  // A reply refused after the limiter admitted it (an attachment of someone else) leaves no record.
  const std::string foreign = srv->upload("other", "gw-foreign.png");
  // If this refused reply still counted, gw-q-1 right after it would fall inside the 60 seconds
  // and be refused as well.
  auto [fop, fd] = sendReply(*quick, "gw-q-0", ch, root, foreign);
  ASSERT_EQ(fop, "ERROR");
  EXPECT_EQ(fd.at("code").as_string(), "VALIDATION_ERROR");
  auto [op1, d1] = sendReply(*quick, "gw-q-1", ch, root);
  ASSERT_EQ(op1, "MSG_ACK") << json::serialize(d1);
  EXPECT_EQ(replies(post), 1);
  // Answers the reply and not the root, showing that the interval also holds deeper in the thread.
  auto [op2, d2] = sendReply(*quick, "gw-q-2", ch, d1.at("message_id").as_int64());
  ASSERT_EQ(op2, "ERROR");
  EXPECT_EQ(d2.at("code").as_string(), "RATE_LIMITED");
  EXPECT_EQ(d2.at("details").at("reason").as_string(), "per_user_interval");
  EXPECT_EQ(d2.at("details").at("client_msg_id").as_string(), "gw-q-2");
  // Only a lower bound, as the remaining seconds depend on how long the test has been running.
  EXPECT_GE(d2.at("details").at("retry_after_sec").as_int64(), 1);
  EXPECT_EQ(replies(post), 1);
}

// Whether any of the ops arrives within the time (other frames are skipped); with
// a message id, only frames about that message count.
bool arrives(ForumServer::Ws& ws, std::initializer_list<std::string_view> ops, std::chrono::milliseconds within,
             std::optional<int64_t> message_id = std::nullopt) {
  auto end = std::chrono::steady_clock::now() + within;
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < end; ++i) {
    if (ws.pending.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // At least 1 ms, since the deadline may pass between the loop's check and this line.
      auto frames = ws.c->read_frames(std::max(left, 1ms));
      if (!frames) return false;
      for (auto& f : *frames) ws.pending.push_back(std::move(f));
      continue;
    }
    auto o = json::parse(ws.pending.front()).as_object();
    ws.pending.pop_front();
    const auto* d = o.at("d").if_object();
    // ERROR frames pass this filter whatever they refer to, so a refusal is not mistaken for
    // silence.
    if (message_id && o.at("op").as_string() != "ERROR" &&
        !(d && d->contains("message_id") && d->at("message_id") == json::value(*message_id)))
      continue;
    for (auto op : ops)
      if (o.at("op").as_string() == op) {
        // Returning false alone would satisfy an EXPECT_FALSE, so an unexpected error is recorded
        // as a failure of its own.
        if (op == "ERROR") ADD_FAILURE() << json::serialize(o);
        return op != "ERROR";
      }
  }
  return false;
}

TEST_F(ForumGatewayHttp, DeletesInsideThreadsAreSoftAndReactionsCount) {
  auto [ch, post, root] = forumWithPost("gw-delete");
  auto opener = srv->connect("opener"), member = srv->connect("member"), owner = srv->connect("owner");
  ASSERT_TRUE(opener && member && owner);
  // Subscribed before anything is sent, so that the channel's broadcasts reach all three
  // connections.
  for (auto* ws : {opener.get(), member.get(), owner.get()}) ForumServer::subscribe(*ws, ch);
  const std::string file = srv->upload("member", "gw-kept.png");
  auto [op1, d1] = sendReply(*member, "gw-d-1", ch, root, file);
  ASSERT_EQ(op1, "MSG_ACK") << json::serialize(d1);
  auto [op2, d2] = sendReply(*opener, "gw-d-2", ch, root);
  ASSERT_EQ(op2, "MSG_ACK") << json::serialize(d2);
  const int64_t own = d1.at("message_id").as_int64(), others = d2.at("message_id").as_int64();
  EXPECT_EQ(replies(post), 2);

  // The opening message by its author: nothing answered, nothing changed.
  ForumServer::send(*opener, "MSG_DELETE", {{"message_id", root}, {"channel_id", ch}});
  // Listening for ERROR too tells a request that is silently ignored from one that is refused.
  EXPECT_FALSE(arrives(*opener, {"MSG_DELETED", "ERROR"}, 600ms, root));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NULL", std::to_string(root)), 1);

  // One's own reply: soft, files kept, the count lowered; a second delete answers nothing.
  ForumServer::send(*member, "MSG_DELETE", {{"message_id", own}, {"channel_id", ch}});
  // The id filter skips frames about the other messages that are still queued from the replies
  // above.
  EXPECT_TRUE(arrives(*member, {"MSG_DELETED", "ERROR"}, testutil::kPatience, own));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NOT NULL", std::to_string(own)), 1);
  // The attachment must survive because the row is only marked as deleted.
  EXPECT_TRUE(std::filesystem::exists(srv->server->data_dir() / "uploads" / "gw-kept.png"));
  EXPECT_EQ(replies(post), 1);
  ForumServer::send(*member, "MSG_DELETE", {{"message_id", own}, {"channel_id", ch}});
  EXPECT_FALSE(arrives(*member, {"MSG_DELETED", "ERROR"}, 600ms, own));
  // The repeated delete must not lower the counter again: it stays at 1 for the opener's remaining
  // reply.
  EXPECT_EQ(replies(post), 1);

  // A reaction on a reply counts on the post.
  ForumServer::send(*member, "MSG_REACT", {{"channel_id", ch}, {"message_id", others}, {"emoji", "+1"}});
  EXPECT_TRUE(arrives(*member, {"MSG_REACT_UPDATE", "ERROR"}, testutil::kPatience, others));
  EXPECT_EQ(srv->count("SELECT reaction_count FROM forum_posts WHERE id = ?", post), 1);

  // The owner deleting someone else's reply: the same soft delete, audited once.
  ForumServer::send(*owner, "MSG_DELETE", {{"message_id", others}, {"channel_id", ch}});
  EXPECT_TRUE(arrives(*owner, {"MSG_DELETED", "ERROR"}, testutil::kPatience, others));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NOT NULL", std::to_string(others)), 1);
  // Exactly one entry for this message id; deletes of other messages do not disturb the count.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'delete_message' AND target_id = ?",
                       std::to_string(others)), 1);
  EXPECT_EQ(replies(post), 0);
}

}  // namespace
}  // namespace qirova::forum::testing
