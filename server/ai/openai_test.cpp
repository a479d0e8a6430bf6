// The chat-completions clients (OpenAI, OpenRouter) in process: the request mapping,
// recorded reply bodies through the outcome rules, the model filters, and exchanges
// with a fake provider on 127.0.0.1.
#include "ai/openai.h"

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

// Pure mapping functions are checked first without a socket: request bodies are compared as whole
// strings, so member order counts, and recorded replies go straight into openaiParseReply. The
// OpenAIExchange fixture then sends the same mappings through real clients to one fake provider. A
// scripted reply answers a coming request on its path and defaults answer the rest, so a test
// scripts a reply just before the call that uses it. Provider bases, timings, the log writer and
// the router's cached public list are shared by the whole process, so SetUp prepares them afresh
// before each exchange.
TEST(OpenAIWire, RequestMapping) {
  LLMRequest req;
  req.SystemPrompt = "sys";
  // Zero means no limit is sent: the expected body has no "max_tokens". The forced tool use also
  // leaves no trace, because this request has no tools.
  req.MaxTokens = 0;
  req.ForceToolUse = true;
  // A "system" entry in the history is dropped, since the system text comes from SystemPrompt
  // alone. In a tool result the fourth value becomes "tool_call_id" and the fifth, the tool's
  // name, is not sent; the last value is raw JSON that goes out as "reasoning_details".
  req.Messages = {{"system", "dropped", {}, "", "", ""},
                  {"user", "hi", {}, "", "", ""},
                  {"assistant", "", {{"c1", "a", R"({"x":1})"}, {"c2", "b", ""}}, "", "", R"([{"type":"r"}])"},
                  {"tool", "r1", {}, "c1", "a", ""},
                  {"tool", "", {}, "c2", "b", ""},
                  {"assistant", "done", {}, "", "", ""}};
  // The request names no model, so the default from the preferences is used.
  auto body = openaiRequestBody("openai", req, {"gpt-4o", "", ""});
  ASSERT_TRUE(body) << body.error().text;
  // Empty text leaves "content" out altogether, as in the assistant turn with calls and in the
  // result for c2, while empty call arguments stay as an empty string. Arguments travel as a JSON
  // string, hence the escaped quotes.
  EXPECT_EQ(*body,
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"},)"
            R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"b","arguments":""}}],"reasoning_details":[{"type":"r"}]},)"
            R"({"role":"tool","content":"r1","tool_call_id":"c1"},{"role":"tool","tool_call_id":"c2"},)"
            R"({"role":"assistant","content":"done"}]})");

  // Tools: every one of type "function"; a forced call only when there are tools.
  req = {};
  // A model in the request wins over the default "x" passed below.
  req.Model = "m";
  req.MaxTokens = 7;
  req.ForceToolUse = true;
  req.Tools = {{"t", "d", json::parse(R"({"type":"object"})")}};
  EXPECT_EQ(*openaiRequestBody("openrouter", req, {"x", "high", "deny"}),
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"t","description":"d",)"
            R"("parameters":{"type":"object"}}}],"tool_choice":"required","max_tokens":7,)"
            R"("reasoning":{"effort":"high"},"provider":{"data_collection":"deny"}})");
  // ForceToolUse is still set here; without tools the "tool_choice" member must go along with
  // "tools".
  req.Tools.clear();
  EXPECT_EQ(*openaiRequestBody("openai", req, {"x", "", ""}), R"({"model":"m","messages":[],"max_tokens":7})");
  // Reasoning details are parsed to be embedded as JSON, so text that does not parse fails the
  // mapping with an error instead of yielding a body.
  req.Messages = {{"assistant", "", {}, "", "", "{broken"}};
  auto bad = openaiRequestBody("openai", req, {"x", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("openai: failed to marshal request: ")) << bad.error().text;
}

TEST(OpenAIWire, RepliesFollowTheOutcomeRules) {
  struct Case {
    const char* name;
    std::string body;
    bool response;          // a response comes back (full or usage-only)
    std::string stop;       // of the response, when it is a full one
    std::string error;      // start of the error text; "" = none
    int status = -1;        // the LLMError's status; -1: a plain error
    // "reply" when a refusal follows some text or a filter leaves no output, "prompt" when a
    // refusal comes with no output at all.
    std::string blocked{};
  };
  // `msg` is pasted in as raw JSON and `extra` follows the finish reason directly, so it has to
  // begin with a comma. The usage of 3 and 4 tokens is the same in each reply built here, which
  // lets the loop check that failed replies keep it.
  auto choice = [](std::string msg, std::string finish, std::string extra = "") {
    return R"({"id":"r1","model":"gpt-x","usage":{"prompt_tokens":3,"completion_tokens":4},"choices":[{"message":)" + msg +
           R"(,"finish_reason":")" + finish + "\"" + extra + "}]}";
  };
  const std::string calls =
      R"({"content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"b","type":"function","function":{"name":"g","arguments":"{\"q\":1}"}}]})";
  // The finish reason alone does not decide the outcome: "stop" with tool calls becomes
  // "tool_use", "length" without output becomes an error, and a native "refusal" overrides "stop".
  // For a top-level error object, a numeric 429 is kept as the status, while a text code or 200
  // becomes 502. When usable choices stand beside the error object, the choices win.
  const Case cases[] = {
      {"plain stop", choice(R"({"content":"hi"})", "stop"), true, "end_turn", ""},
      {"calls with stop", choice(calls, "stop"), true, "tool_use", ""},
      {"length with text", choice(R"({"content":"part"})", "length"), true, "max_tokens", ""},
      {"length without output", choice(R"({"content":""})", "length"), true, "",
       "openai: reply budget exhausted before any output (raise max tokens or lower reasoning effort)"},
      {"unknown finish", choice(R"({"content":"x"})", "weird"), true, "weird", ""},
      {"empty normal end", choice(R"({"content":""})", "stop"), true, "end_turn", ""},
      {"refusal with text", choice(R"({"content":"no"})", "stop", R"(,"native_finish_reason":"refusal")"), true, "",
       "openai: refused", 0, "reply"},
      {"refusal without output", choice(R"({})", "stop", R"(,"native_finish_reason":"refusal")"), true, "",
       "openai: refused", 0, "prompt"},
      {"filter with text", choice(R"({"content":"x"})", "content_filter"), true, "content_filter", ""},
      {"filter without output", choice(R"({})", "content_filter"), true, "", "openai: reply blocked: content_filter", 0,
       "reply"},
      {"interrupted", choice(R"({})", "error"), true, "", "openai: generation interrupted by the provider", 502},
      {"interrupted with object", choice(R"({})", "error", R"(,"error":{"code":503,"message":"upstream"})"), true, "",
       "openai: upstream", 503},
      {"error object, numeric code", R"({"error":{"code":429,"message":"slow"}})", false, "", "openai: slow", 429},
      {"error object, text code", R"({"error":{"code":"rate_limited","message":"m"}})", false, "", "openai: m", 502},
      {"error object, low code", R"({"error":{"code":200,"message":"m"}})", false, "", "openai: m", 502},
      {"error beside choices", R"({"error":{"code":500},"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})",
       true, "end_turn", ""},
      {"no choices", R"({"choices":[]})", false, "", "openai: no choices in response"},
      {"not json", "<html>", false, "", "openai: failed to parse response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatOutcome o = openaiParseReply("openai", c.body);
    // Checked before the error, because a failed reply may still carry a response that holds usage
    // without content.
    EXPECT_EQ(o.response.has_value(), c.response);
    if (c.error.empty()) {
      ASSERT_FALSE(o.error) << o.error->text;
      ASSERT_TRUE(o.response);
      EXPECT_EQ(o.response->StopReason, c.stop);
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->text.starts_with(c.error)) << o.error->text;
    // An error without LLM details maps to -1, as for a body that is not JSON or has no choices;
    // these have no status to judge a retry by.
    EXPECT_EQ(o.error->llm ? o.error->llm->StatusCode : -1, c.status);
    if (o.error->llm) {
      EXPECT_EQ(o.error->llm->Blocked, c.blocked);
      // A blocked reply has status 0 and so is not retryable, whereas 429, 502 and 503 are.
      EXPECT_EQ(o.error->llm->Retryable, c.status == 429 || c.status >= 500);
    }
    if (o.response) {  // the usage of a failed reply still counts
      EXPECT_EQ(o.response->InputTokens, 3);
      EXPECT_TRUE(o.response->Content.empty());
      EXPECT_TRUE(o.response->ToolCalls.empty());
    }
  }
  // Parallel calls keep their order, and the escaped argument string comes back as plain JSON
  // text.
  auto two = openaiParseReply("openai", choice(calls, "stop"));
  ASSERT_EQ(two.response->ToolCalls.size(), 2u);
  EXPECT_EQ(two.response->ToolCalls[0].ID, "a");
  EXPECT_EQ(two.response->ToolCalls[1].Name, "g");
  EXPECT_EQ(two.response->ToolCalls[1].Input, R"({"q":1})");
  // The provider's own word is kept here, although StopReason for the same body is "tool_use".
  EXPECT_EQ(two.response->FinishReason, "stop");
}

TEST(OpenAIWire, UsageAndCost) {
  // Varies the usage object while the rest of the reply stays fixed, so a difference in cost can
  // come from nothing else.
  auto with = [](std::string usage) {
    return openaiParseReply("openrouter", R"({"id":"i","model":"m","provider":"Up","choices":[{"message":{"content":"x",)"
                                          R"("reasoning_details":[{"k":1}]},"finish_reason":"stop"}],"usage":)" + usage + "}");
  };
  auto r = with(R"({"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4},)"
                R"("completion_tokens_details":{"reasoning_tokens":2},"cost":0.001,"is_byok":true,)"
                R"("cost_details":{"upstream_inference_cost":0.02}})");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->InputTokens, 10);
  EXPECT_EQ(r.response->OutputTokens, 5);
  EXPECT_EQ(r.response->CachedTokens, 4);
  EXPECT_EQ(r.response->ReasoningTokens, 2);
  // With "is_byok" true the upstream cost is added to the router's own charge: 0.001 + 0.02 =
  // 0.021. With it false, below, the upstream figure is ignored and 0.001 remains.
  EXPECT_DOUBLE_EQ(r.response->CostUSD.value_or(-1), 0.021);
  EXPECT_EQ(r.response->Upstream, "Up");
  EXPECT_EQ(r.response->ResponseID, "i");
  // Kept as serialized JSON, the same form the request mapping takes when the assistant turn is
  // sent again.
  EXPECT_EQ(r.response->ReasoningDetails, R"([{"k":1}])");
  EXPECT_DOUBLE_EQ(with(R"({"cost":0.001,"is_byok":false,"cost_details":{"upstream_inference_cost":0.02}})")
                       .response->CostUSD.value_or(-1),
                   0.001);
  // A missing cost stays empty rather than becoming zero, so an unknown price can be told from a
  // free call.
  EXPECT_FALSE(with(R"({"prompt_tokens":1})").response->CostUSD);
}

TEST(OpenAIModels, ChatModelFilterAndDates) {
  // Letter case does not matter, as the upper-case id shows.
  for (auto id : {"gpt-4o", "GPT-4.1-mini", "o1", "o3-mini", "o4-mini"}) EXPECT_TRUE(isOpenAIChatModel(id)) << id;
  // Several of these begin like chat models, so a matching prefix is not enough: "gpt-4o-audio"
  // and "o3-pro" are turned down for what follows it.
  for (auto id : {"gpt-4o-realtime-preview", "gpt-4o-mini-tts", "o3-pro", "o1-pro-2025", "text-embedding-3-small",
                  "gpt-4o-audio", "gpt-image-1", "dall-e-3", "gpt-4o-search-preview", "codex-mini", "gpt-5-codex",
                  "o3-deep-research", "omni-moderation", "gpt-3.5-turbo-instruct", "whisper-1"})
    EXPECT_FALSE(isOpenAIChatModel(id)) << id;
  // The shutdown date itself still counts as served: with today at 2026-03-10, a model ending on
  // the 9th is dropped and one ending on the 10th stays. The three survivors are ordered by
  // "created", 500 before 100, and the two that tie at 100 come out as gpt-4o, then gpt-a.
  auto list = openaiChatModels(
      json::parse(R"({"data":[{"id":"gpt-4o","created":100},{"id":"gpt-4o-realtime","created":900},)"
                  R"({"id":"o3-pro","created":800},{"id":"text-embedding-3","created":700},)"
                  R"({"id":"gpt-old","created":600,"shutdown_date":"2026-03-09"},)"
                  R"({"id":"o4-mini","created":500,"shutdown_date":"2026-03-10"},{"id":"gpt-a","created":100}]})"),
      "2026-03-10");
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"o4-mini", "gpt-4o", "gpt-a"}));
  // The list gives neither a display name nor a context length, so the id serves as the name and
  // the length is 0.
  EXPECT_EQ(list[0].Name, "o4-mini");
  EXPECT_EQ(list[0].ContextLength, 0);
}

TEST(OpenRouterModels, ToolFilterAndSupportLookup) {
  std::vector<OpenRouterModel> models = {{"z/b", "B", 100, {"tools", "reasoning"}},
                                         {"a/plain", "P", 50, {"temperature"}},
                                         {"a/c", "C", 10, {"tools"}}};
  // The input is unsorted and holds one model without "tools"; the result drops that one and puts
  // "a/c" ahead of "z/b".
  auto list = openrouterToolModels(models);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "a/c");
  EXPECT_EQ(list[1].ContextLength, 100);
  struct Case {
    const char* model;
    bool listed, supported;
  };
  // A variant such as "a/c:free" is not listed itself and takes the answer of "a/c". For ":x" the
  // part before the colon is empty and matches nothing.
  for (auto c : {Case{"z/b", true, true}, Case{"a/plain", true, false}, Case{"a/c:free", true, true},
                 Case{"a/plain:nitro", true, false}, Case{"missing", false, false}, Case{":x", false, false}}) {
    auto s = openrouterToolSupportIn(models, c.model);
    EXPECT_EQ(s.listed, c.listed) << c.model;
    EXPECT_EQ(s.supported, c.supported) << c.model;
  }
  models.push_back({"a/c:free", "F", 0, {}});  // the variant's own entry decides before its base id
  EXPECT_FALSE(openrouterToolSupportIn(models, "a/c:free").supported);
}

// One fake for the suite: the guard reads its test allowance once per process.
class OpenAIExchange : public ::testing::Test {
 protected:
  // The fake's port goes into the environment before any client here connects. A new fake for each
  // test would listen on a port that the allowance, once read, does not contain.
  static void SetUpTestSuite() {
    // The raw pointer owns the fake from here until TearDownTestSuite deletes it.
    fake = FakeLLM::start().release();
    ::setenv("QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(fake->port()).c_str(), 1);
  }
  static void TearDownTestSuite() { delete fake; }
  void SetUp() override {
    fake->clear();
    // Both providers share one fake; their paths keep them apart, "/v1/..." for one and
    // "/api/v1/..." for the other.
    ASSERT_TRUE(SetProviderBase("openai", fake->base()));
    ASSERT_TRUE(SetProviderBase("openrouter", fake->base()));
    // Without this, a list fetched by an earlier test would answer from memory and the fetch
    // counts below would be wrong.
    resetOpenRouterPublicModels();
    fake->set_default("/api/v1/models", {200, R"({"data":[]})"});
    // A copy, because tests change the shared timings in place and TearDown has to put the former
    // values back.
    saved = timings();
    logs = std::make_shared<testutil::LogCapture>();
    log::set_writer(logs);
  }
  void TearDown() override {
    log::set_writer(nullptr);
    timings() = saved;
    (void)SetProviderBase("openai", "");
    (void)SetProviderBase("openrouter", "");
  }
  // No model is set, so the requests show each client's own default.
  static LLMRequest hello() {
    LLMRequest req;
    req.Messages = {{"user", "hi", {}, "", "", ""}};
    req.MaxTokens = 16;
    return req;
  }
  static inline FakeLLM* fake = nullptr;
  Timings saved;
  std::shared_ptr<testutil::LogCapture> logs;
};

TEST_F(OpenAIExchange, ChatHeadersStatusesAndRedaction) {
  auto c = NewOpenAIClient("sk-open");
  fake->script("/v1/chat/completions", {200, FakeLLM::openaiText("hello")});
  auto r = c->Chat(hello());
  ASSERT_TRUE(r.response && !r.error);
  EXPECT_EQ(r.response->Content, "hello");
  // The provider echoes the key in its message, which must not reach the caller.
  fake->script("/v1/chat/completions", {401, R"({"error":{"message":"bad key sk-open"}})"});
  r = c->Chat(hello());
  ASSERT_TRUE(r.error && r.error->llm);
  EXPECT_EQ(r.error->llm->StatusCode, 401);
  EXPECT_EQ(r.error->llm->Message, "bad key [REDACTED]");
  EXPECT_FALSE(r.response);
  // The last flag makes the exchange fail below HTTP, so the result is a transport error and the
  // 200 is never seen.
  fake->script("/v1/chat/completions", {200, "", 0ms, true});
  r = c->Chat(hello());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text.starts_with("openai: HTTP request failed: ")) << r.error->text;
  // The answer is held until the client has given up, however late its time-out fires.
  timings().chat = 300ms;
  testutil::FakeReply late{200, FakeLLM::openaiText("late")};
  late.hold = "after-the-time-out";
  fake->script("/v1/chat/completions", late);
  r = c->Chat(hello());
  // Released after Chat has returned; any earlier and the answer could arrive before the 300 ms
  // limit.
  fake->release("after-the-time-out");
  ASSERT_TRUE(r.error && r.error->llm);
  // The client reports its own time-out as 504, although no server sent that status.
  EXPECT_EQ(r.error->llm->StatusCode, 504);

  auto reqs = fake->requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-open");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // An absent header reads as empty: the router's extra headers must not go to the other provider.
  EXPECT_EQ(reqs[0].header("x-title"), "");
  EXPECT_EQ(json::parse(reqs[0].body).at("model"), "gpt-4o");

  auto router = NewOpenRouterClient("sk-r", "medium", "allow");
  // Clears the recorded requests too, so the router's call is the single one left to inspect.
  fake->clear();
  ASSERT_TRUE(router->Chat(hello()).response);
  reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("x-title"), "Qirova");
  EXPECT_FALSE(reqs[0].header("http-referer").empty());
  auto body = json::parse(reqs[0].body).as_object();
  EXPECT_EQ(body.at("model"), "z-ai/glm-5.3-flash");
  EXPECT_EQ(body.at("reasoning"), json::value({{"effort", "medium"}}));
  EXPECT_FALSE(body.contains("provider"));
}

TEST_F(OpenAIExchange, ConnectionTestsAndTheToolSupportCheck) {
  auto c = NewOpenAIClient("k");
  // TestConnection returns an error or nothing, so a false value means success.
  EXPECT_FALSE(c->TestConnection(""));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The probe offers a tool without forcing it and allows one token of reply.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":)"
            R"({"name":"ping","description":"Connection test; never called.","parameters":{"type":"object","properties":{}}}}],)"
            R"("max_tokens":1})");
  fake->script("/v1/chat/completions", {404, R"({"error":{"message":"no such model"}})"});
  EXPECT_EQ(c->TestConnection("x")->text, "HTTP 404: no such model");
  // An error object inside a 200 reply is reported by its code, just like a real HTTP 429.
  fake->script("/v1/chat/completions", {200, R"({"error":{"code":429,"message":"slow"}})"});
  EXPECT_EQ(c->TestConnection("x")->text, "HTTP 429: slow");
  fake->script("/v1/chat/completions", {200, "", 0ms, true});
  EXPECT_TRUE(c->TestConnection("x")->text.starts_with("connection failed: openai: HTTP request failed: "));

  fake->set_default("/api/v1/models", {200, R"({"data":[{"id":"t/ok","supported_parameters":["tools"]},)"
                                            R"({"id":"t/no","supported_parameters":[]}]})"});
  auto router = NewOpenRouterClient("sk-router", "default", "deny");
  EXPECT_FALSE(router->TestConnection("t/ok"));
  // A model missing from the list passes: only a listed model without tool support is turned down,
  // since absence proves nothing about it.
  EXPECT_FALSE(router->TestConnection("t/unlisted"));
  EXPECT_FALSE(router->TestConnection("t/ok:free"));
  auto no = router->TestConnection("t/no");
  ASSERT_TRUE(no);
  EXPECT_EQ(no->text, R"(model "t/no" does not support tool calling; pick a tools-capable model)");
  size_t lists = 0;
  for (const auto& q : fake->requests()) {
    if (q.path == "/api/v1/models") ++lists;
    if (q.path == "/api/v1/chat/completions") {
      auto b = json::parse(q.body).as_object();
      EXPECT_FALSE(b.contains("reasoning"));
      EXPECT_EQ(b.at("provider"), json::value({{"data_collection", "deny"}}));
    }
  }
  EXPECT_EQ(lists, 1u);  // the public list is fetched once and kept
  fake->set_default("/api/v1/models", {200, R"({"data":[]})"});
}

TEST_F(OpenAIExchange, RouterModelListsFallBackToThePublicOne) {
  fake->set_default("/api/v1/models", {200, R"({"data":[{"id":"p/b","name":"B","supported_parameters":["tools"]},)"
                                            R"({"id":"p/a","name":"A","context_length":9,"supported_parameters":["tools"]},)"
                                            R"({"id":"p/x","supported_parameters":["top_k"]}]})"});
  auto router = NewOpenRouterClient("sk-acct", "", "");
  // A 403 for the account list is passed on, with the key blanked out, rather than covered up by
  // the public list; the 500 below does fall back and leaves a log line.
  fake->script("/api/v1/models/user", {403, R"({"error":{"message":"key sk-acct refused"}})"});
  auto r = router->ListModels();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "openrouter: model list: HTTP 403: key [REDACTED] refused");

  fake->script("/api/v1/models/user", {500, R"({"error":{"message":"down"}})"});
  r = router->ListModels();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, "p/a");
  EXPECT_EQ((*r)[0].ContextLength, 9);
  EXPECT_NE(logs->get().find("AI: OpenRouter account model list unavailable (HTTP 500: down); using the public list"),
            std::string::npos);

  // A null "data" counts as no usable list and falls back to the public two, unlike the empty
  // array that follows.
  fake->script("/api/v1/models/user", {200, R"({"data":null})"});
  EXPECT_EQ(router->ListModels()->size(), 2u);
  fake->script("/api/v1/models/user", {200, R"({"data":[]})"});
  EXPECT_TRUE(router->ListModels()->empty());  // an empty account list stands
  fake->script("/api/v1/models/user", {200, R"({"data":[{"id":"acct/m","supported_parameters":["tools"]}]})"});
  EXPECT_EQ(router->ListModels()->at(0).ID, "acct/m");

  size_t public_fetches = 0;
  for (const auto& q : fake->requests())
    if (q.path == "/api/v1/models") ++public_fetches;
  // Two calls fell back, after the 500 and after the null, yet the public list was fetched a
  // single time.
  EXPECT_EQ(public_fetches, 1u);

  // Without a key only the public list is asked; its failures have their own texts.
  resetOpenRouterPublicModels();
  fake->clear();
  // Failures are not remembered: each of the three keyless calls below reaches the fake and gets
  // its own scripted reply.
  fake->script("/api/v1/models", {502, R"({"error":{"message":"bad gateway"}})"});
  auto keyless = NewOpenRouterClient("", "", "")->ListModels();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text, "openrouter: model list HTTP 502: bad gateway");
  fake->script("/api/v1/models", {200, R"({"data":"x"})"});
  EXPECT_TRUE(NewOpenRouterClient("", "", "")->ListModels().error().text.starts_with("openrouter: failed to parse model list: "));
  timings().chat_body_cap = 1000;
  // The body is valid JSON of 5011 bytes, so the 1000-byte cap is the one thing that can refuse
  // it.
  fake->script("/api/v1/models", {200, R"({"data":[)" + std::string(5000, ' ') + "]}"});
  EXPECT_TRUE(NewOpenRouterClient("", "", "")->ListModels().error().text.starts_with("openrouter: failed to read model list: "));
  for (const auto& q : fake->requests()) EXPECT_EQ(q.header("authorization"), "");
  fake->set_default("/api/v1/models", {200, R"({"data":[]})"});
}

TEST_F(OpenAIExchange, OpenAIModelListAsksWithTheKey) {
  // The image model is newer but is filtered out, which leaves one entry.
  fake->script("/v1/models", {200, R"({"data":[{"id":"gpt-4o","created":1},{"id":"dall-e-3","created":2}]})"});
  auto list = NewOpenAIClient("sk-l")->ListModels();
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("authorization"), "Bearer sk-l");
  fake->script("/v1/models", {401, R"({"error":{"message":"no"}})"});
  EXPECT_EQ(NewOpenAIClient("sk-l")->ListModels().error().text, "openai: model list: HTTP 401: no");
}

}  // namespace
}  // namespace qirova::ai
