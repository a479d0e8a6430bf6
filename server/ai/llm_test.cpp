// The provider-neutral layer and the Anthropic client in process: user texts, message
// cuts, the model-list cache, the wire mapping, and exchanges with a fake provider.
#include "ai/llm.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "ai/anthropic.h"
#include "ai/transport.h"
#include "ai/wire.h"
#include "testutil/fake_llm.h"

namespace qirova::ai {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Counts in a provider's reply are read as integers whatever number the reply carries
// (a huge or fractional one was converted as is: undefined, found by the replies fuzzer).
TEST(Wire, IntegerMembersOfAnyNumber) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // A fraction is cut toward zero, and a number outside the int64 range is clamped to the nearer
  // bound: 18446744073709551615 is 2^64-1, twice what int64_t holds, so it reads as kMax. A string
  // of digits and an absent member both read as 0, so a caller cannot tell a missing count from a
  // zero one.
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"({"n":42})", 42},
      {R"({"n":-7})", -7},
      {R"({"n":18446744073709551615})", kMax},
      {R"({"n":12.9})", 12},
      {R"({"n":7e93})", kMax},
      {R"({"n":-7e93})", kMin},
      {R"({"n":"12"})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::intOf(json::parse(c.json).as_object(), "n"), c.want) << c.json;
}

TEST(LLMError, UserMessageTableFirstMatchWins) {
  struct Case {
    LLMError e;
    std::string want_prefix;
  };
  // Neighbouring rows differ in few fields to pin the precedence. A 429 with a Blocked value gives
  // the moderation text, while the same status without one gives the rate-limit text. A 403 means
  // moderation from openrouter but authentication from openai. The last two rows share status 400,
  // so there the message alone decides between the quota text and the generic one that quotes it.
  const Case cases[] = {
      {{429, "openai", "x", true, 0, "reply"}, "\u26a0\ufe0f The AI provider's moderation blocked the reply."},
      {{0, "anthropic", "refused", false, 0, "prompt"}, "\u26a0\ufe0f The AI provider's moderation blocked this message."},
      {{403, "openrouter", "x", false, 0, ""}, "\u26a0\ufe0f The AI provider's moderation blocked this message."},
      {{403, "openai", "x", false, 0, ""}, "\u26a0\ufe0f AI service authentication error."},
      {{429, "openai", "x", true, 0, ""}, "\u26a0\ufe0f AI service rate limit exceeded."},
      {{402, "openai", "x", false, 0, ""}, "\u26a0\ufe0f AI service credits exhausted."},
      {{503, "openrouter", "x", true, 0, ""}, "\u26a0\ufe0f No AI provider matches the server's OpenRouter routing"},
      {{503, "openai", "x", true, 0, ""}, "\u26a0\ufe0f AI service is temporarily unavailable."},
      {{400, "openai", "over quota", false, 0, ""}, "\u26a0\ufe0f AI service quota exceeded."},
      {{400, "openai", "Quota", false, 0, ""}, "\u274c AI error: Quota"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.e.UserMessage().starts_with(c.want_prefix)) << c.e.UserMessage();
  // Status 0 means there is no HTTP status to report, so the suffix is left out; 401 adds it.
  EXPECT_EQ((LLMError{0, "gemini", "refused", false, 0, "prompt"}).Error(), "gemini: refused");
  EXPECT_EQ((LLMError{401, "anthropic", "bad key", false, 0, ""}).Error(), "anthropic: bad key (HTTP 401)");
  // A 403 from openrouter counts as blocked even with Blocked empty, so the provider name is part
  // of the rule.
  EXPECT_TRUE((LLMError{403, "openrouter", "", false, 0, ""}).IsBlocked());
  EXPECT_FALSE((LLMError{403, "openai", "", false, 0, ""}).IsBlocked());
}

TEST(LLMShared, TruncateAndErrorMessages) {
  EXPECT_EQ(truncateMsg("abc", 3), "abc");
  // The limit counts the bytes kept, and the dots come on top: four bytes cut at 3 give six.
  EXPECT_EQ(truncateMsg("abcd", 3), "abc...");
  std::string s = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');  // é spans bytes 199-200
  // A cut at byte 200 would split the two-byte character, so it moves back to 199 and the whole
  // character is dropped.
  EXPECT_EQ(truncateMsg(s, 200), std::string(199, 'a') + "...");
  EXPECT_EQ(parseAPIErrorMessage(R"({"error":{"message":"invalid x-api-key"}})", 200), "invalid x-api-key");
  // An empty message is no better than none: the raw body is returned instead, under the same
  // limit, as it is for a body that is not JSON.
  EXPECT_EQ(parseAPIErrorMessage(R"({"error":{"message":""}})", 200), R"({"error":{"message":""}})");
  EXPECT_EQ(parseAPIErrorMessage("plain", 3), "pla...");
  AIError e = fromLLM({401, "anthropic", "bad key sk-1", false, 0, ""});
  // The key has to go from both copies of the message, the flat text and the nested llm->Message.
  // wrap adds its prefix to the flat text only.
  e = redactKey(wrap("outer", e), "sk-1");
  EXPECT_EQ(e.text, "outer: anthropic: bad key [REDACTED] (HTTP 401)");
  EXPECT_EQ(e.llm->Message, "bad key [REDACTED]");
  // The last argument says whether output had already arrived; true makes Blocked "reply" rather
  // than "prompt".
  auto r = refusalError("anthropic", "cyber", true);
  EXPECT_EQ(r.Message, "refused (cyber)");
  EXPECT_EQ(r.Blocked, "reply");
}

TEST(ModelListCache, ExpiresAfterTenMinutesAndEvictsTheOldest) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  // The cache reads time through this lambda, which captures t by reference, so adding to t ages
  // the entries without sleeping.
  ModelListCache c([&] { return t; });
  auto list = std::make_shared<const std::vector<ModelInfo>>(std::vector<ModelInfo>{{"m", "M", 1}});
  EXPECT_EQ(ModelListCache::KeyFor("anthropic", "k").size(), std::string("anthropic:").size() + 16);
  // The search starts at offset 10, just past the ten characters of "anthropic:", and checks that
  // the API key does not appear in the cache key.
  EXPECT_EQ(ModelListCache::KeyFor("anthropic", "k").find("k", 10), std::string::npos);
  c.store("a", list);
  t += 599s;
  EXPECT_TRUE(c.lookup("a"));
  // The lifetime excludes its end: an entry is a hit at 599 seconds and a miss at exactly 600.
  t += 1s;
  EXPECT_FALSE(c.lookup("a"));
  // The 32 entries are stored one second apart, so the oldest is 31 seconds old at the end and
  // none of them expires. What happens next is therefore due to the size limit alone.
  for (int i = 0; i < 32; ++i) {
    t += 1s;
    c.store("k" + std::to_string(i), list);
  }
  EXPECT_EQ(c.size(), 32u);  // "a" went as expired first
  t += 1s;
  // The 33rd entry pushes out k0, the earliest stored, and the size stays at 32.
  c.store("k32", list);
  EXPECT_EQ(c.size(), 32u);
  EXPECT_FALSE(c.lookup("k0"));
  EXPECT_TRUE(c.lookup("k1"));
}

TEST(AnthropicWire, RequestMapping) {
  LLMRequest req;
  req.Model = "m";
  // Zero is still written as max_tokens here, whereas openaiRequestBody leaves the member out.
  req.MaxTokens = 0;
  req.ForceToolUse = true;
  // The system message is dropped, and the two tool results in a row merge into one user message.
  // Empty tool input becomes an empty object, an empty tool result has no content member, and an
  // empty assistant turn keeps its content as an empty string.
  req.Messages = {{"system", "ignored", {}, "", "", ""},
                  {"user", "hi", {}, "", "", ""},
                  {"assistant", "", {{"c1", "a", ""}, {"c2", "b", R"({"x":1})"}}, "", "", ""},
                  {"tool", "r1", {}, "c1", "a", ""},
                  {"tool", "", {}, "c2", "b", ""},
                  {"assistant", "", {}, "", "", ""}};
  auto body = anthropicRequestBody(req);
  ASSERT_TRUE(body);
  // Comparing the serialized text pins the order of the members as well as their values.
  EXPECT_EQ(*body,
            R"({"model":"m","max_tokens":0,"messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"a","input":{}},)"
            R"({"type":"tool_use","id":"c2","name":"b","input":{"x":1}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1"},)"
            R"({"type":"tool_result","tool_use_id":"c2"}]},{"role":"assistant","content":""}]})");
  req.SystemPrompt = "sys";
  req.Tools = {{"t", "d", json::parse(R"({"type":"object"})")}};
  // Tool input is stored as text but sent as a JSON object, so it must parse; one bad input fails
  // the whole body.
  req.Messages = {{"assistant", "", {{"c", "a", "{bad"}}, "", "", ""}};
  auto bad = anthropicRequestBody(req);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("anthropic: failed to convert message: "));
  req.Messages = {};
  // ForceToolUse is still true and a tool is present, yet no tool_choice is expected: this mapping
  // does not send the flag.
  EXPECT_EQ(*anthropicRequestBody(req),
            R"({"model":"m","max_tokens":0,"system":"sys","messages":[],"tools":[{"name":"t","description":"d","input_schema":{"type":"object"}}]})");
}

TEST(AnthropicWire, ReplyMapping) {
  auto ok = anthropicParseReply(
      R"({"id":"i","model":"m","stop_reason":"max_tokens","content":[{"type":"text","text":"a"},{"type":"thinking"},)"
      R"({"type":"text","text":"b"},{"type":"tool_use","id":"t1","name":"n","input":{"q":"v"}}],)"
      R"("usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,"cache_read_input_tokens":6}})");
  ASSERT_TRUE(ok.response);
  EXPECT_FALSE(ok.error);
  // Text blocks are joined in order and the thinking block between them is skipped.
  EXPECT_EQ(ok.response->Content, "ab");
  EXPECT_EQ(ok.response->StopReason, "max_tokens");
  ASSERT_EQ(ok.response->ToolCalls.size(), 1u);
  EXPECT_EQ(ok.response->ToolCalls[0].Input, R"({"q":"v"})");
  // Input is the sum of plain, cache-writing and cache-reading tokens, 3 + 5 + 6 = 14, while
  // CachedTokens holds only the 6 that were read.
  EXPECT_EQ(ok.response->InputTokens, 14);
  EXPECT_EQ(ok.response->CachedTokens, 6);

  // With no content before the refusal it counts against the prompt. The response is still
  // returned beside the error, so the tokens spent can be accounted for.
  auto refused = anthropicParseReply(R"({"stop_reason":"refusal","content":[],"usage":{"output_tokens":2}})");
  ASSERT_TRUE(refused.error && refused.error->llm);
  EXPECT_EQ(refused.error->llm->Blocked, "prompt");
  EXPECT_EQ(refused.error->llm->Message, "refused");
  EXPECT_EQ(refused.response->OutputTokens, 2);
  // Text came before this refusal, so the reply is what was blocked, and the partial text is
  // withheld from the response.
  auto late = anthropicParseReply(
      R"({"stop_reason":"refusal","stop_details":{"category":"cyber"},"content":[{"type":"text","text":"x"}]})");
  EXPECT_EQ(late.error->llm->Blocked, "reply");
  EXPECT_EQ(late.error->llm->Message, "refused (cyber)");
  EXPECT_TRUE(late.response->Content.empty());
  EXPECT_TRUE(anthropicParseReply("[").error->text.starts_with("anthropic: failed to parse response: "));
}

// One fake for the suite: the guard reads its test allowance once per process.
class AnthropicExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands ownership to the static pointer, which TearDownTestSuite deletes.
    fake = testutil::FakeLLM::start().release();
    ::setenv("QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(fake->port()).c_str(), 1);
  }
  static void TearDownTestSuite() { delete fake; }
  void SetUp() override {
    // The fake outlives a single test, so what the previous one left in it is cleared first.
    fake->clear();
    ASSERT_TRUE(SetProviderBase("anthropic", fake->base()));
    saved = timings();
  }
  void TearDown() override {
    // timings() is shared by the process; without this a shortened time-out or cap would carry
    // over into later tests.
    timings() = saved;
    (void)SetProviderBase("anthropic", "");
  }
  static testutil::FakeLLM* fake;
  Timings saved;
};
testutil::FakeLLM* AnthropicExchange::fake = nullptr;

TEST_F(AnthropicExchange, StatusesTimeoutsAndCapsBecomeTheRightErrors) {
  auto c = NewAnthropicClient("sk-secret");
  LLMRequest req;
  req.Model = "m";
  req.MaxTokens = 5;
  req.Messages = {{"user", "hi", {}, "", "", ""}};
  // The provider echoes the key in its message, and the client must mask it before the error
  // leaves Chat.
  fake->script("/v1/messages", {429, R"({"error":{"message":"slow down, sk-secret"}})"});
  auto r = c->Chat(req);
  ASSERT_TRUE(r.error && r.error->llm);
  EXPECT_EQ(r.error->llm->StatusCode, 429);
  EXPECT_TRUE(r.error->llm->Retryable);
  EXPECT_EQ(r.error->llm->Message, "slow down, [REDACTED]");
  EXPECT_FALSE(r.response);
  fake->script("/v1/messages", {400, "{}"});
  EXPECT_FALSE(c->Chat(req).error->llm->Retryable);

  // The answer is held until the client has given up, however late its time-out fires.
  timings().chat = 300ms;
  testutil::FakeReply late{200, testutil::FakeLLM::anthropicText("late")};
  late.hold = "after-the-time-out";
  fake->script("/v1/messages", late);
  r = c->Chat(req);
  ASSERT_TRUE(r.error && r.error->llm);
  // The client's own time-out is reported as status 504, although the scripted reply was a 200.
  EXPECT_EQ(r.error->llm->StatusCode, 504);
  // The held request took its reply (however late the fake got to it) before the next
  // one is scripted; then it may go.
  ASSERT_TRUE(fake->wait_requests(3));
  fake->release("after-the-time-out");
  // With 300 ms still in force, a slow run of the next exchanges could end in a time-out instead
  // of the error under test.
  timings().chat = 10s;

  timings().chat_body_cap = 1000;
  // The body of 5000 bytes passes the cap of 1000, so reading fails before any parsing.
  fake->script("/v1/messages", {200, std::string(5000, ' ')});
  r = c->Chat(req);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text.starts_with("anthropic: failed to read response body: ")) << r.error->text;

  fake->script("/v1/messages", {200, "", 0ms, true});
  r = c->Chat(req);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text.starts_with("anthropic: HTTP request failed: ")) << r.error->text;
  // A broken exchange has no llm part, unlike the time-out above, which gets one with a status of
  // its own.
  EXPECT_FALSE(r.error->llm);

  auto reqs = fake->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-secret");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}

TEST_F(AnthropicExchange, ModelListPagesAndStops) {
  auto c = NewAnthropicClient("k");
  // All six scripted pages claim there are more, but the client stops after five, so a provider
  // that never ends its list cannot keep it looping.
  for (int i = 0; i < 6; ++i)
    fake->script("/v1/models", {200, json::serialize(json::object{
                                         {"data", json::array{json::object{{"id", "m" + std::to_string(i)},
                                                                           {"display_name", "M"},
                                                                           {"max_input_tokens", 1000}}}},
                                         {"has_more", true},
                                         {"last_id", "id/" + std::to_string(i) + " &"}})});
  auto list = c->ListModels();
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(list->size(), 5u);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/v1/models?limit=1000");
  // The cursor "id/0 &" is escaped for the query: the slash becomes %2F, the space + and the
  // ampersand %26, which would otherwise start a new parameter.
  EXPECT_EQ(reqs[1].target, "/v1/models?limit=1000&after_id=id%2F0+%26");
  fake->clear();
  // has_more without a cursor ends the listing, since there is nothing to ask the next page with.
  fake->script("/v1/models", {200, R"({"data":[{"id":"a"}],"has_more":true,"last_id":""})"});
  ASSERT_EQ(c->ListModels()->size(), 1u);
  EXPECT_EQ(fake->requests().size(), 1u);
  // A failure on the second page fails the whole call; the model from the first page is not
  // returned as a partial list.
  fake->script("/v1/models", {200, R"({"data":[{"id":"a"}],"has_more":true,"last_id":"x"})"});
  fake->script("/v1/models", {500, R"({"error":{"message":"boom"}})"});
  auto failed = c->ListModels();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "anthropic: model list: HTTP 500: boom");
}

}  // namespace
}  // namespace qirova::ai
