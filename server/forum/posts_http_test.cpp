// Forum posts seen from outside: the real binary, REST calls and WebSocket sessions.
#include <thread>

#include "forum/http_fixture.h"
#include "testutil/wait.h"

namespace qirova::forum::testing {
namespace {

// Sends no client_msg_id, so the server makes one and repeated calls are separate posts. Tests
// that look at the root message expect the default body "World".
json::object post(const std::string& title, const std::string& body = "World") {
  return {{"title", title}, {"body", body}};
}

// The tests of a suite share one server and its database, so each test makes its own channel to
// keep limits and row counts apart. A derived fixture is a suite of its own and gets a new server.
class ForumPostsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new ForumServer();
    for (auto u : {"a", "b", "c", "mod", "lister", "listed", "grouped"}) srv->user(u);
    // "mod" holds this permission without being named as a forum admin in any channel, which lets
    // the rules test tell the two apart.
    srv->grant("mod", "moderate_messages");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static inline ForumServer* srv = nullptr;
};

TEST_F(ForumPostsHttp, CreateAnswersThePostAndAnnouncesItThenRefusesTheNextAtOnce) {
  const std::string ch = srv->channel("create-forum");
  auto watcher = srv->connect("b");
  ASSERT_TRUE(watcher);
  // The watcher must be subscribed before the post is made, or it could miss the events.
  ForumServer::subscribe(*watcher, ch);

  auto r = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "a", post("Hello"));
  ASSERT_EQ(r.status, 201) << json::serialize(r.body);
  const auto& p = r.at("post").as_object();
  EXPECT_EQ(p.at("participants_count").as_int64(), 1);
  EXPECT_EQ(p.at("reply_count").as_int64(), 0);
  EXPECT_EQ(p.at("title").as_string(), "Hello");
  EXPECT_TRUE(p.at("pinned_at").is_null());
  const auto& root = r.at("thread_root_message").as_object();
  EXPECT_EQ(root.at("content").as_string(), "World");
  EXPECT_EQ(root.at("attachments").as_array().size(), 0u);
  EXPECT_EQ(root.at("attachment_url").as_string(), "");
  // The post row and the returned root message must be linked by id.
  EXPECT_EQ(p.at("message_id").as_int64(), root.at("id").as_int64());

  // Collects the events passed over while waiting. Both waits share it, so if it is still empty
  // after the second, the two events came first and in this order.
  std::vector<std::string> seen;
  auto news = ForumServer::until(*watcher, "FORUM_POST_NEW", testutil::kPatience, &seen);
  ASSERT_TRUE(news);
  EXPECT_EQ(news->at("d").at("post").at("id"), p.at("id"));
  auto msg = ForumServer::until(*watcher, "MSG_NEW", testutil::kPatience, &seen);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(seen.empty());  // nothing came between, and FORUM_POST_NEW came first
  const auto& m = msg->at("d").at("message").as_object();
  EXPECT_EQ(msg->at("d").at("channel_id").as_string(), ch);
  EXPECT_EQ(m.size(), 14u);
  EXPECT_EQ(m.at("id"), root.at("id"));
  // The channel event gives null where the REST answer above gives an empty string for a message
  // without an attachment.
  EXPECT_TRUE(m.at("attachment_url").is_null());
  EXPECT_TRUE(m.at("reply_to_id").is_null());

  // The channel keeps its default limits, so a second post by the same user falls inside the
  // interval.
  auto again = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "a", post("Again"));
  ASSERT_EQ(again.status, 429);
  EXPECT_EQ(again.error().at("code").as_string(), "RATE_LIMITED");
  EXPECT_EQ(again.error().at("message").as_string(), "rate limit exceeded");
  EXPECT_EQ(again.error().at("details").at("reason").as_string(), "per_user_interval");
  int64_t wait = again.error().at("details").at("retry_after_sec").as_int64();
  // The remaining wait depends on how long the calls above took, so a range is checked and not one
  // number.
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
}

TEST_F(ForumPostsHttp, ARefusalAfterTheLimiterLeavesNoTrace) {
  const std::string ch = srv->channel("trace-forum");
  // Uploaded by "b" but posted by "c", so the attachment cannot be claimed. That is found only
  // after the limiter has admitted the post.
  const std::string foreign = srv->upload("b", "not-mine.png");
  json::object body = post("With a file");
  body["attachment_url"] = foreign;
  auto refused = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "c", body);
  ASSERT_EQ(refused.status, 422) << json::serialize(refused.body);
  EXPECT_EQ(refused.error().at("code").as_string(), "VALIDATION_ERROR");

  // Would be 429 if the refused post still counted in the limiter.
  auto next = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "c", post("Now it works"));
  EXPECT_EQ(next.status, 201) << json::serialize(next.body);
  // One row, from the second request; the refused one stored no post.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM forum_posts WHERE channel_id = ?", ch), 1);
}

TEST_F(ForumPostsHttp, BadInputIsRefusedWithTheRightAnswer) {
  const std::string ch = srv->channel("input-forum");
  const std::string text = srv->channel("plain-text", "text");
  // All cases post as the same user and some succeed, so the limits are lifted to keep a 429 from
  // hiding the expected answer.
  srv->settings(ch, "rate_limit_per_user_interval_sec = 0, rate_limit_per_channel_per_min_max = 100");
  std::string title200, title201;
  // 200 characters make 400 bytes, so a limit counted in bytes would refuse this title. One more
  // character makes 201 and must fail.
  for (int i = 0; i < 200; ++i) title200 += "\xC3\xA9";  // é, two bytes each
  title201 = title200 + "\xC3\xA9";

  // When `raw` is set it is sent as the request text as it stands, which allows bodies that are
  // not JSON; otherwise `body` is sent.
  struct Case {
    std::string name, channel;
    std::optional<std::string> raw;
    json::object body;
    int status;
    std::string code, message;
    json::object details;
  };
  // Both limits are tested from each side: 200 and 201 code points for the title, 10000 and 10001
  // bytes for the body.
  std::vector<Case> cases = {
      {"text channel", text, {}, post("x"), 422, "INVALID_TYPE", "channel exists but is not a forum channel",
       {{"reason", "not_forum_channel"}}},
      {"unknown channel", "no-such-channel", {}, post("x"), 404, "NOT_FOUND", "forum channel not found", {}},
      {"empty title", ch, {}, post(""), 422, "INVALID", "title required", {{"reason", "title_empty"}}},
      {"200 code points", ch, {}, post(title200), 201, "", "", {}},
      {"201 code points", ch, {}, post(title201), 422, "INVALID", "title too long",
       {{"reason", "title_too_long"}, {"max", 200}}},
      {"body too long", ch, {}, post("t", std::string(10001, 'x')), 422, "INVALID", "body too long",
       {{"reason", "body_too_long"}, {"max", 10000}, {"actual", 10001}}},
      {"body of 10000 bytes", ch, {}, post("t", std::string(10000, 'x')), 201, "", "", {}},
      {"not JSON", ch, "{title", {}, 400, "INVALID", "bad request", {}},
      {"title of another type", ch, R"({"title":5})", {}, 400, "INVALID", "bad request", {}},
  };
  for (const auto& c : cases) {
    auto r = c.raw ? srv->call("POST", "/api/channels/" + c.channel + "/forum/posts", "lister", c.raw)
                   : srv->call("POST", "/api/channels/" + c.channel + "/forum/posts", "lister", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << json::serialize(r.body);
    // A success has no error object to compare, and after a wrong status the members read below
    // may not exist.
    if (c.status == 201 || r.status != c.status) continue;
    EXPECT_EQ(r.error().at("code").as_string(), c.code) << c.name;
    EXPECT_EQ(r.error().at("message").as_string(), c.message) << c.name;
    EXPECT_EQ(r.error().at("details").as_object(), c.details) << c.name;
  }
}

TEST_F(ForumPostsHttp, ARepeatedClientMessageIdAfterTheIntervalIsADuplicate) {
  const std::string ch = srv->channel("dup-forum");
  json::object body = post("Once");
  body["client_msg_id"] = "dup-cmid-1";
  auto first = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "b", body);
  ASSERT_EQ(first.status, 201) << json::serialize(first.body);
  // Without this the repeat would be stopped by the interval with 429 and never reach the
  // duplicate check.
  srv->settings(ch, "rate_limit_per_user_interval_sec = 0");
  auto dup = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "b", body);
  ASSERT_EQ(dup.status, 422) << json::serialize(dup.body);
  EXPECT_EQ(dup.error().at("code").as_string(), "INVALID");
  EXPECT_EQ(dup.error().at("message").as_string(), "duplicate post");
  const auto& d = dup.error().at("details").as_object();
  EXPECT_EQ(d.at("reason").as_string(), "duplicate");
  // The refusal must point to the first post and its root message, not to a new one.
  EXPECT_EQ(d.at("existing_post_id"), first.at("post").at("id"));
  EXPECT_EQ(d.at("existing_post").at("id"), first.at("post").at("id"));
  EXPECT_EQ(d.at("thread_root_message").at("id"), first.at("thread_root_message").at("id"));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM forum_posts WHERE channel_id = ?", ch), 1);
  // The repeat was taken back out of the limiter: a new post passes at once.
  EXPECT_EQ(srv->call("POST", "/api/channels/" + ch + "/forum/posts", "b", post("Another")).status, 201);
}

TEST_F(ForumPostsHttp, AssignedForumAdminsAndWhoCanPost) {
  const std::string ch = srv->channel("rules-forum");
  // The group exists so that "grouped" is a forum admin through membership alone, while "listed"
  // is named directly.
  must(srv->db->exec("INSERT INTO user_groups (id, name, type, created_by) VALUES ('grp-forum', 'G', 'custom', 'owner')"));
  must(srv->db->exec("INSERT INTO user_group_members (group_id, user_id) VALUES ('grp-forum', 'grouped')"));
  srv->settings(ch, "forum_admins = '{\"members\":[\"listed\"],\"groups\":[\"grp-forum\"]}', "
                    "rate_limit_per_user_interval_sec = 0");
  auto made = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "a", post("Rules"));
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const std::string path = "/api/forum/posts/" + std::string(made.at("post").at("id").as_string());
  // "mod" expects false: the moderation permission does not make a user an assigned forum admin.
  // "a" wrote the post, and that does not either.
  for (auto [who, expected] : {std::pair{"mod", false}, {"listed", true}, {"grouped", true}, {"a", false}}) {
    auto r = srv->call("GET", path, who);
    ASSERT_EQ(r.status, 200) << who;
    EXPECT_EQ(r.at("is_assigned_forum_admin").as_bool(), expected) << who;
    EXPECT_EQ(r.at("thread_root_message").at("content").as_string(), "World");
  }
  EXPECT_EQ(srv->call("GET", "/api/forum/posts/no-such-post", "a").status, 404);

  // The allow mode names nobody here, so an ordinary user is refused, while the moderator and the
  // assigned forum admin may still post.
  srv->settings(ch, "who_can_post = '{\"mode\":\"allow\"}'");
  auto denied = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "c", post("Denied"));
  ASSERT_EQ(denied.status, 403);
  EXPECT_EQ(denied.error().at("message").as_string(), "posting denied");
  EXPECT_EQ(denied.error().at("details").at("reason").as_string(), "who_can_post_denied");
  EXPECT_EQ(srv->call("POST", "/api/channels/" + ch + "/forum/posts", "mod", post("Allowed")).status, 201);
  EXPECT_EQ(srv->call("POST", "/api/channels/" + ch + "/forum/posts", "listed", post("Admin")).status, 201);

  // A damaged rule text refuses instead of opening the channel to everyone.
  srv->settings(ch, "who_can_post = '{not json'");
  auto broken = srv->call("POST", "/api/channels/" + ch + "/forum/posts", "c", post("Broken"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.error().at("message").as_string(), "Failed to check posting permission");
}

TEST_F(ForumPostsHttp, FifteenConcurrentPostersGetExactlyTheChannelsTen) {
  const std::string ch = srv->channel("busy-forum");
  std::vector<std::string> users;
  for (int i = 0; i < 15; ++i) {
    // Each poster is a different user with one post, so the interval per user cannot refuse any of
    // them and only the channel's limit is tested.
    users.push_back("burst-" + std::to_string(i));
    srv->user(users.back());
  }
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<Reply> replies(users.size());
  {
    // The threads join when this block ends, so all replies are complete before they are counted.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < users.size(); ++i)
      threads.emplace_back([&, i] {
        replies[i] = srv->call("POST", "/api/channels/" + ch + "/forum/posts", users[i], post("Burst"));
      });
  }
  int created = 0, limited = 0;
  for (const auto& r : replies) {
    if (r.status == 201) ++created;
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(r.error().at("details").at("reason").as_string(), "per_channel_per_min");
    }
  }
  // 10 and 5 add up to the 15 requests, so no other status occurred. A limiter that checked and
  // counted in separate steps could let more than ten through.
  EXPECT_EQ(created, 10);
  EXPECT_EQ(limited, 5);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM forum_posts WHERE channel_id = ?", ch), 10);
}

// Posts written straight into the database, so the list sees a known order.
class ForumListHttp : public ForumPostsHttp {
 protected:
  // Times are seconds after a fixed base, so a larger number means newer. The rows bypass the
  // server's create route, and with it the limiter and the events.
  void addPost(const std::string& ch, const std::string& id, int64_t activity_sec, bool archived = false,
               std::optional<int64_t> pinned_sec = std::nullopt, int64_t sort_order = 0) {
    auto at = [](int64_t s) { return db::time_text(time::from_unix_seconds(1'700'000'000 + s)); };
    must(srv->db->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                       "VALUES ('channel', ?, 'lister', ?, 'body', ?)",
                       ch, "cm-" + id, at(activity_sec)));
    // Must be read before the next insert, because the post row needs the id of the message just
    // written.
    int64_t mid = srv->db->last_insert_id();
    // Without a pin time the column is NULL, which the list queries read as not pinned.
    must(srv->db->exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title, summary, pinned_at, "
                       "sort_order, locked, archived, reply_count, reaction_count, participants_count, "
                       "last_activity_at, tag, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'lister', ?, '', ?, ?, 0, ?, 0, 0, 1, ?, '', ?, ?)",
                       id, mid, ch, "title " + id, pinned_sec ? db::Value(at(*pinned_sec)) : db::Value(nullptr),
                       sort_order, archived ? 1 : 0, at(activity_sec), at(activity_sec), at(activity_sec)));
  }
  // Keeps the order of the answer, so the tests can compare whole sequences.
  static std::vector<std::string> ids(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& p : r.at("posts").as_array()) out.emplace_back(p.at("id").as_string());
    return out;
  }
};

TEST_F(ForumListHttp, PinnedFirstThenPagesWithoutRepeatOrGap) {
  const std::string ch = srv->channel("list-forum");
  // Unpinned posts u000..u044, newer activity for higher numbers; u020 and u021 share one time.
  std::vector<std::string> expected;
  // Ids are padded with zeros so that their text order matches their number order, as the tie on
  // activity is broken by comparing ids as text.
  for (int i = 0; i < 45; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "u%03d", i);
    // u021 gets the time 20, the same as u020, so the order of these two rests on the id alone.
    addPost(ch, id, i == 21 ? 20 : i);
  }
  for (int i = 44; i >= 0; --i) {
    char id[8];
    std::snprintf(id, sizeof id, "u%03d", i);
    expected.emplace_back(id);
  }
  // u021 and u020 tie on activity: id descending puts u021 first, as the loop above has it.
  for (int i = 0; i < 7; ++i) addPost(ch, "p" + std::to_string(i), 100 + i, false, 200 + i, i < 2 ? 1 : 0);
  // Both archived posts are newer than all the others, so they would stand out at once if the
  // ordinary list let them in.
  addPost(ch, "arch", 500, true);
  addPost(ch, "arch-pinned", 501, true, 600);

  // A limit that is not a number falls back to 20.
  auto first = srv->call("GET", "/api/channels/" + ch + "/forum/posts?limit=abc", "lister");
  ASSERT_EQ(first.status, 200) << json::serialize(first.body);
  auto got = ids(first);
  // Five pins and 20 unpinned posts; the pins do not count towards the limit.
  ASSERT_EQ(got.size(), 25u);
  // sort_order ascending, then the newest pin: p4 p3 p2 (order 0), then p6 p5 would follow; only five.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), (std::vector<std::string>{"p6", "p5", "p4", "p3", "p2"}));
  // The 45 unpinned posts are walked in pages of 20, 20 and 5: u044 to u025, u024 to u005, then
  // u004 to u000.
  std::vector<std::string> walked(got.begin() + 5, got.end());
  std::string cursor = std::string(first.at("next_cursor").as_string());
  // The cap on pages ends the test if a cursor ever fails to move forward.
  for (int pages = 0; pages < 10 && !cursor.empty(); ++pages) {
    auto r = srv->call("GET", "/api/channels/" + ch + "/forum/posts?cursor=" + cursor, "lister");
    ASSERT_EQ(r.status, 200);
    for (auto& id : ids(r)) {
      EXPECT_NE(id[0], 'p') << "a pinned post on a later page";
      walked.push_back(id);
    }
    cursor = r.body.as_object().contains("next_cursor") ? std::string(r.at("next_cursor").as_string()) : "";
  }
  // Comparing the whole sequence shows a repeated post, a missing one and a wrong order alike.
  EXPECT_EQ(walked, expected);

  // The archived list does not set pins apart: arch-pinned is included and leads by its activity,
  // 501 against 500.
  auto archived = srv->call("GET", "/api/channels/" + ch + "/forum/posts?filter=archived", "lister");
  EXPECT_EQ(ids(archived), (std::vector<std::string>{"arch-pinned", "arch"}));
  // Seven posts are pinned and three are asked for, yet no next_cursor follows, as this list has
  // no pages.
  auto pinned = srv->call("GET", "/api/channels/" + ch + "/forum/posts?filter=pinned&limit=3", "lister");
  EXPECT_EQ(ids(pinned), (std::vector<std::string>{"p6", "p5", "p4"}));
  EXPECT_FALSE(pinned.body.as_object().contains("next_cursor"));
  // "abc" is not a number and reads as time 0, and no post here is that old.
  auto garbage = srv->call("GET", "/api/channels/" + ch + "/forum/posts?cursor=abc:zzz", "lister");
  EXPECT_TRUE(ids(garbage).empty());
  // Twenty nines do not fit in 64 bits, so this also reads as 0.
  auto huge = srv->call("GET", "/api/channels/" + ch + "/forum/posts?cursor=99999999999999999999:u", "lister");
  EXPECT_TRUE(ids(huge).empty());
  // Without a colon the cursor sets no position, but it still counts as a later page. The pins are
  // therefore missing, and the limit of 100 brings all 45 unpinned posts at once.
  auto no_colon = srv->call("GET", "/api/channels/" + ch + "/forum/posts?cursor=nocolon&limit=100", "lister");
  EXPECT_EQ(ids(no_colon), expected);
  EXPECT_EQ(srv->call("GET", "/api/channels/no-such/forum/posts", "lister").status, 404);
}

}  // namespace
}  // namespace qirova::forum::testing
