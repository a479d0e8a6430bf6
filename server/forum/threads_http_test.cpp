// Forum replies, threads, moderation, edit and delete seen from outside: the real
// binary (in a +05:30 zone), REST calls and WebSocket sessions.
#include <thread>

#include "forum/http_fixture.h"
#include "testutil/wait.h"

namespace qirova::forum::testing {
namespace {
namespace fs = std::filesystem;

// One server process serves the whole suite, so tests stay apart by opening their own forum
// channel. Users and grants are set up once and shared; tests read the database directly where the
// API doesn't show a result, such as audit rows.
class ForumThreadsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In POSIX zone strings the sign is reversed, so "-05:30" means five and a half hours east of
    // UTC. EditRules relies on it when it expects "+05:30".
    srv = new ForumServer(std::map<std::string, std::string>{{"TZ", "XST-05:30"}});
    for (auto u : {"author", "member", "admin1", "admin2", "mod"}) srv->user(u);
    // This user holds the moderation permission but is not in the forum admin list that forum()
    // writes, so the delete test can tell the two roles apart.
    srv->grant("mod", "moderate_messages");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // A fresh forum channel (no posting interval) with admin1 and admin2 as its forum admins.
  static std::string forum(const std::string& name) {
    // The zero interval and the high channel limit keep quick successive posts from being refused
    // for their rate, which would hide the rule under test.
    std::string ch = srv->channel(name);
    srv->settings(ch, "forum_admins = '{\"members\":[\"admin1\",\"admin2\"]}', rate_limit_per_user_interval_sec = 0, "
                      "rate_limit_per_channel_per_min_max = 100");
    return ch;
  }
  // Opens a post and returns its id, or an empty string when the server refused it. The check is
  // an EXPECT because ASSERT can't be used in a function that returns a value.
  static std::string open(const std::string& ch, const std::string& who = "author", const std::string& title = "T") {
    auto r = srv->call("POST", "/api/channels/" + ch + "/forum/posts", who, json::object{{"title", title}, {"body", "root"}});
    EXPECT_EQ(r.status, 201) << json::serialize(r.body);
    return r.status == 201 ? std::string(r.at("post").at("id").as_string()) : "";
  }
  // Returns the raw answer without checking its status, since many callers expect a refusal.
  static Reply reply(const std::string& post, const std::string& who, json::object body) {
    return srv->call("POST", "/api/forum/posts/" + post + "/reply", who, body);
  }
  // Counts rows for one action on one post, so audits left by other tests don't disturb the
  // number.
  static int64_t audits(const std::string& action, const std::string& post) {
    return **srv->db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND target_id = ?", action, post);
  }
  static inline ForumServer* srv = nullptr;
};

TEST_F(ForumThreadsHttp, ReplyCountsOnceAndAnnouncesIt) {
  const std::string ch = forum("reply-forum");
  const std::string post = open(ch);
  auto watcher = srv->connect("admin1");
  ASSERT_TRUE(watcher);
  // Subscribing must come before the reply, otherwise the event could be sent before anyone
  // listens.
  ForumServer::subscribe(*watcher, ch);
  auto first = reply(post, "member", {{"content", "hi"}, {"client_msg_id", "r-1"}});
  ASSERT_EQ(first.status, 201) << json::serialize(first.body);
  EXPECT_EQ(first.at("post_id").as_string(), post);
  auto root = srv->call("GET", "/api/forum/posts/" + post, "member");
  // No reply_to_id was sent, so the reply must hang directly under the post's root message.
  EXPECT_EQ(first.at("message").at("reply_to_id"), root.at("post").at("message_id"));
  auto ev = ForumServer::until(*watcher, "FORUM_POST_REPLY");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("reply_count").as_int64(), 1);
  EXPECT_TRUE(ev->at("d").as_object().contains("last_activity_at"));

  // Same client_msg_id as before: the answer is 201 again and carries the first message's id,
  // while the post's count stays at 1.
  auto again = reply(post, "member", {{"content", "hi"}, {"client_msg_id", "r-1"}});
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(again.at("message").at("id"), first.at("message").at("id"));
  EXPECT_EQ(srv->call("GET", "/api/forum/posts/" + post, "member").at("post").at("reply_count").as_int64(), 1);
}

TEST_F(ForumThreadsHttp, ThreadDepthAndReplyTargets) {
  const std::string ch = forum("thread-forum");
  // Both posts live in the same channel, so the refusal of a foreign target further down can't
  // come from a channel check. It has to follow the thread.
  const std::string post = open(ch), other = open(ch, "member");
  auto r1 = reply(post, "member", {{"content", "level 1"}});
  ASSERT_EQ(r1.status, 201);
  auto r2 = reply(post, "member", {{"content", "level 2"}, {"reply_to_id", r1.at("message").at("id")}});
  ASSERT_EQ(r2.status, 201) << json::serialize(r2.body);
  auto elsewhere = reply(other, "member", {{"content", "other thread"}});
  ASSERT_EQ(elsewhere.status, 201);

  const std::string path = "/api/forum/posts/" + post + "/thread";
  // Depth 20 is the last one accepted and 21 is refused with the limit in the details. Text that
  // is no number isn't an error but gives the default of 3.
  auto deep = srv->call("GET", path + "?depth=21", "member");
  ASSERT_EQ(deep.status, 422);
  EXPECT_EQ(deep.error().at("details"), (json::object{{"reason", "depth_exceeds_max"}, {"max", 20}}));
  EXPECT_EQ(srv->call("GET", path + "?depth=abc", "member").at("depth_requested").as_int64(), 3);
  EXPECT_EQ(srv->call("GET", path + "?depth=20", "member").status, 200);
  auto one = srv->call("GET", path + "?depth=1", "member");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.at("messages").as_array().size(), 2u);  // the root and level 1
  EXPECT_TRUE(one.at("has_deeper").as_bool());
  // The default depth of 3 reaches past level 2, so the root and both replies come back and
  // nothing remains below.
  auto all = srv->call("GET", path, "member");
  EXPECT_EQ(all.at("messages").as_array().size(), 3u);
  EXPECT_FALSE(all.at("has_deeper").as_bool());

  // An existing message of another thread and an id that doesn't exist get the same reason, so the
  // answer doesn't reveal which case applied.
  for (auto target : {elsewhere.at("message").at("id"), json::value(999999999)}) {
    auto r = reply(post, "member", {{"content", "x"}, {"reply_to_id", target}});
    ASSERT_EQ(r.status, 422);
    EXPECT_EQ(r.error().at("details").at("reason").as_string(), "reply_to_outside_thread");
  }
  auto empty = reply(post, "member", {{"content", ""}});
  ASSERT_EQ(empty.status, 422);
  EXPECT_EQ(empty.error().at("details").at("reason").as_string(), "content_empty");
}

TEST_F(ForumThreadsHttp, ModerationRulesPushesAndAudits) {
  const std::string ch = forum("mod-forum");
  const std::string post = open(ch);
  auto watcher = srv->connect("member");
  ASSERT_TRUE(watcher);
  ForumServer::subscribe(*watcher, ch);
  const std::string base = "/api/forum/posts/" + post;

  // A valid and a broken body both give 403, which shows that the right to pin is decided before
  // the body is parsed.
  for (auto body : {std::string(R"({"pinned":true})"), std::string("{bad")}) {
    auto r = srv->call("PATCH", base + "/pin", "member", body);
    ASSERT_EQ(r.status, 403);
    EXPECT_EQ(r.error().at("details").at("reason").as_string(), "not_forum_admin");
  }
  // The broken body isn't what gets reported: whether the post is pinned is tested first, hence
  // 422 rather than 400. The pin call after it has no such state test, so its empty body gives
  // 400.
  auto order = srv->call("PATCH", base + "/order", "admin1", std::string("{bad"));
  ASSERT_EQ(order.status, 422);
  EXPECT_EQ(order.error().at("details").at("reason").as_string(), "not_pinned");
  EXPECT_EQ(srv->call("PATCH", base + "/pin", "admin1", std::string("")).status, 400);

  // Unpinning an unpinned post: 200, no audit row, still pushed.
  EXPECT_EQ(srv->call("PATCH", base + "/pin", "admin1", json::object{{"pinned", false}}).status, 200);
  EXPECT_TRUE(ForumServer::until(*watcher, "FORUM_POST_UPDATE"));
  EXPECT_EQ(audits("unpin_forum_post", post), 0);

  auto lock = srv->call("PATCH", base + "/lock", "admin1", json::object{{"locked", true}});
  ASSERT_EQ(lock.status, 200);
  EXPECT_TRUE(lock.at("post").at("locked").as_bool());
  EXPECT_TRUE(ForumServer::until(*watcher, "FORUM_POST_UPDATE"));
  EXPECT_EQ(srv->call("PATCH", base + "/lock", "admin1", json::object{{"locked", true}}).status, 200);
  EXPECT_EQ(audits("lock_forum_post", post), 1);  // the unchanged second lock wrote none
  // The lock stops a member, while the second forum admin's reply still goes through.
  auto locked = reply(post, "member", {{"content", "x"}});
  ASSERT_EQ(locked.status, 422);
  EXPECT_EQ(locked.error().at("details").at("reason").as_string(), "post_locked");
  EXPECT_EQ(reply(post, "admin2", {{"content", "admin may"}}).status, 201);

  // The lock is lifted before archiving, because the lock is checked first and a member would
  // otherwise be told post_locked instead of post_archived.
  EXPECT_EQ(srv->call("PATCH", base + "/lock", "admin1", json::object{{"locked", false}}).status, 200);
  EXPECT_EQ(audits("unlock_forum_post", post), 1);
  EXPECT_EQ(srv->call("PATCH", base + "/archive", "admin1", json::object{{"archived", true}}).status, 200);
  EXPECT_EQ(audits("archive_forum_post", post), 1);
  // Unlike a lock, the archive stops forum admins as well.
  for (auto who : {"member", "admin2"}) {
    auto r = reply(post, who, {{"content", "x"}});
    ASSERT_EQ(r.status, 422) << who;
    EXPECT_EQ(r.error().at("details").at("reason").as_string(), "post_archived");
  }
  // The author moderating an own post as forum admin: stored, no audit row.
  const std::string own = open(ch, "admin1");
  EXPECT_EQ(srv->call("PATCH", "/api/forum/posts/" + own + "/lock", "admin1", json::object{{"locked", true}}).status, 200);
  EXPECT_EQ(audits("lock_forum_post", own), 0);
}

TEST_F(ForumThreadsHttp, PinCapHoldsUnderConcurrentPins) {
  const std::string ch = forum("pin-forum");
  std::vector<std::string> posts;
  for (int i = 0; i < 6; ++i) posts.push_back(open(ch, "member", "p" + std::to_string(i)));
  // Four pins leave a single free place under the cap of 5, for which the two threads then
  // compete.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(srv->call("PATCH", "/api/forum/posts/" + posts[i] + "/pin", "admin1", json::object{{"pinned", true}}).status, 200);
  // Pinning an already pinned post again succeeds and is audited again.
  EXPECT_EQ(srv->call("PATCH", "/api/forum/posts/" + posts[0] + "/pin", "admin1",
                      json::object{{"pinned", true}, {"sort_order", 2}}).at("post").at("sort_order").as_int64(), 2);
  // One row comes from the first pin and one from pinning it again with a sort order.
  EXPECT_EQ(audits("pin_forum_post", posts[0]), 2);
  // Declared outside the block because the threads write into them. A jthread joins when it is
  // destroyed, so both answers are complete once the block ends.
  Reply a, b;
  {
    std::jthread t1([&] { a = srv->call("PATCH", "/api/forum/posts/" + posts[4] + "/pin", "admin1", json::object{{"pinned", true}}); });
    std::jthread t2([&] { b = srv->call("PATCH", "/api/forum/posts/" + posts[5] + "/pin", "admin2", json::object{{"pinned", true}}); });
  }
  // Which request wins is left to timing; the test requires only that exactly one does. Without
  // counting and pinning as one step, both could see four pins and succeed.
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1);
  const Reply& refused = a.status == 422 ? a : b;
  ASSERT_EQ(refused.status, 422);
  EXPECT_EQ(refused.error().at("details"),
            (json::object{{"reason", "pinned_max_exceeded"}, {"current_pinned", 5}, {"max", 5}}));
  // Counted in the database too, so a pin stored despite a refusal would show up.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM forum_posts WHERE channel_id = ? AND pinned_at IS NOT NULL", ch), 5);
}

TEST_F(ForumThreadsHttp, EditRules) {
  const std::string ch = forum("edit-forum");
  const std::string post = open(ch);
  auto watcher = srv->connect("member");
  ASSERT_TRUE(watcher);
  ForumServer::subscribe(*watcher, ch);
  const std::string path = "/api/forum/posts/" + post;
  // Editing the body changes the root message, so subscribers are told with MSG_EDITED rather than
  // only by a post update.
  auto edited = srv->call("PATCH", path, "author", json::object{{"body", "new"}});
  ASSERT_EQ(edited.status, 200) << json::serialize(edited.body);
  EXPECT_EQ(edited.at("thread_root_message").at("content").as_string(), "new");
  auto ev = ForumServer::until(*watcher, "MSG_EDITED");
  ASSERT_TRUE(ev);
  std::string at(ev->at("d").at("edited_at").as_string());
  // Nineteen characters of date and time plus six of offset make 25, so the length rules out
  // fractions of a second.
  EXPECT_EQ(at.size(), 25u) << at;
  EXPECT_TRUE(at.ends_with("+05:30")) << at;
  EXPECT_EQ(ev->at("d").at("content").as_string(), "new");

  auto other = srv->call("PATCH", path, "member", json::object{{"title", "mine now"}});
  ASSERT_EQ(other.status, 403);
  EXPECT_EQ(other.error().at("details").at("reason").as_string(), "not_owner_or_forum_admin");
  // A forum admin may change the title and tag of a post written by someone else, which the member
  // above was refused.
  auto by_admin = srv->call("PATCH", path, "admin1", json::object{{"title", "tidied"}, {"tag", "t"}});
  ASSERT_EQ(by_admin.status, 200);
  EXPECT_EQ(by_admin.at("post").at("title").as_string(), "tidied");
  EXPECT_EQ(srv->call("PATCH", path + "/lock", "admin1", json::object{{"locked", true}}).status, 200);
  // The lock holds for the post's own author too, as author is not a forum admin here.
  auto locked = srv->call("PATCH", path, "author", json::object{{"body", "again"}});
  ASSERT_EQ(locked.status, 422);
  EXPECT_EQ(locked.error().at("details").at("reason").as_string(), "post_locked");
}

TEST_F(ForumThreadsHttp, EditDropsAnAttachmentFileOnlyWhenNothingElseNamesIt) {
  const std::string ch = forum("attach-forum");
  const std::string file = srv->upload("author", "edit-drop.png");
  auto made = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "author",
                        json::object{{"title", "A"}, {"body", "b"}, {"attachment_url", file}});
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const std::string post(made.at("post").at("id").as_string());
  // An empty attachment list removes the attachment: the root message's URL becomes empty, and as
  // no other message was given this file, it must disappear from disk.
  auto r = srv->call("PATCH", "/api/forum/posts/" + post, "author", json::object{{"attachments", json::array{}}});
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.at("thread_root_message").at("attachment_url").as_string(), "");
  EXPECT_FALSE(fs::exists(srv->server->data_dir() / "uploads" / "edit-drop.png"));
}

TEST_F(ForumThreadsHttp, DeleteByModeratorAndByAuthor) {
  const std::string ch = forum("delete-forum");
  const std::string post = open(ch);
  const std::string file = srv->upload("member", "reply-file.png");
  auto r1 = reply(post, "member", {{"content", "with file"}, {"attachment_url", file}});
  ASSERT_EQ(r1.status, 201) << json::serialize(r1.body);
  // Placed under the first reply and not under the root, so the delete has to reach the second
  // level of the thread.
  auto r2 = reply(post, "member", {{"content", "deeper"}, {"reply_to_id", r1.at("message").at("id")}});
  ASSERT_EQ(r2.status, 201);
  const std::string path = "/api/forum/posts/" + post;

  // A moderator may delete only after archiving, and is told so with a 422. A user who is neither
  // author nor moderator gets 403 instead.
  auto early = srv->call("DELETE", path, "mod");
  ASSERT_EQ(early.status, 422);
  EXPECT_EQ(early.error().at("details").at("reason").as_string(), "must_archive_first");
  EXPECT_EQ(srv->call("DELETE", path, "member").status, 403);
  ASSERT_EQ(srv->call("PATCH", path + "/archive", "admin1", json::object{{"archived", true}}).status, 200);

  auto watcher = srv->connect("member");
  ASSERT_TRUE(watcher);
  ForumServer::subscribe(*watcher, ch);
  auto gone = srv->call("DELETE", path, "mod");
  ASSERT_EQ(gone.status, 200) << json::serialize(gone.body);
  EXPECT_EQ(gone.body, (json::object{{"deleted", true}, {"post_id", post}}));
  // The MSG_DELETED events may come before FORUM_POST_DELETE. The names of events passed over
  // while waiting are gathered here, so the early ones are counted as well.
  std::vector<std::string> seen;
  EXPECT_TRUE(ForumServer::until(*watcher, "FORUM_POST_DELETE", testutil::kPatience, &seen));
  // Root and two replies, each as late as it likes; then no more.
  int deleted_events = int(std::count(seen.begin(), seen.end(), "MSG_DELETED"));
  while (deleted_events < 3 && ForumServer::until(*watcher, "MSG_DELETED")) ++deleted_events;
  while (ForumServer::until(*watcher, "MSG_DELETED", 1s)) ++deleted_events;
  EXPECT_EQ(deleted_events, 3);
  // The file belonged to a reply and not to the root, so the clean-up must cover the attachments
  // of the whole thread.
  EXPECT_FALSE(fs::exists(srv->server->data_dir() / "uploads" / "reply-file.png"));
  EXPECT_EQ(audits("delete_forum_post", post), 1);
  EXPECT_EQ(srv->call("GET", path, "member").status, 404);
  // After a moderator's delete no message row is left in the channel, not even a marked one. That
  // also makes the counts for the author's delete below start from zero.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE target_id = ?", ch), 0);

  // The author's own delete keeps the rows with deleted_at set.
  const std::string own = open(ch);
  ASSERT_EQ(reply(own, "member", {{"content", "kept"}}).status, 201);
  // The author needs no archiving first, and no audit row is written. The root and its reply make
  // the 2 marked messages, and a second delete finds no post and gives 404.
  ASSERT_EQ(srv->call("DELETE", "/api/forum/posts/" + own, "author").status, 200);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE target_id = ? AND deleted_at IS NOT NULL", ch), 2);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM forum_posts WHERE id = ? AND deleted_at IS NOT NULL", own), 1);
  EXPECT_EQ(audits("delete_forum_post", own), 0);
  EXPECT_EQ(srv->call("DELETE", "/api/forum/posts/" + own, "author").status, 404);
}

// The message ids of a fresh subscription's history.
std::vector<int64_t> historyIDs(ForumServer& srv, const std::string& uid, const std::string& ch) {
  auto ws = srv.connect(uid);
  std::vector<int64_t> ids;
  // An empty list stands for an empty history as well as for a failed connection or a sync that
  // never came.
  if (!ws) return ids;
  ForumServer::send(*ws, "SUBSCRIBE", {{"channel_id", ch}});
  auto sync = ForumServer::until(*ws, "MSG_SYNC");
  if (!sync) return ids;
  for (const auto& m : sync->at("d").at("messages").as_array()) ids.push_back(m.at("id").as_int64());
  return ids;
}

TEST_F(ForumThreadsHttp, HistoryOfSubscribersFollowsForumWrites) {
  const std::string ch = forum("history-forum");
  EXPECT_TRUE(historyIDs(*srv, "member", ch).empty());  // the channel's history is now cached
  // From here on the cached history is out of date. A new post and a reply must each drop it, or
  // the next subscriber would still be sent the empty list.
  const std::string post = open(ch);
  auto root = srv->call("GET", "/api/forum/posts/" + post, "member").at("post").at("message_id").as_int64();
  auto r = reply(post, "member", {{"content", "in history"}});
  ASSERT_EQ(r.status, 201);
  const int64_t rid = r.at("message").at("id").as_int64();
  // The history is expected in the order of writing, the root before its reply.
  EXPECT_EQ(historyIDs(*srv, "member", ch), (std::vector<int64_t>{root, rid}));
  // The author's delete only marks the rows, so the empty history afterwards shows that marked
  // messages are left out and that the delete refreshed the cache too.
  ASSERT_EQ(srv->call("DELETE", "/api/forum/posts/" + post, "author").status, 200);
  EXPECT_TRUE(historyIDs(*srv, "member", ch).empty());
}

}  // namespace
}  // namespace qirova::forum::testing
