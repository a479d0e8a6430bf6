// The Gemini client in process: the request mapping, recorded reply bodies through the
// outcome rules, the model filter, the 429 pauses and the model-list pages, against a
// fake provider on 127.0.0.1.
#include "ai/gemini.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "ai/transport.h"
#include "testutil/fake_llm.h"
#include "testutil/log_capture.h"

namespace qirova::ai {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using testutil::FakeLLM;

// The first half compares the serialized text exactly, so the order of members is fixed too. The
// second half parses the body and compares values, where order does not matter.
TEST(GeminiWire, RequestMapping) {
  LLMRequest req;
  // A budget of 0 means none is sent: generationConfig stays an empty object instead of carrying
  // maxOutputTokens 0.
  req.MaxTokens = 0;
  req.ForceToolUse = true;  // no tools: no effect
  // One entry for each odd case. The system entry is dropped, an empty user text still becomes one
  // empty part, and a call with empty Input gets args {}. The two adjacent tool entries merge into
  // a single user turn. An assistant entry with neither text nor calls has null parts, and an
  // unknown role loses both its role and its text.
  req.Messages = {{"system", "dropped", {}, "", "", ""},
                  {"user", "", {}, "", "", ""},
                  {"assistant", "", {{"c1", "a", ""}, {"c2", "b", R"({"x":1})"}}, "", "", "{}"},
                  {"tool", R"({"ok":true})", {}, "c1", "a", ""},
                  {"tool", "two", {}, "c2", "b", ""},
                  {"assistant", "", {}, "", "", ""},
                  {"odd", "x", {}, "", "", ""},
                  {"user", "hi", {}, "", "", ""}};
  auto body = geminiRequestBody(req);
  ASSERT_TRUE(body) << body.error().text;
  // A tool result goes out as a string under "result", even when it is JSON itself: {"ok":true}
  // arrives escaped, not as a nested object.
  EXPECT_EQ(*body,
            R"({"contents":[{"role":"user","parts":[{}]},)"
            R"({"role":"model","parts":[{"functionCall":{"name":"a","args":{}}},{"functionCall":{"name":"b","args":{"x":1}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"a","response":{"result":"{\"ok\":true}"}}},)"
            R"({"functionResponse":{"name":"b","response":{"result":"two"}}}]},)"
            R"({"role":"model","parts":null},{"parts":null},{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{}})");

  req = {};
  req.SystemPrompt = "sys";
  req.MaxTokens = 4096;
  // All tools share one functionDeclarations list, and their schemas pass through as given, the
  // empty object included.
  req.Tools = {{"t", "d", json::parse(R"({"type":"object"})")}, {"u", "e", json::parse("{}")}};
  auto with = json::parse(*geminiRequestBody(req)).as_object();
  EXPECT_EQ(with.at("tools"), json::parse(R"([{"functionDeclarations":[{"name":"t","description":"d","parameters":)"
                                          R"({"type":"object"}},{"name":"u","description":"e","parameters":{}}]}])"));
  EXPECT_EQ(with.at("toolConfig"), json::parse(R"({"functionCallingConfig":{"mode":"AUTO"}})"));
  EXPECT_EQ(with.at("systemInstruction"), json::parse(R"({"parts":[{"text":"sys"}]})"));
  EXPECT_EQ(with.at("generationConfig"), json::parse(R"({"maxOutputTokens":4096})"));
  // Forcing turns the mode from AUTO to ANY, but only because tools are present now. The same flag
  // in the first request produced no toolConfig at all.
  req.ForceToolUse = true;
  EXPECT_EQ(json::parse(*geminiRequestBody(req)).at("toolConfig").at("functionCallingConfig").at("mode"), "ANY");
  // Arguments that are not valid JSON fail the whole mapping, so no request body comes out with
  // the call missing or altered.
  req.Messages = {{"assistant", "", {{"c", "a", "{bad"}}, "", "", ""}};
  auto bad = geminiRequestBody(req);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("gemini: failed to marshal request: ")) << bad.error().text;
}

TEST(GeminiWire, RepliesFollowTheOutcomeRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string stop;   // of a full response
    std::string error;  // start of the error text; "" = none
    std::string blocked{};
  };
  // The parts text is pasted in raw, so a case can pass "[]" or "null" as well as real parts. The
  // prompt count of 3 is the usage that the loop below expects back from each case.
  auto cand = [](std::string parts, std::string finish) {
    return R"({"modelVersion":"g","usageMetadata":{"promptTokenCount":3},"candidates":[{"content":{"role":"model","parts":)" +
           parts + R"(},"finishReason":")" + finish + R"("}]})";
  };
  // The finish reason alone does not decide the outcome. A function call gives tool_use even with
  // STOP, and MAX_TOKENS is a full response when there is text but an error when there is none. An
  // unknown reason with text counts as a normal end. A part with empty text under STOP is still a
  // valid reply, while an empty list of parts under another reason is an error that names that
  // reason.
  const Case cases[] = {
      {"text", cand(R"([{"text":"a"},{"text":"b"}])", "STOP"), "end_turn", ""},
      {"budget with text", cand(R"([{"text":"a"}])", "MAX_TOKENS"), "max_tokens", ""},
      {"calls with stop", cand(R"([{"text":"x","functionCall":{"name":"f","args":{"q":1}}}])", "STOP"), "tool_use", ""},
      {"other finish with text", cand(R"([{"text":"a"}])", "OTHER"), "end_turn", ""},
      {"empty stop", cand(R"([{"text":""}])", "STOP"), "end_turn", ""},
      {"blocked reply", cand("[]", "SAFETY"), "", "gemini: reply blocked: SAFETY", "reply"},
      {"blocked recitation", cand("null", "RECITATION"), "", "gemini: reply blocked: RECITATION", "reply"},
      {"empty budget", cand("[]", "MAX_TOKENS"), "", "gemini: reply budget exhausted before any output (raise max tokens)"},
      {"empty other", cand("[]", "MALFORMED_FUNCTION_CALL"), "", "gemini: empty reply (finish reason MALFORMED_FUNCTION_CALL)"},
      {"prompt blocked", R"({"usageMetadata":{"promptTokenCount":3},"promptFeedback":{"blockReason":"SAFETY"}})", "",
       "gemini: prompt blocked: SAFETY", "prompt"},
      {"no candidates", R"({"usageMetadata":{"promptTokenCount":3},"candidates":[]})", "", "gemini: no candidates in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatOutcome o = geminiParseReply(c.body);
    ASSERT_TRUE(o.response);  // every decoded reply carries its usage
    EXPECT_EQ(o.response->InputTokens, 3);
    if (c.error.empty()) {
      ASSERT_FALSE(o.error) << o.error->text;
      EXPECT_EQ(o.response->StopReason, c.stop);
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->text.starts_with(c.error)) << o.error->text;
    // An error without an LLMError counts as not blocked here. "prompt" and "reply" must stay
    // apart, because LLMError::UserMessage picks different advice for each.
    EXPECT_EQ(o.error->llm ? o.error->llm->Blocked : "", c.blocked);
    // The HTTP exchange itself succeeded, so there is no status to report, and LLMError::Error
    // leaves out its "(HTTP n)" ending.
    if (o.error->llm) { EXPECT_EQ(o.error->llm->StatusCode, 0); }
    // The response beside an error is there for accounting only: it must not hold text or calls
    // that a caller could take for a reply.
    EXPECT_TRUE(o.response->Content.empty() && o.response->ToolCalls.empty());
  }
  // Neither call in this body has an id, so the parser has to make them. Both call the same
  // function, so the name alone would clash; the position at the end ("-1" for the second) helps
  // keep them apart. Missing args become "{}", which keeps Input valid JSON.
  auto two = geminiParseReply(
      cand(R"([{"functionCall":{"name":"f","args":{"a":1}}},{"functionCall":{"name":"f"}}])", "STOP"));
  ASSERT_EQ(two.response->ToolCalls.size(), 2u);
  EXPECT_NE(two.response->ToolCalls[0].ID, two.response->ToolCalls[1].ID);
  EXPECT_TRUE(two.response->ToolCalls[0].ID.starts_with("gemini-f-"));
  EXPECT_TRUE(two.response->ToolCalls[1].ID.ends_with("-1"));
  EXPECT_EQ(two.response->ToolCalls[0].Input, R"({"a":1})");
  EXPECT_EQ(two.response->ToolCalls[1].Input, "{}");
  EXPECT_EQ(two.response->Model, "g");

  auto usage = geminiParseReply(R"({"responseId":"r","candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}],)"
                                R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":4,"thoughtsTokenCount":6,)"
                                R"("cachedContentTokenCount":2}})");
  // Thinking tokens are part of the output count, 4 + 6 = 10, and are also shown separately as
  // ReasoningTokens. Adding the two fields up would count them twice.
  EXPECT_EQ(usage.response->OutputTokens, 10);
  EXPECT_EQ(usage.response->ReasoningTokens, 6);
  EXPECT_EQ(usage.response->CachedTokens, 2);
  EXPECT_EQ(usage.response->ResponseID, "r");
  // The cost stays unset rather than 0, so an unknown price cannot be read as a free call.
  EXPECT_FALSE(usage.response->CostUSD);
  // Without usageMetadata the counts fall back to 0, and a missing finishReason does not stop the
  // text from giving a response.
  EXPECT_EQ(geminiParseReply(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})").response->OutputTokens, 0);
  EXPECT_TRUE(geminiParseReply("nope").error->text.starts_with("gemini: failed to parse response: "));
}

// A model has to pass two tests: its methods must include generateContent, and its id must not
// belong to an excluded family.
TEST(GeminiModels, ChatModelFilter) {
  const std::vector<std::string> gen = {"generateContent", "countTokens"};
  EXPECT_TRUE(isGeminiChatModel("gemini-2.0-flash", gen));
  // Method names are compared with case, so "GenerateContent" does not count.
  EXPECT_FALSE(isGeminiChatModel("gemini-2.0-flash", {"embedContent", "GenerateContent"}));
  // Each of these ids is offered with generateContent, so the refusal comes from the id alone.
  // "TTS", "AUDIO" and "Gemma" show that the case of the id does not matter.
  for (auto id : {"gemini-2.5-flash-preview-TTS", "text-embedding-004", "imagen-3", "veo-2", "gemini-2.0-flash-image",
                  "aqa", "gemini-native-AUDIO", "Gemma-3-27b"})
    EXPECT_FALSE(isGeminiChatModel(id, gen)) << id;
}

// One fake provider serves the whole suite, while the base address, the timings and the log writer
// are swapped in before each test and put back after it. Pauses are recorded instead of slept, so
// the 429 tests finish at once.
class GeminiExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer takes over ownership from the smart pointer; TearDownTestSuite deletes it.
    fake = FakeLLM::start().release();
    ::setenv("QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(fake->port()).c_str(), 1);
  }
  static void TearDownTestSuite() { delete fake; }
  void SetUp() override {
    // The server outlives the single test, so scripts and requests left by the previous one have
    // to go first.
    fake->clear();
    ASSERT_TRUE(SetProviderBase("gemini", fake->base()));
    // The copy must be taken before pause is replaced, or TearDown would put the test's own lambda
    // back.
    saved = timings();
    // The lambda holds this, and the fixture object dies after each test; restoring the timings in
    // TearDown keeps it from being called later.
    timings().pause = [this](std::chrono::seconds d) { pauses.push_back(d); };
    logs = std::make_shared<testutil::LogCapture>();
    log::set_writer(logs);
  }
  void TearDown() override {
    log::set_writer(nullptr);
    timings() = saved;
    (void)SetProviderBase("gemini", "");
  }
  static inline FakeLLM* fake = nullptr;
  // The path with the model used when a request or connection test names none, as most tests here
  // do.
  static inline const std::string kPath = "/v1beta/models/gemini-2.0-flash:generateContent";
  Timings saved;
  std::vector<std::chrono::seconds> pauses;
  std::shared_ptr<testutil::LogCapture> logs;
};

// Chat makes at most three attempts and pauses only between them, so three 429 replies cost two
// pauses, 10 s and 20 s, and the last reply becomes the error.
TEST_F(GeminiExchange, RateLimitPausesThenGivesUp) {
  auto c = NewGeminiClient("g-key");
  LLMRequest req;
  req.Messages = {{"user", "hi", {}, "", "", ""}};
  for (int i = 0; i < 3; ++i) fake->script(kPath, {429, R"({"error":{"message":"quota g-key"}})"});
  auto r = c->Chat(req);
  ASSERT_TRUE(r.error && r.error->llm);
  EXPECT_EQ(r.error->llm->StatusCode, 429);
  // The scripted message repeats the API key, which must be masked before the error leaves the
  // client.
  EXPECT_EQ(r.error->llm->Message, "quota [REDACTED]");
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{10s, 20s}));
  const std::string log = logs->get();
  EXPECT_NE(log.find("AI: Gemini 429 rate limited, retrying in 10s (attempt 1/3)"), std::string::npos);
  EXPECT_NE(log.find("AI: Gemini 429 rate limited, retrying in 20s (attempt 2/3)"), std::string::npos);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A repeat sends the same body as the first attempt.
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  // The key travels in a header and must not appear in the request target.
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), "g-key");
  EXPECT_EQ(reqs[0].target.find("key="), std::string::npos);

  pauses.clear();
  fake->clear();
  // One 429 followed by a good reply gives one pause and a plain response; the earlier failure
  // leaves no error behind.
  fake->script(kPath, {429, "{}"});
  fake->script(kPath, {200, FakeLLM::geminiText("after")});
  r = c->Chat(req);
  ASSERT_TRUE(r.response && !r.error);
  EXPECT_EQ(r.response->Content, "after");
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{10s}));

  // Other statuses and the connection test are never repeated.
  fake->clear();
  fake->script(kPath, {503, R"({"error":{"message":"busy"}})"});
  // Retryable only informs the caller: the client marks a 503 this way but does not repeat it.
  EXPECT_TRUE(c->Chat(req).error->llm->Retryable);
  fake->script(kPath, {429, R"({"error":{"message":"slow"}})"});
  EXPECT_EQ(c->TestConnection("")->text, "HTTP 429: slow");
  // One request for the 503 and one for the connection test; a repeat of either would raise the
  // count.
  EXPECT_EQ(fake->requests().size(), 2u);
}

TEST_F(GeminiExchange, ModelNamesAreOnePathSegment) {
  auto c = NewGeminiClient("k");
  LLMRequest req;
  // Slash, space and question mark would otherwise split the path or start a query. Encoded as
  // %2F, %20 and %3F, they leave the name as one segment.
  req.Model = "tuned/a b?c";
  req.Messages = {{"user", "hi", {}, "", "", ""}};
  fake->script("/v1beta/models/tuned%2Fa%20b%3Fc:generateContent", {200, FakeLLM::geminiText("ok")});
  auto r = c->Chat(req);
  ASSERT_TRUE(r.response) << (r.error ? r.error->text : "");
  EXPECT_EQ(r.response->Content, "ok");
  EXPECT_FALSE(c->TestConnection(""));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, kPath);
  // The connection test is a real generateContent call with a one-word prompt and a budget of one
  // token, which keeps it cheap.
  EXPECT_EQ(reqs[1].body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":1}})");
  fake->script(kPath, {200, "", 0ms, true});
  // A broken exchange is told apart from a refusal: it reads "connection failed: ", where a reply
  // with an error status reads "HTTP 429: ".
  EXPECT_TRUE(c->TestConnection("")->text.starts_with("connection failed: "));
}

TEST_F(GeminiExchange, ModelListFiltersAndFollowsPages) {
  auto c = NewGeminiClient("gm-key");
  // Six pages are scripted and each names a next one, yet only five are fetched: the walk has an
  // upper bound even if the provider keeps handing out tokens. Each page holds one model that
  // passes the filter, which gives five entries.
  for (int i = 0; i < 6; ++i)
    fake->script("/v1beta/models",
                 {200, json::serialize(json::object{
                           {"models", json::array{json::object{{"name", "models/gemini-" + std::to_string(i)},
                                                               {"displayName", "G"},
                                                               {"inputTokenLimit", 1000},
                                                               {"supportedGenerationMethods", json::array{"generateContent"}}},
                                                  json::object{{"name", "models/text-embedding-004"},
                                                               {"supportedGenerationMethods", json::array{"embedContent"}}},
                                                  json::object{{"name", "models/gemma-3"},
                                                               {"supportedGenerationMethods", json::array{"generateContent"}}}}},
                           {"nextPageToken", "t/" + std::to_string(i) + " &"}})});
  auto list = c->ListModels();
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 5u);
  // The "models/" prefix of the listed name is cut off, leaving the bare id that a request path is
  // built from.
  EXPECT_EQ((*list)[0].ID, "gemini-0");
  EXPECT_EQ((*list)[0].ContextLength, 1000);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/v1beta/models?pageSize=1000");
  // In the query the token "t/0 &" is form-encoded, with the space as "+", unlike the %20 used in
  // the path.
  EXPECT_EQ(reqs[1].target, "/v1beta/models?pageSize=1000&pageToken=t%2F0+%26");
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), "gm-key");
  fake->clear();
  // The first page succeeds and the second fails. The whole call must then fail, so that a partial
  // list is not taken for a complete one.
  fake->script("/v1beta/models", {200, R"({"models":[{"name":"models/a","supportedGenerationMethods":["generateContent"]}],"nextPageToken":"n"})"});
  fake->script("/v1beta/models", {400, R"({"error":{"message":"bad token"}})"});
  auto failed = c->ListModels();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "gemini: model list: HTTP 400: bad token");
}

}  // namespace
}  // namespace qirova::ai
