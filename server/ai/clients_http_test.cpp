// The OpenAI, OpenRouter and Gemini clients seen from outside: the real binary talking
// to one fake provider that serves every path, through direct messages to the bot and
// the model-list and connection-test routes.
#include <gtest/gtest.h>

#include "ai/ai_live_fixture.h"
#include "common/timeutil.h"

namespace qirova::ai {
namespace {
using namespace testfix;

constexpr const char* kGeminiPath = "/v1beta/models/gemini-2.0-flash:generateContent";
// The router's public list, fetched once by the server and kept 10 minutes.
constexpr const char* kPublicModels =
    R"({"data":[{"id":"r/zeta","name":"Zeta","context_length":8000,"supported_parameters":["tools","temperature"]},)"
    R"({"id":"r/alpha","name":"Alpha","supported_parameters":["tools"]},)"
    R"({"id":"r/plain","name":"Plain","supported_parameters":["temperature"]}]})";

// Fixture for one running server and one fake provider shared by the tests below. Settings written
// by one test stay in the server for the next, so each chat test first calls use() to name the
// provider it needs.
class ClientsHttp : public AILiveSuite {
 protected:
  static void SetUpTestSuite() {
    startLive();
    // A default reply rather than a scripted one: because the server keeps this list, the test
    // that triggers the fetch is not fixed, and each has to find the same models.
    fake->set_default("/api/v1/models", {200, kPublicModels});
    using KV = std::pair<const char*, const char*>;
    // Each provider gets its own key text, so the header checks show which setting was used. The
    // high rate limit keeps the many questions of the suite from being refused, and the empty
    // ai_model makes each provider fall back to its default model.
    for (auto [k, v] : std::initializer_list<KV>{{"ai_openai_key", "k"}, {"ai_openrouter_key", "ork"},
                                                  {"ai_gemini_key", "gk"}, {"ai_rate_limit", "1000"}, {"ai_model", ""}})
      EXPECT_EQ(put(k, v).status, 200);
    enableAssistant();
    // Matches the provider the server starts with, as nothing has switched it yet; use() compares
    // against this value.
    provider = "anthropic";
  }
  void SetUp() override {
    AILiveSuite::SetUp();
    // Without the bot's id there is nobody to open a direct message with. A fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_FALSE(bot.empty());
  }
  // Switches the running assistant to provider `p` and waits until it did.
  static void use(const std::string& p) {
    // Spares a settings write and a wait for the log when the server already runs this provider.
    // The name is recorded after the wait, so it follows what the server does.
    if (provider == p) return;
    putAndWaitLog("ai_provider", p, "AI: Switched to provider");
    provider = p;
  }
  struct Session {
    std::unique_ptr<testutil::WsClient> ws;
    std::string dm;
  };
  // Connects as user "own", finds the conversation with the bot and subscribes to it, so that the
  // answer arrives on this socket. When the connection fails ws is null and nothing is sent; the
  // tests assert on ws before using it.
  static Session session() {
    Session s{srv->connect("own"), dmWith("own")};
    if (s.ws) LiveServer::send(*s.ws, "DM_SUBSCRIBE", {{"dm_id", s.dm}});
    return s;
  }
  // The placeholder turns a missing answer into a readable text mismatch instead of an access to
  // an empty optional.
  static std::string answerText(const std::optional<json::object>& a) {
    return a ? std::string(a->at("d").at("message").at("content").as_string()) : "<no answer>";
  }
  // The id a notice should point at, provided it is called right after the question was answered:
  // the highest message id of "own" is then that question. A failed query or an empty result gives
  // -1, which matches no message.
  static int64_t lastAskerMessage() {
    auto n = srv->db->scalar_int("SELECT MAX(id) FROM messages WHERE author_id = 'own'");
    return n && *n ? **n : -1;
  }
  static json::object bodyOf(const testutil::FakeRequest& r) { return json::parse(r.body).as_object(); }
  // Static because the server it describes outlives each single test object.
  static inline std::string provider;
};

// One question makes two provider calls: the first reply asks for list_users, the server runs it,
// and the second request carries the result back and gets the final text.
TEST_F(ClientsHttp, OpenAIChatsAndRunsTools) {
  use("openai");
  auto s = session();
  ASSERT_TRUE(s.ws);
  // Replies scripted for one path are served in order, so the tool call has to be queued before
  // the text.
  fake->script("/v1/chat/completions", {200, FakeLLM::openaiToolCalls({{"list_users", "{}"}})});
  fake->script("/v1/chat/completions", {200, FakeLLM::openaiText("two users")});
  auto a = ask(*s.ws, s.dm, "who is here?");
  EXPECT_EQ(answerText(a), "two users");
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  auto first = bodyOf(reqs[0]);
  // The model comes from DefaultModelFor, as ai_model is empty, and the token limit is the default
  // of ai_max_tokens.
  EXPECT_EQ(first.at("model"), "gpt-4o");
  EXPECT_EQ(first.at("max_tokens"), 4096);
  EXPECT_EQ(first.at("messages").as_array()[0].at("role"), "system");
  ASSERT_FALSE(first.at("tools").as_array().empty());
  for (const auto& t : first.at("tools").as_array()) EXPECT_EQ(t.at("type"), "function");
  // The second request has to end with the assistant's tool call followed by the tool's answer,
  // linked by the same call id. The size check comes first because the lines below index from the
  // end.
  auto msgs = bodyOf(reqs[1]).at("messages").as_array();
  ASSERT_GE(msgs.size(), 3u);
  const auto& call = msgs[msgs.size() - 2].as_object();
  EXPECT_EQ(call.at("role"), "assistant");
  EXPECT_EQ(call.at("tool_calls").as_array()[0].at("function").at("arguments"), "{}");
  const auto& result = msgs.back().as_object();
  EXPECT_EQ(result.at("role"), "tool");
  EXPECT_EQ(result.at("tool_call_id"), "call_1");
  EXPECT_FALSE(result.contains("name"));
  // The tool result travels as JSON text inside a string, hence the second parse.
  EXPECT_TRUE(json::parse(result.at("content").as_string()).as_object().contains("users"));
  EXPECT_EQ(lastStatus(), "ok");
  // Looks at the newest turn alone, so turns left by earlier tests cannot satisfy the check.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ai_turns WHERE id = (SELECT MAX(id) FROM ai_turns) AND provider = ?",
                       "openai"),
            1);
}

// Six models go in and two come out. The realtime, o3-pro and embedding entries are dropped
// although they are newer, and gpt-4-old is dropped because it shut down yesterday. A model whose
// shutdown date is today is still listed, and o4-mini (created 500) comes before gpt-4o (created
// 100).
TEST_F(ClientsHttp, OpenAIModelListKeepsServedChatModelsNewestFirst) {
  // Shutdown dates are computed from the current day so the expectations do not age; the first 10
  // characters of the RFC 3339 text are the YYYY-MM-DD part.
  auto day = [](int offset) {
    return time::format_rfc3339(time::now() + std::chrono::hours(24 * offset)).substr(0, 10);
  };
  fake->script("/v1/models", {200, json::serialize(json::object{{"data", json::array{
      json::object{{"id", "gpt-4o"}, {"created", 100}},
      json::object{{"id", "gpt-4o-realtime"}, {"created", 900}},
      json::object{{"id", "o3-pro"}, {"created", 800}},
      json::object{{"id", "text-embedding-3"}, {"created", 700}},
      json::object{{"id", "gpt-4-old"}, {"created", 600}, {"shutdown_date", day(-1)}},
      json::object{{"id", "o4-mini"}, {"created", 500}, {"shutdown_date", day(0)}}}}})});
  auto r = post("/api/admin/ai-models", {{"provider", "openai"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json::parse(R"({"success":true,"models":[{"id":"o4-mini","name":"o4-mini"},)"
                                R"({"id":"gpt-4o","name":"gpt-4o"}],"default_model":"gpt-4o"})"));
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("authorization"), "Bearer k");
}

// Covers both forms of the reasoning setting: "high" is sent as an effort, while "default" leaves
// the reasoning member out altogether. The data-collection choice has to survive that change.
TEST_F(ClientsHttp, OpenRouterSendsItsPreferences) {
  // Both preferences are stored before the switch, so the client built for openrouter starts with
  // them.
  put("ai_openrouter_data_collection", "deny");
  put("ai_openrouter_reasoning", "high");
  use("openrouter");
  auto s = session();
  ASSERT_TRUE(s.ws);
  EXPECT_EQ(answerText(ask(*s.ws, s.dm, "hello")), "Hello from the fake model");
  // Changing the reasoning rebuilds the client too. Without the wait, the next question could
  // still go out with the old setting.
  putAndWaitLog("ai_openrouter_reasoning", "default", "AI: Switched to provider");
  EXPECT_EQ(answerText(ask(*s.ws, s.dm, "again")), "Hello from the fake model");
  // The fake provider also serves the model lists, so chat requests are picked out by path before
  // they are counted.
  std::vector<testutil::FakeRequest> chats;
  for (auto& q : fake->requests())
    if (q.path == "/api/v1/chat/completions") chats.push_back(q);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].header("x-title"), "Qirova");
  EXPECT_EQ(chats[0].header("http-referer"), "https://qirova.example");
  EXPECT_EQ(chats[0].header("authorization"), "Bearer ork");
  auto first = bodyOf(chats[0]);
  EXPECT_EQ(first.at("model"), "z-ai/glm-5.3-flash");
  EXPECT_EQ(first.at("reasoning"), json::value({{"effort", "high"}}));
  EXPECT_EQ(first.at("provider"), json::value({{"data_collection", "deny"}}));
  auto second = bodyOf(chats[1]);
  EXPECT_FALSE(second.contains("reasoning"));
  EXPECT_EQ(second.at("provider"), json::value({{"data_collection", "deny"}}));
}

// Tool support is read from supported_parameters: r/plain lists just "temperature" and is refused,
// r/alpha lists "tools" and passes. The second half covers the account's own model list and what
// happens when it fails.
TEST_F(ClientsHttp, OpenRouterListsAndConnectionTests) {
  auto r = post("/api/admin/ai-test-connection", {{"provider", "openrouter"}, {"api_key", "ork"}, {"model", "r/plain"}});
  EXPECT_EQ(r.body, json::value({{"success", false},
                                 {"error", R"(model "r/plain" does not support tool calling; pick a tools-capable model)"}}));
  r = post("/api/admin/ai-test-connection", {{"provider", "openrouter"}, {"api_key", "ork"}, {"model", "r/alpha"}});
  EXPECT_EQ(r.body, json::value({{"success", true}}));

  // A 403 means the key was refused, so the whole request fails with the provider's message. The
  // 500 below is an outage instead: the public list stands in, without r/plain, with Alpha before
  // Zeta, and a log line records it.
  fake->script("/api/v1/models/user", {403, R"({"error":{"message":"key refused"}})"});
  r = post("/api/admin/ai-models", {{"provider", "openrouter"}, {"api_key", "ork-403"}});
  EXPECT_EQ(r.at("success"), false);
  EXPECT_EQ(r.at("error"), "openrouter: model list: HTTP 403: key refused");
  fake->script("/api/v1/models/user", {500, R"({"error":{"message":"down"}})"});
  r = post("/api/admin/ai-models", {{"provider", "openrouter"}, {"api_key", "ork-500"}});
  EXPECT_EQ(r.body, json::parse(R"({"success":true,"models":[{"id":"r/alpha","name":"Alpha"},)"
                                R"({"id":"r/zeta","name":"Zeta","context_length":8000}],)"
                                R"("default_model":"z-ai/glm-5.3-flash"})"));
  EXPECT_TRUE(srv->server->wait_file_contains("qiro.log", "AI: OpenRouter account model list unavailable (HTTP 500: down)"));
  // The prefix ends in a dash on purpose. It matches the keys typed into the two list requests,
  // ork-403 and ork-500, but not the plain "ork", so a request made with the stored key would fail
  // here.
  for (const auto& q : fake->requests())
    if (q.path == "/api/v1/models/user") { EXPECT_TRUE(q.header("authorization").starts_with("Bearer ork-")); }
}

// Feeds one failing reply per case through a whole turn and checks the notice the asker sees. Each
// case ends the turn as llm_error, whatever the wording.
TEST_F(ClientsHttp, OpenRouterOutcomesBecomeNotices) {
  use("openrouter");
  auto s = session();
  ASSERT_TRUE(s.ws);
  struct Case {
    testutil::FakeReply reply;
    std::string text;
    // Set for the moderation case, where the notice is about one particular message and is sent as
    // a reply to it. The other notices concern the service, and their reply_to_id has to be null.
    bool reply_to;
  };
  // The status alone does not decide. The fourth case arrives as HTTP 200 with an error object
  // whose code is 429 and has to read as a rate limit; the fifth is a formally good reply that hit
  // the length limit with no text and becomes the general failure.
  const Case cases[] = {
      {{403, R"({"error":{"message":"flagged"}})"},
       "\u26a0\ufe0f The AI provider's moderation blocked this message. Try rephrasing it.", true},
      {{503, R"({"error":{"message":"no endpoints"}})"},
       "\u26a0\ufe0f No AI provider matches the server's OpenRouter routing settings (model / data-collection policy). "
       "Please contact the server admin.",
       false},
      {{402, R"({"error":{"message":"credits"}})"}, "\u26a0\ufe0f AI service credits exhausted. Please contact the server admin.",
       false},
      {{200, R"({"error":{"code":429,"message":"upstream rate limited"}})"},
       "\u26a0\ufe0f AI service rate limit exceeded. Please wait a moment and try again.", false},
      {{200, FakeLLM::openaiText("", "length")},
       "\u274c The AI request failed. Please try again later. If it keeps failing, contact the server admin.", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake->script("/api/v1/chat/completions", c.reply);
    // The counter gives each question its own text, "case 1" to "case 5".
    auto a = ask(*s.ws, s.dm, "case " + std::to_string(++n));
    ASSERT_TRUE(a);
    const auto& m = a->at("d").at("message").as_object();
    EXPECT_EQ(json::value(c.text), m.at("content"));
    if (c.reply_to) EXPECT_EQ(m.at("reply_to_id"), lastAskerMessage());
    else EXPECT_TRUE(m.at("reply_to_id").is_null());
    EXPECT_EQ(lastStatus(), "llm_error");
  }
}

// The model asks for two tools in one reply, and Gemini expects both answers as parts of a single
// user content, in the order of the calls. The content before it has to be the model's own call.
TEST_F(ClientsHttp, GeminiChatsAndAnswersBothCallsInOneContent) {
  use("gemini");
  auto s = session();
  ASSERT_TRUE(s.ws);
  fake->script(kGeminiPath, {200, FakeLLM::geminiCalls({{"list_users", "{}"}, {"get_user_info", R"({"username":"name-mem"})"}})});
  fake->script(kGeminiPath, {200, FakeLLM::geminiText("found them")});
  EXPECT_EQ(answerText(ask(*s.ws, s.dm, "who?")), "found them");
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kGeminiPath);
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), "gk");
  // The key belongs in the x-goog-api-key header; in the URL it could end up in logs.
  EXPECT_EQ(reqs[0].target.find("key="), std::string::npos);
  auto first = bodyOf(reqs[0]);
  EXPECT_NE(std::string(first.at("systemInstruction").at("parts").as_array()[0].at("text").as_string())
                .find("Qirova AI, a helpful server assistant"),
            std::string::npos);
  EXPECT_EQ(first.at("generationConfig").at("maxOutputTokens"), 4096);
  EXPECT_EQ(first.at("toolConfig").at("functionCallingConfig").at("mode"), "AUTO");
  auto contents = bodyOf(reqs[1]).at("contents").as_array();
  const auto& last = contents.back().as_object();
  EXPECT_EQ(last.at("role"), "user");
  const auto& parts = last.at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].at("functionResponse").at("name"), "list_users");
  EXPECT_EQ(parts[1].at("functionResponse").at("name"), "get_user_info");
  // The tool's JSON is a string under "result", so it is parsed again to see that name-mem was
  // resolved to the user id "mem".
  auto result = json::parse(parts[1].at("functionResponse").at("response").at("result").as_string()).as_object();
  EXPECT_EQ(result.at("id"), "mem");
  EXPECT_EQ(parts[0].at("functionResponse").at("response").as_object().size(), 1u);
  EXPECT_EQ(contents[contents.size() - 2].at("role"), "model");
}

// Three turns on one conversation: a 429 that is retried, a blocked question and a blocked reply.
// The first makes this test take at least ten seconds.
TEST_F(ClientsHttp, GeminiWaitsOutA429AndReportsModeration) {
  use("gemini");
  auto s = session();
  ASSERT_TRUE(s.ws);
  fake->script(kGeminiPath, {429, R"({"error":{"message":"slow"}})"});
  fake->script(kGeminiPath, {200, FakeLLM::geminiText("patience")});
  // A steady clock, so that an adjustment of the system time cannot shorten or stretch the
  // measured wait.
  auto t0 = std::chrono::steady_clock::now();
  auto a = ask(*s.ws, s.dm, "busy?");
  EXPECT_EQ(answerText(a), "patience");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(srv->server->wait_file_contains("qiro.log", "AI: Gemini 429 rate limited, retrying in 10s (attempt 1/3)"));

  // Here the prompt itself is blocked: there is no candidate, just promptFeedback, and the 4
  // prompt tokens are what the ai_calls check at the end looks for. In the next turn the reply
  // ends with SAFETY, which gets a different notice.
  fake->script(kGeminiPath, {200, R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":4}})"});
  a = ask(*s.ws, s.dm, "blocked?");
  ASSERT_TRUE(a);
  EXPECT_EQ(answerText(a), "\u26a0\ufe0f The AI provider's moderation blocked this message. Try rephrasing it.");
  EXPECT_EQ(a->at("d").at("message").at("reply_to_id"), lastAskerMessage());
  fake->script(kGeminiPath, {200, FakeLLM::geminiText("", "SAFETY")});
  EXPECT_EQ(answerText(ask(*s.ws, s.dm, "reply blocked?")),
            "\u26a0\ufe0f The AI provider's moderation blocked the reply. Try rephrasing your message.");
  // The blocked prompt's tokens still count.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM ai_calls WHERE status = 'error' AND input_tokens = 4 AND turn_id IN "
                       "(SELECT id FROM ai_turns WHERE provider = ?)",
                       "gemini"),
            1);
}

// The embedding model lacks generateContent and is dropped, and gemma-3 is dropped although it has
// it. The "models/" prefix is cut from the ids, and context_length is left out where the provider
// gave no limit.
TEST_F(ClientsHttp, GeminiModelListFiltersAndFollowsPages) {
  fake->script("/v1beta/models",
               {200, R"({"models":[{"name":"models/gemini-2.0-flash","displayName":"Flash","inputTokenLimit":1048576,)"
                     R"("supportedGenerationMethods":["generateContent","countTokens"]},)"
                     R"({"name":"models/text-embedding-004","supportedGenerationMethods":["embedContent"]},)"
                     R"({"name":"models/gemma-3","supportedGenerationMethods":["generateContent"]}],"nextPageToken":"p/2"})"});
  fake->script("/v1beta/models",
               {200, R"({"models":[{"name":"models/gemini-1.5-pro","displayName":"Pro","supportedGenerationMethods":["generateContent"]}]})"});
  auto r = post("/api/admin/ai-models", {{"provider", "gemini"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json::parse(R"({"success":true,"models":[{"id":"gemini-2.0-flash","name":"Flash","context_length":1048576},)"
                                R"({"id":"gemini-1.5-pro","name":"Pro"}],"default_model":"gemini-2.0-flash"})"));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1beta/models?pageSize=1000");
  // The token "p/2" has to be escaped to p%2F2, and pageSize has to be repeated on the second
  // page.
  EXPECT_EQ(reqs[1].target, "/v1beta/models?pageSize=1000&pageToken=p%2F2");
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), "gk");
}

}  // namespace
}  // namespace qirova::ai
