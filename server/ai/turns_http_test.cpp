// Turns under stress, seen from outside: two askers at once against a slow provider,
// a resent message, an asker deleted in the middle of a turn, and a turn left open by
// a killed server and closed at the next start.
#include <gtest/gtest.h>

#include <set>

#include "ai/ai_live_fixture.h"

namespace qirova::ai {
namespace {
using namespace testfix;

class TurnsHttp : public AILiveSuite {
 protected:
  static void SetUpTestSuite() {
    startLive();
    srv->user("adm", "admin");
    srv->user("gone", "admin");
    srv->user("banned-asker", "admin");
    enableAssistant();
  }
  void SetUp() override {
    AILiveSuite::SetUp();
    ASSERT_FALSE(bot.empty());
  }
  static int64_t botMessagesIn(const std::string& dm) {
    return srv->count("SELECT COUNT(*) FROM messages WHERE author_id = '" + bot + "' AND target_id = ?", dm);
  }
};

TEST_F(TurnsHttp, TwoAskersAtOnceBothGetTheirAnswers) {
  fake->set_default("/v1/messages", {200, FakeLLM::anthropicText("slow answer"), 500ms});
  auto a = srv->connect("own");
  auto b = srv->connect("adm");
  ASSERT_TRUE(a && b);
  std::string dm_a = dmWith("own"), dm_b = dmWith("adm");
  LiveServer::send(*a, "DM_SUBSCRIBE", {{"dm_id", dm_a}});
  LiveServer::send(*b, "DM_SUBSCRIBE", {{"dm_id", dm_b}});
  const int64_t turns_before = srv->count("SELECT COUNT(*) FROM ai_turns WHERE status = ?", "ok");
  LiveServer::send(*a, "DM_MSG_SEND", {{"dm_id", dm_a}, {"content", "first"}, {"client_msg_id", "same-moment-a"}});
  LiveServer::send(*b, "DM_MSG_SEND", {{"dm_id", dm_b}, {"content", "second"}, {"client_msg_id", "same-moment-b"}});
  auto ans_a = botAnswer(*a), ans_b = botAnswer(*b);
  ASSERT_TRUE(ans_a && ans_b);
  EXPECT_EQ(ans_a->at("d").at("dm_id"), json::value(dm_a));
  EXPECT_EQ(ans_b->at("d").at("dm_id"), json::value(dm_b));
  EXPECT_TRUE(testutil::eventually(
      [&] { return srv->count("SELECT COUNT(*) FROM ai_turns WHERE status = ?", "ok") >= turns_before + 2; }));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ai_turns WHERE status = ?", "ok"), turns_before + 2);
  std::set<std::string> ids;
  must(srv->db->query("SELECT client_msg_id FROM messages WHERE author_id = ?",
                      [&](const db::Row& r) { ids.insert(r.text(0)); }, bot));
  EXPECT_EQ(ids.size(), 2u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("bot-")) << id;

  // The same client message id again: stored once, answered once.
  LiveServer::send(*a, "DM_MSG_SEND", {{"dm_id", dm_a}, {"content", "first"}, {"client_msg_id", "same-moment-a"}});
  auto more = LiveServer::collect(*a, 1500ms);
  for (const auto& f : LiveServer::only(more, {"DM_MSG_NEW"}))
    EXPECT_NE(f.at("d").at("message").at("author_id").as_string(), bot);
  EXPECT_EQ(botMessagesIn(dm_a), 1);
  EXPECT_EQ(fake->requests().size(), 2u);
  fake->set_default("/v1/messages", {200, FakeLLM::anthropicText("Hello from the fake model")});
}

// The summary keeps worked-out answers while the daily table is unchanged: a turn closed
// by the server itself (its own connection) must show in the next summary.
TEST_F(TurnsHttp, TheUsageSummarySeesAClosedTurnAtOnce) {
  auto turns = [] {
    auto r = srv->call("GET", "/api/admin/ai-usage/summary", "own");
    return r.status == 200 ? r.at("totals").at("turns").as_int64() : -1;
  };
  const int64_t before = turns();
  ASSERT_GE(before, 0);
  EXPECT_EQ(turns(), before);  // answered again from the same state
  auto c = srv->connect("own");
  ASSERT_TRUE(c);
  std::string dm = dmWith("own");
  LiveServer::send(*c, "DM_SUBSCRIBE", {{"dm_id", dm}});
  const int64_t closed = srv->count("SELECT COUNT(*) FROM ai_turns WHERE status <> ?", "running");
  ASSERT_TRUE(ask(*c, dm, "count me"));
  EXPECT_TRUE(testutil::eventually(
      [&] { return srv->count("SELECT COUNT(*) FROM ai_turns WHERE status <> ?", "running") > closed; }));
  EXPECT_EQ(turns(), before + 1);
}

TEST_F(TurnsHttp, AnAskerDeletedMidTurnEndsItSilently) {
  auto c = srv->connect("gone");
  ASSERT_TRUE(c);
  std::string dm = dmWith("gone");
  LiveServer::send(*c, "DM_SUBSCRIBE", {{"dm_id", dm}});
  // The model's answer is held until the asker is gone, however long the deletion takes.
  testutil::FakeReply held{200, FakeLLM::anthropicToolUse({{"list_users", "{}"}, {"list_channels", "{}"}})};
  held.hold = "asker-gone";
  fake->script("/v1/messages", held);
  const int64_t bot_before = srv->count("SELECT COUNT(*) FROM messages WHERE author_id = ?", bot);
  LiveServer::send(*c, "DM_MSG_SEND", {{"dm_id", dm}, {"content", "list everyone"}, {"client_msg_id", "gone-1"}});
  ASSERT_TRUE(fake->wait_requests(1));
  auto del = srv->call("DELETE", "/api/users/gone", "own");
  fake->release("asker-gone");
  ASSERT_TRUE(del.status == 200 || del.status == 204) << del.raw;
  EXPECT_EQ(lastStatus(), "aborted");
  auto turn = srv->db->scalar_int("SELECT MAX(id) FROM ai_turns WHERE user_id = 'gone'");
  ASSERT_TRUE(turn && *turn);
  // Only the first call is logged, refused; the second is neither run nor logged.
  std::vector<std::string> logged;
  must(srv->db->query("SELECT tool_name || ': ' || result FROM ai_tool_logs WHERE turn_id = ?",
                      [&](const db::Row& r) { logged.push_back(r.text(0)); }, **turn));
  EXPECT_EQ(logged, (std::vector<std::string>{"list_users: Caller no longer exists; the tool was not run."}));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE author_id = ?", bot), bot_before);
  EXPECT_EQ(botMessagesIn(dm), 0);
  EXPECT_FALSE(srv->server->wait_file_contains("qiro.log", "AI: Failed to insert bot message", 100ms));
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_TRUE(srv->server->wait_file_contains("qiro.log", "AI: user gone no longer exists mid-turn; aborting before tool list_users"));
}

// The answer of a turn whose asker is banned before it is stored is not stored: the
// turn writes for the asker, whose writes stop at the ban. Not an error either.
TEST_F(TurnsHttp, AnAskerBannedMidTurnGetsNoAnswerStored) {
  auto c = srv->connect("banned-asker");
  ASSERT_TRUE(c);
  std::string dm = dmWith("banned-asker");
  testutil::FakeReply held{200, FakeLLM::anthropicText("too late")};
  held.hold = "asker-banned";  // answered once the ban has committed
  fake->script("/v1/messages", held);
  LiveServer::send(*c, "DM_MSG_SEND", {{"dm_id", dm}, {"content", "hello"}, {"client_msg_id", "banned-1"}});
  ASSERT_TRUE(fake->wait_requests(1));
  auto ban = srv->call("POST", "/api/users/banned-asker/ban", "own", json::value{{"reason", "r"}});
  fake->release("asker-banned");
  ASSERT_EQ(ban.status, 200) << ban.raw;
  EXPECT_NE(lastStatus(), "running");
  EXPECT_EQ(botMessagesIn(dm), 0);
  EXPECT_FALSE(srv->server->wait_file_contains("qiro.log", "AI: Failed to insert bot message", 100ms));
}

// A data folder of the test's own, so a second server finds the first one's rows.
class RecoveryHttp : public AILiveSuite {
 protected:
  static void SetUpTestSuite() {
    data = new testutil::TempDir();
    startLive({{"DATA_DIR", data->path().string()}});
    enableAssistant();
  }
  static void TearDownTestSuite() {
    AILiveSuite::TearDownTestSuite();
    delete data;
  }
  static inline testutil::TempDir* data = nullptr;
};

TEST_F(RecoveryHttp, ATurnOpenAtAKillIsClosedAtTheNextStart) {
  auto c = srv->connect("own");
  ASSERT_TRUE(c);
  std::string dm = dmWith("own");
  // A claimed action (one forced retry), a tool call, then a model call that never returns.
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("I have created the channel")});
  fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"list_users", "{}"}})});
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("too late"), 120s});
  LiveServer::send(*c, "DM_MSG_SEND", {{"dm_id", dm}, {"content", "make a channel"}, {"client_msg_id", "k-1"}});
  ASSERT_TRUE(fake->wait_requests(3));
  auto turn = srv->db->scalar_int("SELECT MAX(id) FROM ai_turns");
  ASSERT_TRUE(turn && *turn);
  EXPECT_EQ(**srv->db->scalar_text("SELECT status FROM ai_turns WHERE id = ?", **turn), "running");
  c.reset();
  srv->server->process().kill();

  delete srv;
  srv = new LiveServer(fakeProviderEnv(*fake, {{"DATA_DIR", data->path().string()}}));
  auto row = srv->db->scalar_text("SELECT status || ':' || llm_calls || ':' || tool_calls FROM ai_turns WHERE id = ?", **turn);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, "interrupted:2:1");
  EXPECT_EQ(**srv->db->scalar_text("SELECT SUM(turns) || ':' || SUM(error_turns) || ':' || SUM(llm_calls) || ':' || "
                                   "SUM(tool_calls) FROM ai_usage_dailies WHERE user_id = 'own'"),
            "1:1:2:1");
  bool logged = false;
  for (int i = 0; i < 3000 && !logged; ++i) {
    logged = testutil::read_file(data->path() / "qiro.log")
                 .find("AI: usage log: closed 1 turn(s) interrupted by the last shutdown") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qirova::ai
