// A direct message to the bot answered end to end: the real binary, a fake provider
// speaking the Anthropic format, gateway sessions of the asker, and the usage rows.
#include <gtest/gtest.h>

#include "ai/ai_live_fixture.h"
#include "testutil/wait.h"

namespace qirova::ai {
namespace {
using namespace testfix;

// The tests share one server, one fake provider and the owner's conversation, so rows, messages
// and settings left by one test are still there in the next. A test that changes a setting has to
// put it back.
class AgentHttp : public AILiveSuite {
 protected:
  static void SetUpTestSuite() {
    startLive();
    // Needs the server from startLive, because it saves the settings through it. Its wait for the
    // bot user ends after about ten seconds (200 tries of 50 ms) without failing.
    enableAssistant();
  }
  void SetUp() override {
    AILiveSuite::SetUp();
    // An empty id means the bot user never appeared. Stopping here gives a clear failure instead
    // of a confusing one when dmWith asks for a conversation with nobody.
    ASSERT_FALSE(bot.empty());
  }
  // Saves a limit and waits until the running service applied it.
  static void putLimit(const std::string& key, const std::string& value) {
    // The log line is counted before and after saving, so an older line with the same text does
    // not end the wait early.
    putAndWaitLog(key, value, "AI: Rate limits updated");
  }
};

// Both sessions belong to the asker, but only the first subscribes to the conversation. The second
// shows that a session without a subscription still hears of the bot's answer through DM_ACTIVITY.
TEST_F(AgentHttp, AnswersWithTypingAndTheModelsText) {
  std::string dm = dmWith("own");
  auto c = srv->connect("own");
  auto other = srv->connect("own");
  ASSERT_TRUE(c && other);
  LiveServer::send(*c, "DM_SUBSCRIBE", {{"dm_id", dm}});
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("hello there")});
  Frames seen;
  // Frames read while waiting for the answer are collected in seen, which is how the typing frame
  // can be checked afterwards.
  auto ans = ask(*c, dm, "hi", &seen);
  ASSERT_TRUE(ans);
  const auto& m = ans->at("d").at("message").as_object();
  EXPECT_EQ(m.at("content"), "hello there");
  EXPECT_EQ(m.at("attachments"), json::array{});
  EXPECT_TRUE(m.at("reply_to_id").is_null());
  auto typing = LiveServer::only(seen, {"DM_TYPING"});
  ASSERT_FALSE(typing.empty());
  EXPECT_EQ(typing[0].at("d"), json::value({{"dm_id", dm}, {"user_id", bot}}));
  bool activity = false;
  // Activity frames that name another author are skipped. The loop ends at the first one from the
  // bot, after 40 frames, or when a wait times out.
  for (int i = 0; i < 40 && !activity; ++i) {
    auto f = LiveServer::until(*other, "DM_ACTIVITY", testutil::kPatience);
    if (!f) break;
    activity = f->at("d").at("last_author_id").as_string() == bot;
  }
  EXPECT_TRUE(activity);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0].body).as_object();
  EXPECT_NE(std::string(body.at("system").as_string()).find("Qirova AI, a helpful server assistant"), std::string::npos);
  EXPECT_EQ(body.at("max_tokens"), 4096);
  // Only the last message is compared, and its content is a plain string: the block form is used
  // just for tool calls and their results.
  EXPECT_EQ(body.at("messages").as_array().back(), json::value({{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(lastStatus(), "ok");
}

// The steps build on each other in one conversation: the first three share one list of recorded
// requests, and each later step clears the fake so that its own count starts at zero.
TEST_F(AgentHttp, RefusalsAndProviderOutcomesBecomeNotices) {
  std::string dm = dmWith("own");
  auto c = srv->connect("own");
  ASSERT_TRUE(c);
  LiveServer::send(*c, "DM_SUBSCRIBE", {{"dm_id", dm}});
  // A refusal arrives with HTTP status 200, so it is the reply parser that has to turn it into an
  // error, not the status check.
  fake->script("/v1/messages", {200, R"({"stop_reason":"refusal","content":[],"usage":{"input_tokens":1}})"});
  auto a = ask(*c, dm, "bad words");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"),
            "\u26a0\ufe0f The AI provider's moderation blocked this message. Try rephrasing it.");
  // A notice points back at the message it answers, while a normal model answer has a null
  // reply_to_id.
  EXPECT_FALSE(a->at("d").at("message").at("reply_to_id").is_null());
  fake->script("/v1/messages", {429, R"({"error":{"message":"slow"}})"});
  a = ask(*c, dm, "again");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"),
            "\u26a0\ufe0f AI service rate limit exceeded. Please wait a moment and try again.");
  // The refused message and its notice are left out of later requests.
  auto reqs = fake->requests();
  // One request per question: neither the refusal nor the 429 was retried.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body.find("bad words"), std::string::npos);
  fake->script("/v1/messages", {500, "{}"});
  a = ask(*c, dm, "third");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"),
            "\u26a0\ufe0f AI service is temporarily unavailable. Please try again later.");
  EXPECT_EQ(lastStatus(), "llm_error");

  // Ten tool calls of an unknown tool: ten requests, then the limit notice.
  fake->clear();
  // Each model request uses up one scripted reply, so ten replies cover the whole turn and the
  // notice has to come without an eleventh request.
  for (int i = 0; i < 10; ++i) fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"x", "{}"}})});
  a = ask(*c, dm, "loop");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"),
            "\u26a0\ufe0f Maximum tool iterations reached. Please try a simpler request.");
  reqs = fake->requests();
  EXPECT_EQ(reqs.size(), 10u);
  // The search runs on the raw request body, where the quotes around the tool name are escaped,
  // hence the backslashes in the raw string.
  EXPECT_NE(reqs.back().body.find(R"(Error executing tool x: unknown tool: \"x\")"), std::string::npos);
  EXPECT_EQ(lastStatus(), "max_iterations");
  // Calls are numbered within their turn, and the newest turn must have exactly one row with seq
  // 10.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ai_calls WHERE turn_id = (SELECT MAX(id) FROM ai_turns) AND seq = ?", "10"), 1);

  // Two calls in one reply: one user message with both results in call order.
  fake->clear();
  fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"x", "{}"}, {"y", "{}"}})});
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("done")});
  a = ask(*c, dm, "two");
  ASSERT_TRUE(a);
  reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request ends with the tool results, so its last message is the one that groups
  // them.
  auto last = json::parse(reqs[1].body).at("messages").as_array().back().as_object();
  EXPECT_EQ(last.at("role"), "user");
  ASSERT_EQ(last.at("content").as_array().size(), 2u);
  EXPECT_EQ(last.at("content").as_array()[0].at("tool_use_id"), "toolu_1");
  EXPECT_EQ(last.at("content").as_array()[1].at("tool_use_id"), "toolu_2");

  // A claimed action without a tool: one forced retry, then the text as it is.
  fake->clear();
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("I have created the channel")});
  // The second copy answers the forced retry. Since it claims the same action again, the test
  // shows that there is no third request.
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("I have created the channel")});
  a = ask(*c, dm, "make one");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"), "I have created the channel");
  reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto retry = json::parse(reqs[1].body).at("messages").as_array().back().as_object();
  EXPECT_TRUE(std::string(retry.at("content").as_string()).starts_with("[SYSTEM] You described performing an action"));
}

// Three refusals in turn: a member without access, then the owner over the token budget, then the
// owner over the rate limit. No reply is scripted because none of them may reach the provider.
TEST_F(AgentHttp, RefusedBeforeAnyModelCall) {
  auto m = srv->connect("mem");
  ASSERT_TRUE(m);
  std::string dm = dmWith("mem");
  LiveServer::send(*m, "DM_SUBSCRIBE", {{"dm_id", dm}});
  auto a = ask(*m, dm, "hello?");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"), "\u26a0\ufe0f AI access is restricted to admins and owners.");
  EXPECT_EQ(lastStatus(), "access_denied");
  auto o = srv->connect("own");
  std::string odm = dmWith("own");
  LiveServer::send(*o, "DM_SUBSCRIBE", {{"dm_id", odm}});
  // Zero blocks the very first message; it does not mean unlimited.
  putLimit("ai_max_tokens_per_day", "0");
  a = ask(*o, odm, "budget?");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"),
            "\u26a0\ufe0f Daily token limit reached. AI will be available again tomorrow.");
  // The token limit is still 0 here, so getting the rate notice shows that the rate limit is
  // checked first.
  putLimit("ai_rate_limit", "0");
  a = ask(*o, odm, "rate?");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("d").at("message").at("content"),
            "\u26a0\ufe0f Rate limit exceeded. Please wait a moment before sending another message.");
  EXPECT_EQ(lastStatus(), "rate_limited");
  EXPECT_TRUE(fake->requests().empty());
  // The server outlives this test, and limits left at zero would block the owner's questions in
  // later ones.
  putLimit("ai_rate_limit", "10");
  putLimit("ai_max_tokens_per_day", "100000");
  // This counts daily rows, not refusals: the owner was refused twice but has one row.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ai_usage_dailies WHERE blocked_turns > 0 AND user_id = ?", "own"), 1);
}

TEST_F(AgentHttp, ReadingToolsAnswerFromTheStore) {
  std::string dm = dmWith("own");
  auto c = srv->connect("own");
  ASSERT_TRUE(c);
  LiveServer::send(*c, "DM_SUBSCRIBE", {{"dm_id", dm}});
  // The last call names a channel that does not exist, to show that one failed lookup does not
  // stop the other calls or the turn.
  fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"list_users", R"({"limit":0})"},
                                                                {"get_user_info", R"({"username":"name-mem"})"},
                                                                {"get_channel_info", R"({"channel_name":"nope"})"}})});
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("listed")});
  auto a = ask(*c, dm, "who is here?");
  ASSERT_TRUE(a);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> offered;
  // The parsed document needs a name, because the loop walks a reference into it.
  json::value first = json::parse(reqs[0].body);
  for (const auto& t : first.at("tools").as_array()) offered.emplace_back(t.at("name").as_string());
  // Sorting makes the check independent of the order in which tools are offered. The list itself
  // must match exactly, so a new tool has to be added here too.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{
                         "ban_user", "create_channel", "create_invite_code", "get_audit_log", "get_channel_info",
                         "get_message_stats", "get_server_settings", "get_server_stats", "get_user_info",
                         "list_channels", "list_invite_codes", "list_online_users", "list_users", "send_announcement",
                         "send_channel_message", "unban_user", "update_channel", "update_server_setting"}));
  auto results = json::parse(reqs[1].body).at("messages").as_array().back().at("content").as_array();
  ASSERT_EQ(results.size(), 3u);
  // A tool result's content is a string that itself holds JSON, so it is parsed a second time.
  auto users = json::parse(results[0].at("content").as_string()).as_object();
  // The owner, the member and the bot make three. The requested limit of 0 therefore did not
  // produce an empty list.
  EXPECT_GE(users.at("count").as_int64(), 3);
  EXPECT_FALSE(users.at("users").as_array()[0].as_object().contains("email"));
  auto mem = json::parse(results[1].at("content").as_string()).as_object();
  EXPECT_EQ(mem.at("id"), "mem");
  EXPECT_EQ(mem.at("banned"), false);
  EXPECT_EQ(results[2].at("content"), R"({"error":"Channel not found"})");
  // The failed channel lookup is logged as well, so three calls give three rows.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ai_tool_logs WHERE turn_id = (SELECT MAX(id) FROM ai_turns) AND user_id = ?",
                       "own"),
            3);

  fake->clear();
  fake->script("/v1/messages", {200, FakeLLM::anthropicToolUse({{"get_server_settings", "{}"},
                                                                {"get_audit_log", R"({"limit":500})"},
                                                                {"get_message_stats", "{}"}})});
  fake->script("/v1/messages", {200, FakeLLM::anthropicText("read")});
  ASSERT_TRUE(ask(*c, dm, "settings?"));
  reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  json::value second = json::parse(reqs[1].body);
  const auto& more = second.at("messages").as_array().back().at("content").as_array();
  auto settings = json::parse(more[0].at("content").as_string()).as_object();
  // The key saved by enableAssistant must come back masked, since tool results are sent on to the
  // model provider.
  EXPECT_EQ(settings.at("ai_api_key"), "********");
  auto audit = json::parse(more[1].at("content").as_string()).as_object();
  EXPECT_FALSE(audit.at("audit_logs").as_array().empty());
  // The call asked for 500 entries, but the tool may return no more than 200.
  EXPECT_LE(audit.at("audit_logs").as_array().size(), 200u);
  EXPECT_TRUE(json::parse(more[2].at("content").as_string()).as_object().contains("channels"));
}

}  // namespace
}  // namespace qirova::ai
