// Direct-message conversations and history pages over real HTTP against the binary.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"

namespace qirova::testfix {
namespace {

// Runs the tests of this suite against one live server with one database, so conversations,
// channels and markers made by a test are still there for the next. Tests therefore either use
// pairs of users that no earlier test has opened or accept a conversation that already exists.
// Requests go through srv->call, while fill and some checks use srv->db directly.
class MessagesHttp : public ::testing::Test {
 protected:
  // Runs once before the first test, so the accounts below are shared by all tests and none of
  // them may be removed or renamed by one.
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("owner", "owner");
    for (auto u : {"ann", "bob", "cat", "zed", "loner"}) srv->user(u);
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static LiveServer* srv;

  // Messages 1..n of a target straight into the file (ids in insert order); their ids.
  static std::vector<int64_t> fill(const std::string& type, const std::string& target, int n,
                                   const std::string& author = "ann") {
    // Writes rows in a single transaction, past the service and its checks, so a large history is
    // quick to build and a concurrent reader sees a batch whole or not at all.
    std::vector<int64_t> ids;
    must(srv->db->transaction([&](db::Tx& tx) -> Status {
      for (int i = 0; i < n; ++i) {
        // One counter for all calls and threads, so client_msg_id differs between batches, while
        // the content restarts at m0 in each. It is atomic because the paging test also fills from
        // a second thread.
        static std::atomic<int> seq{0};
        auto r = tx.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                         "created_at) VALUES (?, ?, ?, ?, ?, ?)",
                         type, target, author, "fill-" + std::to_string(++seq), "m" + std::to_string(i),
                         time::format_rfc3339(time::now()));
        if (!r) return fail(r.error());
        ids.push_back(tx.last_insert_id());
      }
      return {};
    }));
    return ids;
  }
  // Keeps the order of the reply, so comparing with a span checks the order of the messages as
  // well as which ones came.
  static std::vector<int64_t> idsOf(const Reply& r) {
    std::vector<int64_t> out;
    for (auto& m : r.body.at("messages").as_array()) out.push_back(m.at("id").as_int64());
    return out;
  }
  // Positions in the list of inserted ids, not ids: span(ids, 70, 120) is the newest 50 of 120
  // messages. The bounds are not checked.
  static std::vector<int64_t> span(const std::vector<int64_t>& all, size_t from, size_t to) {  // [from, to)
    return std::vector<int64_t>(all.begin() + from, all.begin() + to);
  }
};
LiveServer* MessagesHttp::srv = nullptr;

// The pair is stored in one fixed order whoever asks, so zed opening cat and cat opening zed meet
// in the same conversation: 201 for the first call, 200 with the same id for the second.
TEST_F(MessagesHttp, OpeningAConversationFromEitherSideGivesOnePair) {
  auto r = srv->call("POST", "/api/dms", "zed", json::object{{"target_user_id", "cat"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& c = r.body.at("conversation").as_object();
  EXPECT_EQ(c.at("user1_id").as_string(), "cat");  // the byte-wise smaller id
  EXPECT_EQ(c.at("user2_id").as_string(), "zed");
  EXPECT_TRUE(time::parse_rfc3339(c.at("created_at").as_string()));
  auto again = srv->call("POST", "/api/dms", "cat", json::object{{"target_user_id", "zed"}});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.at("conversation").at("id"), c.at("id"));

  struct Case {
    std::string body;
    int status;
    const char* message;
  } cases[] = {{R"({"target_user_id":"zed"})", 400, "Cannot create DM with yourself"},
               {"{}", 400, "target_user_id is required"},
               {"not json", 400, "target_user_id is required"},
               {R"({"target_user_id":"ghost"})", 404, "Target user not found"}};
  for (const auto& k : cases) {
    // Sent as raw text so that a body which is not JSON can reach the handler; it must get the
    // same answer as an object without the field.
    auto x = srv->call("POST", "/api/dms", "zed", std::optional<std::string>(k.body));
    EXPECT_EQ(x.status, k.status) << k.body;
    EXPECT_EQ(err_message(x), k.message) << k.body;
  }

  // Two openers of one new pair at once: one creates, the other finds it; never 500.
  Reply a, b;
  // Each thread writes its own reply, and both are read only after the joins, so no lock is
  // needed.
  std::thread t1([&] { a = srv->call("POST", "/api/dms", "ann", json::object{{"target_user_id", "loner"}}); });
  std::thread t2([&] { b = srv->call("POST", "/api/dms", "loner", json::object{{"target_user_id", "ann"}}); });
  t1.join();
  t2.join();
  // Either thread may win, so the two statuses are compared without regard to order.
  std::multiset<int> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 201})) << a.raw << " / " << b.raw;
  EXPECT_EQ(a.body.at("conversation").at("id"), b.body.at("conversation").at("id"));
}

// The order comes from the last message where there is one and from the creation time otherwise.
// The exact count of two holds because no test declared before this one opens a conversation with
// bob.
TEST_F(MessagesHttp, ConversationListIsNewestActivityFirst) {
  auto first = srv->call("POST", "/api/dms", "bob", json::object{{"target_user_id", "cat"}});
  ASSERT_EQ(first.status, 201);
  std::string first_id(first.body.at("conversation").at("id").as_string());
  std::this_thread::sleep_for(1100ms);  // creation times are kept to the second
  auto second = srv->call("POST", "/api/dms", "bob", json::object{{"target_user_id", "owner"}});
  ASSERT_EQ(second.status, 201);
  std::string second_id(second.body.at("conversation").at("id").as_string());

  auto list = srv->call("GET", "/api/dms", "bob", std::nullopt);
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& convs = list.body.at("conversations").as_array();
  ASSERT_EQ(convs.size(), 2u);
  EXPECT_EQ(convs[0].at("id").as_string(), second_id);  // no messages: newest created first
  EXPECT_TRUE(convs[0].at("last_message").is_null());
  const auto& other = convs[0].at("other_user").as_object();
  std::vector<std::string> keys;
  for (auto& kv : other) keys.emplace_back(kv.key());
  // Compares the keys in the order they were sent, so reordering the fields fails here just as
  // adding or dropping one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "nickname", "avatar_url", "avatar_border_color",
                                            "status", "role"}));
  EXPECT_EQ(other.at("id").as_string(), "owner");

  // Puts the message at least a second after the second conversation's creation, so the new order
  // cannot rest on a tie.
  std::this_thread::sleep_for(1100ms);
  fill("dm", first_id, 1, "cat");
  // Replaces the reply that convs and other point into; they must not be used from here on, which
  // is why the array is taken anew.
  list = srv->call("GET", "/api/dms", "bob", std::nullopt);
  const auto& now = list.body.at("conversations").as_array();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].at("id").as_string(), first_id);  // its message is newer than the other's creation
  EXPECT_EQ(now[0].at("last_message").at("author_id").as_string(), "cat");
}

// Runs the same walk over a channel and a DM, each with 120 messages, as both routes must page
// alike and differ only in strictness and error texts. The history marker and the access refusals
// follow.
TEST_F(MessagesHttp, ChannelAndConversationPagesWalkByIdInBothDirections) {
  std::string ch = srv->channel("owner", json::object{{"name", "paging"}, {"type", "text"}});
  std::string secret = srv->channel("owner", json::object{{"name", "hidden"}, {"type", "text"}, {"is_private", true}});
  auto dm = srv->call("POST", "/api/dms", "ann", json::object{{"target_user_id", "bob"}});
  // Accepts 200 as well as 201, as the conversation may already exist.
  ASSERT_LT(dm.status, 300);
  std::string dm_id(dm.body.at("conversation").at("id").as_string());
  auto other = srv->call("POST", "/api/dms", "cat", json::object{{"target_user_id", "owner"}});
  std::string other_id(other.body.at("conversation").at("id").as_string());

  // The fill calls run while the array is built, channel first and then DM, so each route carries
  // the ids of its own messages only.
  struct Route {
    std::string base, id_key;
    std::vector<int64_t> ids;
  } routes[] = {{"/api/channels/" + ch + "/messages", "channel_id", fill("channel", ch, 120)},
                {"/api/dms/" + dm_id + "/messages", "dm_id", fill("dm", dm_id, 120)}};
  // A row with a deletion time takes no place in a channel page.
  must(srv->db->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at, "
                     "deleted_at) VALUES ('channel', ?, 'ann', 'gone', 'x', ?, ?)",
                     ch, time::format_rfc3339(time::now()), time::format_rfc3339(time::now())));

  for (const auto& r : routes) {
    SCOPED_TRACE(r.base);
    auto get = [&](const std::string& q) { return srv->call("GET", r.base + q, "ann", std::nullopt); };
    auto page = get("");
    ASSERT_EQ(page.status, 200) << page.raw;
    // Without parameters the page is the newest 50 in ascending order: positions 70 to 119. In the
    // channel the deleted row has the highest id of all, so it would push out position 70 if it
    // were counted.
    EXPECT_EQ(idsOf(page), span(r.ids, 70, 120));
    // The cursor is the oldest id of the page, and before_id excludes the id it names, so passing
    // it back continues without overlap.
    EXPECT_EQ(page.body.at("next_before_id").as_int64(), r.ids[70]);
    EXPECT_TRUE(page.body.at("next_after_id").is_null());
    EXPECT_FALSE(page.body.as_object().contains("history_trimmed"));
    const auto& m = page.body.at("messages").as_array()[0].as_object();
    std::vector<std::string> keys;
    for (auto& kv : m) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "target_type", "target_id", "author_id", "client_msg_id", "content",
                                              "attachment_url", "attachments", "url_preview", "reactions",
                                              "reply_to_id", "is_spoiler", "created_at", "edited_at"}));
    EXPECT_EQ(json::serialize(m.at("attachments")), "[]");
    EXPECT_EQ(json::serialize(m.at("reactions")), "[]");
    EXPECT_EQ(m.at("attachment_url").as_string(), "");
    EXPECT_TRUE(m.at("edited_at").is_null());

    // Walks back from the cursor: positions 20 to 69, then the remaining 20. The short last page
    // has no next_before_id.
    page = get("?before_id=" + std::to_string(r.ids[70]));
    EXPECT_EQ(idsOf(page), span(r.ids, 20, 70));
    page = get("?before_id=" + std::to_string(r.ids[20]));
    EXPECT_EQ(idsOf(page), span(r.ids, 0, 20));
    EXPECT_TRUE(page.body.at("next_before_id").is_null());
    // Going forward, after_id excludes its own id too: after position 99 with limit 10 come 100 to
    // 109, and the cursor is the last id of the page.
    page = get("?after_id=" + std::to_string(r.ids[99]) + "&limit=10");
    EXPECT_EQ(idsOf(page), span(r.ids, 100, 110));
    EXPECT_EQ(page.body.at("next_after_id").as_int64(), r.ids[109]);
    EXPECT_TRUE(page.body.at("next_before_id").is_null());
    // The page is full, yet nothing follows it. The cursor must be null here, so a full page alone
    // may not be taken as a sign of more.
    page = get("?after_id=" + std::to_string(r.ids[109]) + "&limit=10");
    EXPECT_EQ(idsOf(page), span(r.ids, 110, 120));
    EXPECT_TRUE(page.body.at("next_after_id").is_null());  // exactly L remained
    // Integers outside the accepted range are not refused or clamped to its ends; on both routes
    // they give the default of 50.
    for (auto lim : {"0", "-3", "101"}) EXPECT_EQ(idsOf(get(std::string("?limit=") + lim)).size(), 50u) << lim;
    // The after_id is malformed as well, which shows that the conflict is reported first.
    page = get("?before_id=5&after_id=x");
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(err_message(page), "before_id and after_id are mutually exclusive");
    // An empty before_id does not conflict with after_id; the two messages after position 117 come
    // back.
    page = get("?before_id=&after_id=" + std::to_string(r.ids[117]));
    EXPECT_EQ(idsOf(page), span(r.ids, 118, 120));
    // The one difference in strictness: channels refuse a limit that is not an integer, DMs fall
    // back to 50 messages.
    page = get("?limit=abc");
    if (r.id_key == "channel_id") {
      EXPECT_EQ(page.status, 400);
      EXPECT_EQ(err_message(page), "Invalid limit parameter");
      EXPECT_EQ(err_message(get("?before_id=x")), "Invalid before_id parameter");
    } else {
      EXPECT_EQ(idsOf(page).size(), 50u);
      EXPECT_EQ(err_message(get("?before_id=x")), "Invalid before_id");
    }
  }

  // The first page of a channel with trimmed history carries the marker.
  must(srv->db->exec("INSERT INTO channel_settings (channel_id, key, value) VALUES (?, 'history_trimmed_count', '4') "
                     "ON CONFLICT DO UPDATE SET value = excluded.value",
                     ch));
  // Asks for the 20 oldest messages, the page that ends the walk back. The newest page, checked
  // next, still has older ones behind it and must not carry the marker.
  auto oldest = srv->call("GET", "/api/channels/" + ch + "/messages?before_id=" + std::to_string(routes[0].ids[20]),
                          "ann", std::nullopt);
  ASSERT_TRUE(oldest.body.as_object().contains("history_trimmed")) << oldest.raw;
  // The setting is stored as text, but the reply must carry a number.
  EXPECT_EQ(oldest.body.at("history_trimmed").at("count").as_int64(), 4);
  EXPECT_FALSE(srv->call("GET", "/api/channels/" + ch + "/messages", "ann", std::nullopt)
                   .body.as_object()
                   .contains("history_trimmed"));
  // A target that exists but is closed to ann gives 403, an unknown one 404. She is no party to
  // the conversation between cat and owner, and the channel is private.
  struct Refusal {
    std::string path, uid;
    int status;
    const char* message;
  } refusals[] = {
      {"/api/channels/" + secret + "/messages", "ann", 403, "Access denied to this channel"},
      {"/api/channels/nope/messages", "ann", 404, "Channel not found"},
      {"/api/dms/" + other_id + "/messages", "ann", 403, "Access denied"},
      {"/api/dms/nope/messages", "ann", 404, "DM conversation not found"},
  };
  for (const auto& k : refusals) {
    auto x = srv->call("GET", k.path, k.uid, std::nullopt);
    EXPECT_EQ(x.status, k.status) << k.path;
    EXPECT_EQ(err_message(x), k.message) << k.path;
  }
}

// While messages keep arriving, walking back from the newest page and catching up
// with after_id each see every message exactly once, in order.
TEST_F(MessagesHttp, PagingUnderConcurrentInsertsNeverRepeatsOrSkips) {
  auto dm = srv->call("POST", "/api/dms", "cat", json::object{{"target_user_id", "ann"}});
  std::string id(dm.body.at("conversation").at("id").as_string());
  // These 150 rows are in place before the writer starts, so the first page of 20 is full and its
  // next_before_id cannot be null.
  auto before = fill("dm", id, 150, "cat");
  std::atomic<bool> stop{false};
  // Adds up to 120 messages in batches of three while the pages are read; stop ends it early once
  // the walk back is done.
  std::thread writer([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      fill("dm", id, 3, "cat");
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::string base = "/api/dms/" + id + "/messages";
  auto first = srv->call("GET", base + "?limit=20", "ann", std::nullopt);
  std::vector<int64_t> seen = idsOf(first);
  // The dividing line of the test: the walk back must give all ids up to this one, the walk
  // forward all ids above it, whatever the writer adds meanwhile.
  const int64_t newest_seen = seen.back();
  // Back to the start.
  // A cursor as a plain number with a flag: g++ 12 at -O1 takes an optional's value for
  // possibly uninitialised here.
  int64_t cursor = first.body.at("next_before_id").as_int64();
  bool more = true;
  std::vector<int64_t> older;
  // At most 270 messages exist, about 14 pages of 20, so the limit of 100 rounds only keeps a
  // cursor that never ends from hanging the test.
  for (int guard = 0; more && guard < 100; ++guard) {
    auto p = srv->call("GET", base + "?limit=20&before_id=" + std::to_string(cursor), "ann", std::nullopt);
    auto ids = idsOf(p);
    // Pages arrive newest first but ascend within themselves, so putting each one in front keeps
    // the whole list ascending.
    older.insert(older.begin(), ids.begin(), ids.end());
    more = !p.body.at("next_before_id").is_null();
    if (more) cursor = p.body.at("next_before_id").as_int64();
  }
  // The writer must have finished before the stored ids are read; otherwise the expected lists
  // could miss messages that the walk forward still finds.
  stop = true;
  writer.join();
  older.insert(older.end(), seen.begin(), seen.end());
  std::vector<int64_t> expect_old(before.begin(), before.end());
  std::vector<int64_t> all_stored;
  must(srv->db->query("SELECT id FROM messages WHERE target_type = 'dm' AND target_id = ? ORDER BY id",
                      [&](const db::Row& r) { all_stored.push_back(r.i64(0)); }, id));
  // The expected list comes from the table and not from the fill before the writer, since the
  // first page may already hold messages the writer added.
  std::vector<int64_t> upto;
  for (auto x : all_stored)
    if (x <= newest_seen) upto.push_back(x);
  EXPECT_EQ(older, upto);
  // Forward from the newest seen.
  std::vector<int64_t> newer;
  // Starts at the newest id of the first page, which is itself excluded, so no message falls into
  // both lists. The limit of 7 makes the pages cut across the writer's batches of three.
  int64_t after = newest_seen;
  more = true;
  for (int guard = 0; more && guard < 100; ++guard) {
    auto p = srv->call("GET", base + "?limit=7&after_id=" + std::to_string(after), "ann", std::nullopt);
    auto ids = idsOf(p);
    newer.insert(newer.end(), ids.begin(), ids.end());
    more = !p.body.at("next_after_id").is_null();
    if (more) after = p.body.at("next_after_id").as_int64();
  }
  std::vector<int64_t> rest;
  for (auto x : all_stored)
    if (x > newest_seen) rest.push_back(x);
  EXPECT_EQ(newer, rest);
}

// Covers a mark that goes forward, one that goes back, the refusals and a race between marks, all
// as bob. The list of markers is compared whole, so no earlier test may mark anything for him.
TEST_F(MessagesHttp, ReadMarkersOnlyMoveForwardAndRefuseWithoutDetails) {
  std::string ch = srv->channel("owner", json::object{{"name", "reads"}, {"type", "text"}});
  std::string secret = srv->channel("owner", json::object{{"name", "reads-hidden"}, {"type", "text"}, {"is_private", true}});
  auto mine = srv->call("POST", "/api/dms", "bob", json::object{{"target_user_id", "zed"}});
  std::string dm_id(mine.body.at("conversation").at("id").as_string());
  auto theirs = srv->call("POST", "/api/dms", "cat", json::object{{"target_user_id", "loner"}});
  std::string other_id(theirs.body.at("conversation").at("id").as_string());
  // A null n leaves the field out of the body instead of sending null, which gives the case of a
  // missing message id.
  auto mark = [&](const std::string& id, json::value n) {
    json::object b{{"channel_id", id}};
    if (!n.is_null()) b["last_read_message_id"] = n;
    return srv->call("POST", "/api/mark-read", "bob", json::value(b));
  };
  auto r = mark(ch, 50);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, R"({"ok":true})");
  // A lower mark is answered like a successful one but changes nothing: the list below still has
  // 50 for this channel.
  EXPECT_EQ(mark(ch, 40).raw, R"({"ok":true})");
  EXPECT_EQ(mark(dm_id, 7).status, 200);
  auto reads = srv->call("GET", "/api/reads", "bob", std::nullopt);
  ASSERT_EQ(reads.status, 200) << reads.raw;
  std::map<std::string, int64_t> got;
  for (auto& x : reads.body.at("reads").as_array()) {
    std::vector<std::string> keys;
    for (auto& kv : x.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"channel_id", "user_id", "last_read_message_id", "updated_at"}));
    got[std::string(x.at("channel_id").as_string())] = x.at("last_read_message_id").as_int64();
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{ch, 50}, {dm_id, 7}}));

  // Hidden targets give 403 and unknown ones 404. Zero, negative and missing message ids share one
  // 400 text.
  struct Case {
    std::string id;
    json::value n;
    int status;
    const char* message;
  } cases[] = {{other_id, 1, 403, "access denied"},
               {secret, 1, 403, "access denied"},
               {"neither", 1, 404, "channel or DM not found"},
               {ch, 0, 400, "channel_id and last_read_message_id are required"},
               {ch, -4, 400, "channel_id and last_read_message_id are required"},
               {ch, nullptr, 400, "channel_id and last_read_message_id are required"},
               {"", 3, 400, "channel_id and last_read_message_id are required"}};
  for (const auto& c : cases) {
    auto x = mark(c.id, c.n);
    EXPECT_EQ(x.status, c.status) << c.id;
    EXPECT_EQ(err_message(x), c.message) << c.id;
    EXPECT_FALSE(x.body.at("error").as_object().contains("details")) << x.raw;
  }
  // A refused mark must leave no row behind, whoever it would have belonged to.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_reads WHERE channel_id = ?", other_id), 0);

  // Twenty marks of one marker at once: all succeed and the highest stays.
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes its own element and the vector never grows
  // under them.
  std::vector<int> statuses(20);
  // As 37 and 20 share no factor, the values are 100 to 119, each once and out of order: i = 0
  // gives 100, i = 1 gives 117, i = 7 gives 119. The highest is thus not the last one started, and
  // a plain overwrite could end on a lower value.
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&, i] { statuses[size_t(i)] = mark(ch, int64_t(100 + (i * 37) % 20)).status; });
  for (auto& t : ts) t.join();
  for (int st : statuses) EXPECT_EQ(st, 200);
  EXPECT_EQ(srv->count("SELECT last_read_message_id FROM channel_reads WHERE user_id = 'bob' AND channel_id = ?", ch),
            119);
}

}  // namespace
}  // namespace qirova::testfix
