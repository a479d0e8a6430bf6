// The server tools seen from outside: the real binary, a fake provider (Anthropic
// format) that calls the tools, and what the model, the store and the sessions see.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testutil/live_server_fixture.h"
#include "testutil/fake_llm.h"
#include "testutil/wait.h"

namespace qirova::ai {
namespace {
using namespace testfix;
using testutil::FakeLLM;
using Calls = std::vector<std::pair<std::string, std::string>>;

// One server, one fake provider and one bot serve the whole suite, so users, channels and settings
// made in one test are still there in the next. Tests therefore use names of their own and put
// back the switches they change. Most go through turn, which scripts the provider, sends a direct
// message over a WebSocket and reads the tool results out of the provider's second request.
class ToolsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake starts first, because the server is given its address and port on construction.
    // release() hands the object to the raw pointer that TearDownTestSuite deletes.
    fake = FakeLLM::start().release();
    srv = new LiveServer({{"QIRO_AI_BASE_URL_ANTHROPIC", fake->base()},
                          {"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(fake->port())}});
    // The owner has to exist before put is called, since put uses the settings route as "own".
    srv->user("own", "owner");
    srv->user("adm", "admin");
    srv->user("mem");
    srv->user("mgr");
    put("ai_api_key", "sk-tools");
    put("ai_member_access", "true");
    put("ai_rate_limit", "1000");  // many turns a minute here
    put("ai_enabled", "true");
    (void)testutil::eventually([] {
      // Polled until a user with the role bot is in the store. On a timeout the id stays empty,
      // and SetUp reports that for each test.
      auto v = srv->db->scalar_text("SELECT id FROM users WHERE role = 'bot' LIMIT 1");
      if (v && *v) bot = **v;
      return !bot.empty();
    });
  }
  static void TearDownTestSuite() {
    // The order matters: the client sockets go before the server they are connected to, and the
    // server before the provider it calls.
    sessions().clear();
    delete srv;
    delete fake;
  }
  void SetUp() override {
    // Forgets the requests of the test before, so that request numbers start at 0 again; offered
    // and resultsOf count on that.
    fake->clear();
    ASSERT_FALSE(bot.empty());
  }
  // An ASSERT in a helper leaves the helper and not the test, so after a refused write the caller
  // goes on with a recorded failure.
  static void put(const std::string& key, const std::string& value) {
    auto r = srv->call("PUT", "/api/settings", "own", json::value({{"key", key}, {"value", value}}));
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  // The switch lives in the shared server and outlasts the test, so a test that turns a tool on
  // has to turn it off again.
  static void tool(const std::string& name, bool enabled) {
    auto r = srv->call("PATCH", "/api/admin/ai-tools", "own", json::value({{"name", name}, {"enabled", enabled}}));
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  // A user's socket and the id of his conversation with the bot, opened once and reused by later
  // tests.
  struct Asker {
    std::unique_ptr<testutil::WsClient> ws;
    std::string dm;
  };
  // Built on first use and emptied in TearDownTestSuite, so that no socket lives on until the
  // process exits, when the server is long gone.
  static std::map<std::string, Asker>& sessions() {
    static std::map<std::string, Asker> m;
    return m;
  }
  // The user's session subscribed to his conversation with the bot.
  static Asker& asker(const std::string& uid) {
    // Creates an empty entry for a new user; a set ws marks one that is ready. References into a
    // std::map stay valid when others are added, so a caller may keep the result.
    auto& a = sessions()[uid];
    if (a.ws) return a;
    auto r = srv->call("POST", "/api/dms", uid, json::value({{"target_user_id", bot}}));
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.raw;
    a.dm = std::string(r.at("conversation").at("id").as_string());
    a.ws = srv->connect(uid);
    LiveServer::send(*a.ws, "DM_SUBSCRIBE", {{"dm_id", a.dm}});
    return a;
  }
  // Sends text and waits for the bot's answer.
  static bool ask(const std::string& uid, const std::string& text) {
    // One counter for all users, so each message sent here has its own client_msg_id: t-1, t-2 and
    // so on.
    static int n = 0;
    auto& a = asker(uid);
    LiveServer::send(*a.ws, "DM_MSG_SEND",
                     {{"dm_id", a.dm}, {"content", text}, {"client_msg_id", "t-" + std::to_string(++n)}});
    // Frames by other authors, such as the asker himself, are skipped. The bound ends the wait
    // after 40 frames without an answer from the bot.
    for (int i = 0; i < 40; ++i) {
      auto f = LiveServer::until(*a.ws, "DM_MSG_NEW", testutil::kPatience);
      if (!f) return false;
      if (f->at("d").at("message").at("author_id").as_string() == bot) return true;
    }
    return false;
  }
  // One turn: the model calls the tools in one reply, then answers. The results it
  // got back, in call order.
  static std::vector<std::string> turn(const std::string& uid, const Calls& calls) {
    // Drops earlier requests and scripted replies, so that request 0 is the question of this turn
    // and request 1 carries the tool results.
    fake->clear();
    fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse(calls)});
    // The second reply calls no tool, which ends the turn.
    fake->script("/v1/messages", {200, FakeLLM::anthropicText("done")});
    EXPECT_TRUE(ask(uid, "please"));
    return resultsOf(1);
  }
  // The tool results carried by the n-th recorded request.
  static std::vector<std::string> resultsOf(size_t n) {
    std::vector<std::string> out;
    auto reqs = fake->requests();
    EXPECT_GT(reqs.size(), n);
    // EXPECT_GT records a failure but goes on, so this return keeps the index below within the
    // vector.
    if (reqs.size() <= n) return out;
    // The results are in the last message of the request. It is copied by auto, since a reference
    // would point into the parsed temporary, which is gone after this statement.
    auto last = json::parse(reqs[n].body).at("messages").as_array().back();
    for (const auto& c : last.at("content").as_array()) out.emplace_back(c.at("content").as_string());
    return out;
  }
  // Shows the tools sent with request 0 since the last clear, so it speaks of the latest turn and
  // must be read before the next one starts.
  static std::vector<std::string> offered() {
    std::vector<std::string> names;
    auto reqs = fake->requests();
    if (reqs.empty()) return names;
    // Kept in a named value: before C++23, looping directly over a member of the parse result
    // would walk through a destroyed temporary.
    const json::value first = json::parse(reqs[0].body);
    for (const auto& t : first.at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    return names;
  }
  // Throws when the text is no JSON object, so a plain-text refusal given to it fails the test
  // instead of passing as an empty answer.
  static json::object obj(const std::string& text) { return json::parse(text).as_object(); }
  // Takes the newest row for the action and target. An empty result means no row or a row without
  // details.
  static std::string auditDetails(const std::string& action, const std::string& target) {
    auto v = srv->db->scalar_text("SELECT details FROM audit_logs WHERE action = ? AND target_id = ? ORDER BY id DESC LIMIT 1",
                                  action, target);
    return v && *v ? **v : "";
  }
  // Gives the first channel of that name by id, or "" if there is none, which the tests use to
  // show that a refused call created nothing.
  static std::string channelId(const std::string& name) {
    auto v = srv->db->scalar_text("SELECT id FROM channels WHERE name = ? ORDER BY id LIMIT 1", name);
    return v && *v ? **v : "";
  }
  // Plain pointers, so no destructor runs at process exit and TearDownTestSuite alone sets the
  // order.
  static FakeLLM* fake;
  static LiveServer* srv;
  static std::string bot;
};
FakeLLM* ToolsHttp::fake = nullptr;
LiveServer* ToolsHttp::srv = nullptr;
std::string ToolsHttp::bot;

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(ToolsHttp, CreateChannelStoresAnnouncesAndAudits) {
  // Connected before the turn, so that the broadcast cannot come before there is someone to hear
  // it.
  auto watcher = srv->connect("mem");
  ASSERT_TRUE(watcher);
  auto res = turn("own", {{"create_channel", R"({"name":"ai-made","type":"text","subtype":"note","config":"{}"})"}});
  ASSERT_EQ(res.size(), 1u);
  auto out = obj(res[0]);
  EXPECT_EQ(out.at("success"), true);
  EXPECT_EQ(out.at("channel").at("name"), "ai-made");
  const std::string id(out.at("channel").at("id").as_string());
  EXPECT_FALSE(id.empty());
  // Ids travel as strings of decimal digits, not as JSON numbers.
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) << id;

  auto list = srv->call("GET", "/api/channels", "own");
  bool listed = false;
  for (const auto& c : list.at("channels").as_array()) {
    if (c.at("name") != "ai-made") continue;
    listed = true;
    EXPECT_EQ(c.at("id"), json::value(id));
    // The call gave the subtype "note" and the config "{}"; for a text channel neither is kept.
    EXPECT_EQ(c.at("subtype"), "");
    EXPECT_EQ(c.at("config"), "");
  }
  EXPECT_TRUE(listed);
  auto ev = LiveServer::until(*watcher, "CHANNEL_CREATE", testutil::kPatience);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("id"), json::value(id));
  EXPECT_EQ(auditDetails("create_channel", id), "[AI] requested by user own: name: ai-made, type: text");
  // Counts over the shared store, so it holds because the tests run in the order they are declared
  // and no earlier one creates a channel through the assistant. It must also stay ahead of the
  // second creation below.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_channel' AND actor_id = ? AND ip = ''", bot),
            1);
  // A second channel right after gets a larger id.
  res = turn("own", {{"create_channel", R"({"name":"ai-next","type":"voice"})"}});
  ASSERT_EQ(res.size(), 1u);
  const std::string next(obj(res[0]).at("channel").at("id").as_string());
  // Decimal strings are compared by length first: "1000" is larger than "999", though it sorts
  // before it as text.
  EXPECT_TRUE(next.size() > id.size() || (next.size() == id.size() && next > id));
}

TEST_F(ToolsHttp, CreateChannelRefusalsAndCharacterCounts) {
  // Twenty characters of three bytes each, 60 bytes in all: the name passes a limit of 20 only if
  // characters are counted and not bytes.
  const std::string twenty3 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xE6\x97\xA5";  // 日
    return s;
  }();
  // Five calls in one reply, with results expected in the same order. The first name has 21
  // letters, one more than the limit.
  auto res = turn("own", {{"create_channel", R"({"name":"abcdefghijklmnopqrstu","type":"text"})"},
                          {"create_channel", json::serialize(json::object{{"name", twenty3}, {"type", "text"}})},
                          {"create_channel", R"({"name":"caps","type":"Text"})"},
                          {"create_channel", R"({"name":"m","type":"multi","subtype":"x"})"},
                          {"create_channel", "[1, 2]"}});
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[0], R"({"error":"Channel name must be 1-20 characters"})");
  EXPECT_EQ(obj(res[1]).at("success"), true);
  // The type must match exactly, so "Text" with a capital is refused.
  EXPECT_EQ(res[2], R"({"error":"Invalid channel type; valid: text, voice, multi, forum, page"})");
  EXPECT_EQ(res[3], R"({"error":"Invalid multi-function subtype; valid: note, monument, io"})");
  // The arguments were a JSON array, which reads as no arguments, so the call fails on its empty
  // name.
  EXPECT_EQ(res[4], R"({"error":"Channel name must be 1-20 characters"})");
  EXPECT_FALSE(channelId(twenty3).empty());
  EXPECT_TRUE(channelId("caps").empty());
}

TEST_F(ToolsHttp, MembersWithoutTheKeyAreNotOfferedOrRunTheChangingTools) {
  fake->clear();
  // The provider calls a tool that was not offered to this user. The server must check the right
  // again when the tool runs; leaving it off the list is not enough.
  fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"create_channel", R"({"name":"forced","type":"text"})"}})});
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("no")});
  ASSERT_TRUE(ask("mem", "make one"));
  auto names = offered();
  EXPECT_TRUE(has(names, "list_channels"));
  for (auto t : {"create_channel", "update_channel", "delete_channel"}) EXPECT_FALSE(has(names, t)) << t;
  auto res = resultsOf(1);
  ASSERT_EQ(res.size(), 1u);
  // This refusal is plain text and not a JSON object, so it is compared as a whole and not read
  // through obj.
  EXPECT_EQ(res[0], R"(Error executing tool create_channel: tool "create_channel" is not allowed for this user)");
  EXPECT_TRUE(channelId("forced").empty());

  // A grant taken away between two calls of one turn refuses the second call.
  auto g = srv->call("POST", "/api/permissions/grants", "own",
                     json::value({{"permission", "manage_channels"}, {"subject_type", "user"}, {"subject_id", "mgr"}}));
  ASSERT_EQ(g.status, 201) << g.raw;
  // The id is needed to take the grant away in the middle of the turn.
  const std::string grant(g.at("grant").at("id").as_string());
  fake->clear();
  fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"create_channel", R"({"name":"mgr-one","type":"text"})"}})});
  testutil::FakeReply slow{200, FakeLLM::anthropicToolUse({{"create_channel", R"({"name":"mgr-two","type":"text"})"}})};
  slow.hold = "grant-gone";  // answered once the grant is taken away, however long that takes
  fake->script("/v1/messages", slow);
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("done")});
  auto& a = asker("mgr");
  // Sent by hand and not through ask, which would block until the bot's answer while this test has
  // to act during the turn.
  LiveServer::send(*a.ws, "DM_MSG_SEND", {{"dm_id", a.dm}, {"content", "two please"}, {"client_msg_id", "mgr-1"}});
  // The second request is sent after the first call has run, so mgr-one exists by now, and the
  // held reply keeps the call for mgr-two back until the grant is deleted.
  ASSERT_TRUE(fake->wait_requests(2));
  auto d = srv->call("DELETE", "/api/permissions/grants/" + grant, "own");
  ASSERT_TRUE(d.status == 200 || d.status == 204) << d.raw;
  fake->release("grant-gone");
  ASSERT_TRUE(fake->wait_requests(3));
  EXPECT_FALSE(channelId("mgr-one").empty());
  EXPECT_TRUE(channelId("mgr-two").empty());
  // Request 2 carries the result of the second call: request 0 was the question and request 1 held
  // the result for mgr-one.
  res = resultsOf(2);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0], R"(Error executing tool create_channel: tool "create_channel" is not allowed for this user)");
  // The turn ends with the bot's answer; the next test must not meet it half-way.
  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) {
    auto f = LiveServer::until(*a.ws, "DM_MSG_NEW", testutil::kPatience);
    if (!f) break;
    answered = f->at("d").at("message").at("author_id").as_string() == bot;
  }
  EXPECT_TRUE(answered);
}

TEST_F(ToolsHttp, UpdateChannelPrivacyNameAndNoOp) {
  auto res = turn("own", {{"create_channel", R"({"name":"upd","type":"text"})"}});
  const std::string id(obj(res.at(0)).at("channel").at("id").as_string());
  // Connected while the channel is still public, so that this member has something to lose sight
  // of.
  auto watcher = srv->connect("mem");
  ASSERT_TRUE(watcher);
  // Four cases: a real change, a name of 21 letters, an empty new name, and a channel that does
  // not exist.
  res = turn("own", {{"update_channel", R"({"channel_name":"upd","is_private":true})"},
                     {"update_channel", R"({"channel_name":"upd","new_name":"abcdefghijklmnopqrstu"})"},
                     {"update_channel", R"({"channel_name":"upd","new_name":""})"},
                     {"update_channel", R"({"channel_name":"nothing-here"})"}});
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0], R"({"success":true,"channel":"upd"})");
  EXPECT_EQ(res[1], R"({"error":"Name must be max 20 characters"})");
  // An empty new name counts as no change, and the call still answers with success.
  EXPECT_EQ(res[2], R"({"success":true,"channel":"upd"})");
  // The lookup comes first: a call that asks for no change is still refused when the channel is
  // unknown.
  EXPECT_EQ(res[3], R"({"error":"Channel not found"})");
  EXPECT_EQ(srv->count("SELECT is_private FROM channels WHERE id = ?", id), 1);
  // Making a channel private also enters the asker among its members as its owner.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND user_id = 'own' AND role = 'owner'", id), 1);
  // For a member who may no longer see it, the channel goes away like a deleted one, although its
  // row is still in the store.
  auto gone = LiveServer::until(*watcher, "CHANNEL_DELETE", testutil::kPatience);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("d").at("channel_id"), json::value(id));
  // The row lists the stored values, so true shows up as 1.
  EXPECT_EQ(auditDetails("update_channel", id), "[AI] requested by user own: updates: map[is_private:1]");
  // The no-op wrote no second row.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_channel' AND target_id = ?", id), 1);

  // The member no longer sees it: the reading tool answers as for a missing channel.
  res = turn("mem", {{"get_channel_info", R"({"channel_name":"upd"})"}});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0], R"({"error":"Channel not found"})");
}

TEST_F(ToolsHttp, DeleteChannelIsOffUntilSwitchedOnThenRemovesEverything) {
  // Two channels named "dup" are created on purpose, since names need not be unique.
  auto res = turn("own", {{"create_channel", R"({"name":"doomed","type":"text"})"},
                          {"create_channel", R"({"name":"dup","type":"text"})"},
                          {"create_channel", R"({"name":"dup","type":"text"})"}});
  ASSERT_EQ(res.size(), 3u);
  const std::string id(obj(res[0]).at("channel").at("id").as_string());
  // Reads the turn just made: even the owner is not offered this tool before it is switched on.
  EXPECT_FALSE(has(offered(), "delete_channel"));

  auto uploads = srv->server->data_dir() / "uploads";
  std::filesystem::create_directories(uploads);
  // The file, the message and its attachment row are put in place directly, so that the deletion
  // has more to remove than the channel itself.
  std::ofstream(uploads / "doomed1.png") << "x";
  ASSERT_TRUE(srv->db->exec("INSERT INTO messages (id, target_type, target_id, author_id, client_msg_id, content) "
                            "VALUES (880001, 'channel', ?, 'own', 'd1', 'bye')",
                            id));
  ASSERT_TRUE(srv->db->exec("INSERT INTO message_attachments (message_id, url) VALUES (880001, '/uploads/doomed1.png')"));

  tool("delete_channel", true);
  auto watcher = srv->connect("mem");
  ASSERT_TRUE(watcher);
  res = turn("own", {{"delete_channel", R"({"channel_name":"doomed"})"}, {"delete_channel", R"({"channel_name":"dup"})"}});
  // Switched off ahead of the ASSERT below, which could leave the test and keep the tool on for
  // later ones.
  tool("delete_channel", false);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0], R"({"success":true,"deleted":"doomed"})");
  // With two channels of the name, the tool refuses instead of picking one; the count further down
  // shows that both are still there.
  EXPECT_EQ(res[1], R"({"error":"Several channels are named \"dup\"; rename one first"})");
  // Still speaks of the turn above, made while the tool was on; switching it off since then does
  // not change the recorded request.
  EXPECT_TRUE(has(offered(), "delete_channel"));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channels WHERE id = ?", id), 0);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE target_id = ?", id), 0);
  EXPECT_FALSE(std::filesystem::exists(uploads / "doomed1.png"));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channels WHERE name = ?", "dup"), 2);
  auto ev = LiveServer::until(*watcher, "CHANNEL_DELETE", testutil::kPatience);
  ASSERT_TRUE(ev);
  // The event carries the id and nothing else.
  EXPECT_EQ(ev->at("d"), json::value({{"channel_id", id}}));
  EXPECT_EQ(auditDetails("delete_channel", id), "[AI] requested by user own: name: doomed");
}

TEST_F(ToolsHttp, ListUsersPagesOldestFirstWithinTheCap) {
  // The ban is written directly to the store, as this test needs the flag in the listing and not
  // the ban tool.
  ASSERT_TRUE(srv->db->exec("UPDATE users SET banned_at = ?, ban_reason = 'x' WHERE id = 'mgr'",
                            time::format_rfc3339(time::now())));
  // 210 users are more than the cap of 200. The ids run from bulk1000 to bulk1209 with equal
  // width, so sorting them as text gives the order in which they were made.
  for (int i = 0; i < 210; ++i) srv->user("bulk" + std::to_string(1000 + i));
  // Creation times have whole seconds: within the second the suite's users were made, the
  // bulk users would tie with them (and sort by id). Made an hour later, they are later.
  ASSERT_TRUE(srv->db->exec("UPDATE users SET created_at = ? WHERE id LIKE 'bulk%'",
                            time::format_rfc3339(time::now() + std::chrono::hours(1))));
  // The limit 0 must fall back to 50, and 1000 must be cut to 200.
  auto res = turn("own", {{"list_users", R"({"limit":0})"}, {"list_users", R"({"limit":1000})"}});
  // Lifted before the size is asserted, so that a failure there does not leave mgr banned for
  // later tests.
  ASSERT_EQ(srv->db->exec("UPDATE users SET banned_at = NULL, ban_reason = '' WHERE id = 'mgr'").has_value(), true);
  ASSERT_EQ(res.size(), 2u);
  auto small = obj(res[0]);
  EXPECT_EQ(small.at("count"), 50);
  const auto& users = small.at("users").as_array();
  EXPECT_FALSE(std::string(users[0].at("id").as_string()).starts_with("bulk"));
  // Oldest first: the suite's own users, then the bulk users in the order they were made.
  int before = 0;
  while (before < int(users.size()) && !std::string(users[before].at("id").as_string()).starts_with("bulk")) ++before;
  // If five users come before, users[5] must be bulk1000 and users[6] bulk1001. The bulk users
  // share one creation time, so this checks the ordering by id.
  for (int i = before; i < int(users.size()); ++i) EXPECT_EQ(users[i].at("id"), json::value("bulk" + std::to_string(1000 + i - before)));
  bool saw_banned = false;
  for (const auto& u : users) {
    // Addresses are personal data and must not reach the model through this list.
    EXPECT_FALSE(u.as_object().contains("email"));
    if (u.at("id") == "mgr") saw_banned = u.at("banned") == true;
  }
  EXPECT_TRUE(saw_banned);
  EXPECT_EQ(obj(res[1]).at("count"), 200);
}

TEST_F(ToolsHttp, BanAndUnbanFollowTheRouteRules) {
  srv->user("bob");
  srv->user("adm2", "admin");
  // One session belongs to the user to be banned and must be closed; the other only listens for
  // the broadcast.
  auto bob = srv->connect("bob");
  auto other = srv->connect("own");
  ASSERT_TRUE(bob && other);
  // An admin asks: for a plain member, for himself, for another admin and for a name nobody has.
  // Only the first may succeed.
  auto res = turn("adm", {{"ban_user", R"({"username":"name-bob","reason":"spam"})"},
                          {"ban_user", R"({"username":"name-adm"})"},
                          {"ban_user", R"({"username":"name-adm2"})"},
                          {"ban_user", R"({"username":"nobody"})"}});
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0], R"({"success":true,"banned":"name-bob"})");
  EXPECT_EQ(res[1], R"({"error":"Cannot ban yourself"})");
  EXPECT_EQ(res[2], R"({"error":"Only the owner can ban a non-member"})");
  EXPECT_EQ(res[3], R"({"error":"User not found"})");
  auto closed = bob->wait_close(10s);
  ASSERT_TRUE(closed);
  // A ban closes the session with 4403, while a kick uses 4410, so a client can tell them apart.
  EXPECT_EQ(closed->close_code, 4403);
  auto ev = LiveServer::until(*other, "USER_BANNED", testutil::kPatience);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("user_id"), "bob");
  EXPECT_EQ(auditDetails("ban_user", "bob"), "[AI] requested by user adm: username: name-bob, reason: spam");
  // Stays at 1 because the three refused calls wrote no row.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'ban_user' AND actor_id = ?", bot), 1);

  res = turn("own", {{"ban_user", R"({"username":"name-bot-x"})"}, {"unban_user", R"({"username":"name-bob"})"}});
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[1], R"({"success":true,"unbanned":"name-bob"})");
  EXPECT_EQ(auditDetails("unban_user", "bob"), "[AI] requested by user own: username: name-bob");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE id = ? AND banned_at IS NULL", "bob"), 1);
  // The bot's username is read from the store, since the test does not choose it.
  auto botName = srv->db->scalar_text("SELECT username FROM users WHERE id = ?", bot);
  res = turn("own", {{"ban_user", json::serialize(json::object{{"username", **botName}})}});
  // The asker is the owner here, so it is the target that is refused and not his rank.
  EXPECT_EQ(res.at(0), R"({"error":"Cannot ban a bot"})");
}

TEST_F(ToolsHttp, KickIsOwnerOnlyAndRemovesTheAccount) {
  srv->user("kicked");
  // Gives the message below a channel to belong to; OR IGNORE lets the row exist already.
  ASSERT_TRUE(srv->db->exec("INSERT OR IGNORE INTO channels (id, name, type) VALUES ('somewhere', 'somewhere', 'text')"));
  ASSERT_TRUE(srv->db->exec("INSERT INTO messages (id, target_type, target_id, author_id, client_msg_id, content) "
                            "VALUES (770001, 'channel', 'somewhere', 'kicked', 'k1', 'stays')"));
  // Switched on first, so that the refusal of the admin below comes from his rights and not from
  // the switch.
  tool("kick_user", true);
  auto s = srv->connect("kicked");
  ASSERT_TRUE(s);
  auto res = turn("adm", {{"kick_user", R"({"username":"name-kicked"})"}});
  EXPECT_FALSE(has(offered(), "kick_user"));
  EXPECT_EQ(res.at(0), R"(Error executing tool kick_user: tool "kick_user" is not allowed for this user)");
  // The owner cannot remove himself, but the second call of the same reply still runs.
  res = turn("own", {{"kick_user", R"({"username":"name-own"})"}, {"kick_user", R"({"username":"name-kicked"})"}});
  tool("kick_user", false);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0], R"({"error":"Cannot kick this user"})");
  EXPECT_EQ(res[1], R"({"success":true,"kicked":"name-kicked"})");
  auto closed = s->wait_close(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->close_code, 4410);
  auto users = srv->call("GET", "/api/users", "own");
  // The quotes are part of the search: "name-kicked" in some other field would not match, only the
  // bare id would.
  EXPECT_EQ(users.raw.find("\"kicked\""), std::string::npos);
  // The account goes but its messages stay, still under the old author id.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE id = 770001 AND author_id = ?", "kicked"), 1);
  EXPECT_EQ(auditDetails("kick_user", "kicked"), "[AI] requested by user own: username: name-kicked");
}

TEST_F(ToolsHttp, SettingsToolWritesOnlyItsFiveKeysThroughTheSettingsOperation) {
  // A voice channel is needed as an existing channel that may not be the server default.
  auto res = turn("own", {{"create_channel", R"({"name":"vox","type":"voice"})"}});
  const std::string voice(obj(res.at(0)).at("channel").at("id").as_string());
  auto watcher = srv->connect("mem");
  ASSERT_TRUE(watcher);
  // Four refusals come before the one good write: a key outside the allowed ones, a name of 33
  // bytes against a limit of 32, a voice channel, and an unknown channel.
  res = turn("own", {{"update_server_setting", R"({"key":"registration_mode","value":"open"})"},
                     {"update_server_setting", json::serialize(json::object{{"key", "server_name"},
                                                                            {"value", std::string(33, 'n')}})},
                     {"update_server_setting", json::serialize(json::object{{"key", "default_channel_id"},
                                                                            {"value", voice}})},
                     {"update_server_setting", R"({"key":"default_channel_id","value":"missing"})"},
                     {"update_server_setting", R"({"key":"server_name","value":"Tool Town"})"}});
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[0], R"({"error":"Setting key not allowed via AI: registration_mode"})");
  EXPECT_EQ(res[1], R"({"error":"Value too long: server_name exceeds 32 bytes"})");
  // The raw string needs the delimiter x, as the text itself holds a closing bracket followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(res[2], R"x({"error":"Channel type/subtype not eligible as server default (type=voice, subtype=)"})x");
  EXPECT_EQ(res[3], R"({"error":"Channel not found: missing"})");
  EXPECT_EQ(res[4], R"({"success":true,"key":"server_name"})");
  auto ev = LiveServer::until(*watcher, "SERVER_SETTING_UPDATE", testutil::kPatience);
  ASSERT_TRUE(ev);
  // If a refused call had been broadcast as well, its key would have come first here.
  EXPECT_EQ(ev->at("d").at("key"), "server_name");
  EXPECT_EQ(ev->at("d").at("value"), "Tool Town");
  // The action is recorded as update_setting, which differs from the tool's own name.
  EXPECT_EQ(auditDetails("update_setting", "server_name"), "[AI] requested by user own: value: Tool Town");

  fake->clear();
  fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"get_server_settings", "{}"}})});
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("ok")});
  ASSERT_TRUE(ask("mem", "settings?"));
  for (auto t : {"update_server_setting", "get_server_stats", "send_announcement", "ban_user", "create_invite_code"})
    EXPECT_FALSE(has(offered(), t)) << t;
  auto seen = obj(resultsOf(1).at(0));
  EXPECT_EQ(seen.at("server_name"), "Tool Town");
  // The suite itself stored ai_api_key and other ai_ keys, so they exist, and a member must not
  // see even their names.
  for (const auto& kv : seen) EXPECT_FALSE(std::string(kv.key()).starts_with("ai_")) << kv.key();
}

TEST_F(ToolsHttp, InviteCodesReachTheModelWholeButTheLogOnlyCut) {
  // The listing runs after the creation within one reply, so it must already hold the new code.
  auto res = turn("adm", {{"create_invite_code", R"({"max_uses":3,"expires_in":0})"}, {"list_invite_codes", "{}"}});
  ASSERT_EQ(res.size(), 2u);
  auto made = obj(res[0]);
  EXPECT_EQ(made.at("success"), true);
  const std::string code(made.at("code").as_string());
  ASSERT_EQ(code.size(), 12u);
  EXPECT_NE(res[1].find(code), std::string::npos);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM invite_codes WHERE code = ? AND created_by = 'adm'", code), 1);
  std::string logs;
  // Both tools had the code in their results, so the stored log of both is searched.
  must(srv->db->query("SELECT result FROM ai_tool_logs WHERE tool_name IN ('create_invite_code', 'list_invite_codes')",
                      [&](const db::Row& r) { logs += r.text(0) + "\n"; }));
  EXPECT_EQ(logs.find(code), std::string::npos) << logs;
  // The log keeps the first six characters: abcdef123456 would be stored as abcdef... with the
  // rest cut.
  EXPECT_NE(logs.find("\"code\":\"" + code.substr(0, 6) + "...\""), std::string::npos) << logs;
}

TEST_F(ToolsHttp, ChannelPostGoesThroughTheMessageServiceAsTheBot) {
  const std::string talk = srv->channel("own", {{"name", "talk"}, {"type", "text"}});
  // Private and without mem as a member, so for him it must look as if it did not exist.
  srv->channel("own", {{"name", "hush"}, {"type", "text"}, {"is_private", true}});
  srv->channel("own", {{"name", "loud"}, {"type", "voice"}});
  // This session subscribes to the channel and gets the message itself; the viewer does not
  // subscribe and gets only the activity notice.
  auto sub = srv->connect("own");
  auto viewer = srv->connect("adm");
  ASSERT_TRUE(sub && viewer);
  LiveServer::subscribe(*sub, talk);
  // One post that works and four that must not: 10001 characters against a limit of 10000, a
  // hidden channel, a voice channel, and a call without content.
  auto res = turn("mem", {{"send_channel_message", R"({"channel_name":"talk","content":"x"})"},
                          {"send_channel_message", json::serialize(json::object{{"channel_name", "talk"},
                                                                                {"content", std::string(10001, 'y')}})},
                          {"send_channel_message", R"({"channel_name":"hush","content":"x"})"},
                          {"send_channel_message", R"({"channel_name":"loud","content":"x"})"},
                          {"send_channel_message", R"({"channel_name":"talk"})"}});
  ASSERT_EQ(res.size(), 5u);
  auto posted = obj(res[0]);
  EXPECT_EQ(posted.at("success"), true);
  const int64_t id = posted.at("message_id").as_int64();
  EXPECT_EQ(res[1], R"({"error":"content must not exceed 10000 characters"})");
  EXPECT_EQ(res[2], R"({"error":"Channel not found"})");
  EXPECT_EQ(res[3], R"({"error":"Can only send messages to text channels"})");
  EXPECT_EQ(res[4], R"({"error":"channel_name and content are required"})");
  auto news = LiveServer::until(*sub, "MSG_NEW", testutil::kPatience);
  ASSERT_TRUE(news);
  // The bot is the author although mem asked for the post; the asker is named in the audit row.
  EXPECT_EQ(news->at("d").at("message").at("author_id"), json::value(bot));
  EXPECT_EQ(news->at("d").at("message").at("id"), id);
  auto act = LiveServer::until(*viewer, "CHAN_ACTIVITY", testutil::kPatience);
  ASSERT_TRUE(act);
  EXPECT_EQ(act->at("d").at("last_message_id"), id);
  // A session subscribing afterwards finds it in its history (the cache was kept in step).
  auto late = srv->connect("adm");
  ASSERT_TRUE(late);
  LiveServer::send(*late, "SUBSCRIBE", {{"channel_id", talk}});
  auto sync = LiveServer::until(*late, "MSG_SYNC", testutil::kPatience);
  ASSERT_TRUE(sync);
  EXPECT_NE(json::serialize(sync->at("d")).find("\"id\":" + std::to_string(id)), std::string::npos);
  // The row records the length of the post, 1 for "x", and not its text.
  EXPECT_EQ(auditDetails("send_channel_message", talk), "[AI] requested by user mem: channel: talk, length: 1");

  auto off = srv->call("PUT", "/api/channels/" + talk + "/settings", "own",
                       json::value{{"key", "send_enabled"}, {"value", "false"}});
  ASSERT_EQ(off.status, 200) << off.raw;
  res = turn("mem", {{"send_channel_message", R"({"channel_name":"talk","content":"x"})"}});
  EXPECT_EQ(res.at(0), R"({"error":"Sending messages is disabled in this channel"})");
  // The bot writes in both cases, yet the owner's request passes where the member's was refused:
  // what counts is who asks.
  res = turn("own", {{"send_channel_message", R"({"channel_name":"talk","content":"owner"})"}});
  EXPECT_EQ(obj(res.at(0)).at("success"), true);
  // Sending is switched on again, or the banned-word case below would be refused for the wrong
  // reason.
  ASSERT_EQ(srv->call("PUT", "/api/channels/" + talk + "/settings", "own",
                      json::value{{"key", "send_enabled"}, {"value", "true"}})
                .status,
            200);

  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"banned_words_enabled", "true"}, {"banned_words", R"([{"word":"zonk","match":"contains"}])"},
           {"banned_words_action", "block"}})
    put(k, v);
  // The match is "contains", so the word is found in the middle of the text.
  res = turn("mem", {{"send_channel_message", R"({"channel_name":"talk","content":"a zonk b"})"}});
  // Turned off before the checks, so that the filter does not stay active for later tests.
  put("banned_words_enabled", "false");
  EXPECT_EQ(res.at(0), R"({"error":"Message contains banned content"})");
  // The block is logged against the asker and not against the bot.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM banned_word_logs WHERE user_id = ? AND action = 'block'", "mem"), 1);
}

TEST_F(ToolsHttp, StatisticsAnnouncementAndAuditLog) {
  // 250 rows are more than the cap of 200, so the request for 500 entries below must return
  // exactly 200.
  for (int i = 0; i < 250; ++i)
    must(srv->db->exec("INSERT INTO audit_logs (actor_id, action, target_type, target_id, details, ip) "
                       "VALUES ('own', 'filler', 'x', ?, '', '')",
                       std::to_string(i)));
  auto watcher = srv->connect("mem");
  ASSERT_TRUE(watcher);
  auto res = turn("own", {{"get_server_stats", "{}"},
                          {"get_audit_log", R"({"limit":500})"},
                          {"get_message_stats", "{}"},
                          {"send_announcement", R"({"message":"hello all"})"}});
  ASSERT_EQ(res.size(), 4u);
  auto stats = obj(res[0]);
  for (auto k : {"total_users", "total_messages", "today_messages", "total_channels", "dm_conversations", "live_tasks"})
    EXPECT_TRUE(stats.at(k).is_int64()) << k;
  EXPECT_GE(stats.at("live_tasks").as_int64(), 1);
  // A lower bound: the suite makes four users, and earlier tests may have left more.
  EXPECT_GE(stats.at("total_users").as_int64(), 4);
  for (auto k : {"db_size_mb", "memory_alloc_mb"}) {
    std::string v(stats.at(k).as_string());
    ASSERT_GE(v.size(), 4u) << k;
    // Sizes come as text with two decimals: in "0.25" the point stands at index 4 - 3 = 1, and
    // four characters are the shortest such text.
    EXPECT_EQ(v[v.size() - 3], '.') << v;
  }
  EXPECT_EQ(obj(res[1]).at("audit_logs").as_array().size(), 200u);
  // A named object, so that the loop below does not run over a destroyed temporary.
  const json::object per_channel = obj(res[2]);
  EXPECT_FALSE(per_channel.at("channels").as_array().empty());
  for (const auto& c : per_channel.at("channels").as_array()) {
    EXPECT_TRUE(c.as_object().contains("message_count"));
    EXPECT_TRUE(c.as_object().contains("last_activity"));
    // The statistics give names and no ids, so the type is looked up by name to show that only
    // text channels are listed.
    auto type = srv->db->scalar_text("SELECT type FROM channels WHERE name = ? ORDER BY id LIMIT 1",
                                     std::string(c.at("channel").as_string()));
    EXPECT_EQ(type->value_or(""), "text");
  }
  EXPECT_EQ(res[3], R"({"success":true,"announcement":"hello all"})");
  auto ev = LiveServer::until(*watcher, "ANNOUNCEMENT", testutil::kPatience);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("message"), "hello all");
}

}  // namespace
}  // namespace qirova::ai
