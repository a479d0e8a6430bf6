/*
 * Talks to openai and openrouter through the chat completions protocol, with one client class that
 * the two factories set up with a path, preferences and extra headers. A chat builds its body,
 * makes one exchange, passes decodeReply and ends in replyOf, which turns the first choice into a
 * response or into an error that still carries usage. The private methods return errors as they
 * come, and the public ones mask the API key in them. The router's public model list sits in a
 * process-wide cache under a mutex and serves both model listing and the tool check after a
 * connection test.
 */
#include "ai/openai.h"

#include <boost/json.hpp>

#include <algorithm>
#include <mutex>

#include "ai/transport.h"
#include "ai/wire.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "config/config.h"

namespace qirova::ai {
namespace json = boost::json;
using wire::arrayOf;
using wire::intOf;
using wire::objectOf;
using wire::textOf;
namespace {

// Follows the provider name when the token limit was reached with neither text nor tool calls to
// show for it.
constexpr std::string_view kReasoningFailure =
    ": reply budget exhausted before any output (raise max tokens or lower reasoning effort)";

// ---- request ---------------------------------------------------------------------

std::expected<json::value, AIError> rawDetails(std::string_view provider, const std::string& text) {
  // Parsing with an error code instead of exceptions turns bad stored text into an ordinary
  // AIError, which stops the request before it is sent.
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(plainError(std::string(provider) + ": failed to marshal request: reasoning_details: " + ec.message()));
  return v;
}

std::expected<json::object, AIError> convertToOpenAIMessage(std::string_view provider, const ChatMessage& m) {
  json::object o{{"role", m.Role}};
  // Empty content is left out, so an assistant turn made only of tool calls has no content member.
  if (!m.Content.empty()) o["content"] = m.Content;
  // A tool result returns early: it is tied to its call by the id and takes neither tool calls nor
  // reasoning details.
  if (m.Role == "tool") {
    if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
    return o;
  }
  if (m.Role == "assistant" && !m.ToolCalls.empty()) {
    json::array calls;
    // Arguments travel as a JSON string, so Input is passed on as text and not parsed; the
    // Anthropic mapping embeds an object instead.
    for (const auto& c : m.ToolCalls)
      calls.push_back(json::object{{"id", c.ID},
                                   {"type", "function"},
                                   {"function", json::object{{"name", c.Name}, {"arguments", c.Input}}}});
    o["tool_calls"] = std::move(calls);
  }
  // The details were stored as serialized text by replyOf and are parsed back here, so the
  // provider receives the same JSON value it sent.
  if (m.Role == "assistant" && !m.ReasoningDetails.empty()) {
    auto d = rawDetails(provider, m.ReasoningDetails);
    if (!d) return std::unexpected(d.error());
    o["reasoning_details"] = std::move(*d);
  }
  return o;
}

// ---- reply -------------------------------------------------------------------------

// The status of an error object: its numeric code, 502 for a text code or one below 400.
int statusCodeOf(const json::object& err) {
  const json::value* c = err.if_contains("code");
  int64_t code = 0;
  // A code written as a floating-point number, such as 429.0, is neither integer kind and ends as
  // 502 too.
  if (c && c->is_int64()) code = c->get_int64();
  else if (c && c->is_uint64() && c->get_uint64() < 1000) code = int64_t(c->get_uint64());
  else return 502;
  // For example 429 stays 429, while 200 becomes 502, because an error object must not carry a
  // success status.
  return code < 400 ? 502 : int(code);
}

// Serves both the error of a whole reply and the error inside a choice. An unusable code has
// become 502 by now, so such an error is marked retryable.
LLMError llmErrorOf(std::string_view provider, const json::object& err) {
  int status = statusCodeOf(err);
  return LLMError{status, std::string(provider), truncateMsg(textOf(err, "message"), 200),
                  status == 429 || status >= 500, 0, ""};
}

// An empty result means that no cost was reported, which is different from a cost of 0.
std::optional<double> costUSD(const json::object& usage) {
  auto cost = wire::numberOf(usage, "cost");
  if (!cost) return std::nullopt;
  const json::value* byok = usage.if_contains("is_byok");
  // With the is_byok flag set, the upstream cost is added to the router's: 0.01 and 0.20 give
  // 0.21. If the details are missing, the router's cost is returned alone.
  if (byok && byok->is_bool() && byok->get_bool())
    if (const json::object* d = objectOf(usage, "cost_details"))
      if (auto up = wire::numberOf(*d, "upstream_inference_cost")) return *cost + *up;
  return cost;
}

// A decoded 200 reply, or the error object it carries instead of choices.
std::expected<json::object, AIError> decodeReply(std::string_view provider, std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return std::unexpected(plainError(std::string(provider) + ": failed to parse response: " +
                                      (ec ? ec.message() : std::string("not an object"))));
  // The object is moved out before choices is taken, because that pointer reaches into o.
  json::object o = std::move(v.get_object());
  const json::array* choices = arrayOf(o, "choices");
  // The error object wins only when there are no choices; with choices present the reply goes on
  // to replyOf, which looks at the error inside the first choice.
  if (const json::object* err = objectOf(o, "error"); err && (!choices || choices->empty()))
    return std::unexpected(fromLLM(llmErrorOf(provider, *err)));
  return o;
}

// The result is text in every case: a string is taken as it is, an object such as {"x":1} is
// serialized, and a missing or null value gives an empty string.
std::string argumentsOf(const json::object& fn) {
  const json::value* a = fn.if_contains("arguments");
  if (!a || a->is_null()) return {};
  return a->is_string() ? std::string(a->get_string()) : json::serialize(*a);
}

void readUsage(const json::object& o, LLMResponse& r) {
  const json::object* u = objectOf(o, "usage");
  if (!u) return;
  // Cached tokens are part of prompt_tokens in this protocol, so they are recorded separately and
  // not added to the input count.
  r.InputTokens = intOf(*u, "prompt_tokens");
  r.OutputTokens = intOf(*u, "completion_tokens");
  if (const json::object* d = objectOf(*u, "prompt_tokens_details")) r.CachedTokens = intOf(*d, "cached_tokens");
  if (const json::object* d = objectOf(*u, "completion_tokens_details")) r.ReasoningTokens = intOf(*d, "reasoning_tokens");
  r.CostUSD = costUSD(*u);
}

// Reads only the first choice. The response is filled in before the checks for failure, so that
// the later error returns can pass its usage along; the order of those checks decides which error
// is reported.
ChatOutcome replyOf(std::string_view provider, const json::object& o) {
  const json::array* choices = arrayOf(o, "choices");
  if (!choices || choices->empty())
    return {std::nullopt, plainError(std::string(provider) + ": no choices in response")};
  // Stands in for a choice or message that is missing or not an object, so the reads below need no
  // null checks. It is static because msg may point to it.
  static const json::object kEmpty;
  const json::object& choice = (*choices)[0].is_object() ? (*choices)[0].get_object() : kEmpty;
  const json::object* msg = objectOf(choice, "message");
  if (!msg) msg = &kEmpty;
  LLMResponse r;
  r.Content = textOf(*msg, "content");
  readUsage(o, r);
  r.Model = textOf(o, "model");
  r.Upstream = textOf(o, "provider");
  r.ResponseID = textOf(o, "id");
  r.FinishReason = textOf(choice, "finish_reason");
  if (const json::value* d = msg->if_contains("reasoning_details"); d && !d->is_null()) r.ReasoningDetails = json::serialize(*d);

  // The provider broke off in mid-generation. Without an error object to describe it, a retryable
  // 502 is made up.
  if (r.FinishReason == "error") {
    const json::object* err = objectOf(choice, "error");
    LLMError e = err ? llmErrorOf(provider, *err)
                     : LLMError{502, std::string(provider), "generation interrupted by the provider", true, 0, ""};
    return {usageOnly(r), fromLLM(std::move(e))};
  }
  // Finish reasons are translated into the stop reasons the Anthropic client reports, so callers
  // handle one set. An unlisted one, such as content_filter, passes through unchanged.
  if (r.FinishReason == "stop") r.StopReason = "end_turn";
  else if (r.FinishReason == "length") r.StopReason = "max_tokens";
  else if (r.FinishReason == "tool_calls") r.StopReason = "tool_use";
  else r.StopReason = r.FinishReason;

  if (const json::array* calls = arrayOf(*msg, "tool_calls")) {
    for (const auto& c : *calls) {
      // Entries that are not objects are skipped, but a call without a function object is kept
      // with an empty name and input.
      if (!c.is_object()) continue;
      const json::object* fn = objectOf(c.get_object(), "function");
      r.ToolCalls.push_back({textOf(c.get_object(), "id"), fn ? textOf(*fn, "name") : std::string(),
                             fn ? argumentsOf(*fn) : std::string()});
    }
  }
  // The presence of calls outweighs the finish reason: "stop" with one call still becomes
  // tool_use, so the caller runs the tool.
  if (!r.ToolCalls.empty()) r.StopReason = "tool_use";
  // Reasoning alone does not count as output. This flag tells a blocked prompt from a blocked
  // reply and an empty result from a partial one.
  const bool output = !r.Content.empty() || !r.ToolCalls.empty();

  // A refusal is an error even when text came with it, and it is tested first so that the checks
  // below cannot report it as something else.
  if (textOf(choice, "native_finish_reason") == "refusal")
    return {usageOnly(r), fromLLM(refusalError(provider, "", output))};
  // A filter that cut in after some text is not an error here; that text is returned with the stop
  // reason content_filter.
  if (r.FinishReason == "content_filter" && !output)
    return {usageOnly(r), fromLLM(LLMError{0, std::string(provider), "reply blocked: content_filter", false, 0, "reply"})};
  // If a limit of 100 tokens all went into reasoning, there is nothing to show and an error says
  // so. Text cut off by the limit is returned normally with max_tokens.
  if (r.StopReason == "max_tokens" && !output)
    return {usageOnly(r), plainError(std::string(provider) + std::string(kReasoningFailure))};
  return {std::move(r), std::nullopt};
}

// ---- the router's model lists -----------------------------------------------------

std::expected<std::vector<OpenRouterModel>, std::string> decodeRouterModels(const json::value* data) {
  std::vector<OpenRouterModel> out;
  // Absent or null data is an empty list, not a failure.
  if (!data || data->is_null()) return out;
  if (!data->is_array()) return std::unexpected(std::string("data is not a list"));
  for (const auto& e : data->get_array()) {
    // One malformed entry rejects the whole list. The error has no prefix, since the two callers
    // each add their own.
    if (!e.is_object()) return std::unexpected(std::string("a model is not an object"));
    const auto& m = e.get_object();
    OpenRouterModel r{textOf(m, "id"), textOf(m, "name"), intOf(m, "context_length"), {}};
    if (const json::array* ps = arrayOf(m, "supported_parameters"))
      for (const auto& p : *ps)
        if (p.is_string()) r.supported_parameters.emplace_back(p.get_string());
    out.push_back(std::move(r));
  }
  return out;
}

using RouterList = std::shared_ptr<const std::vector<OpenRouterModel>>;

// The router's public list, fetched at most about once per 10 minutes. The mutex is
// never held across the request: two concurrent misses both fetch, the later wins.
struct PublicModels {
  std::mutex mu;
  // Empty until a fetch succeeds. A failed fetch leaves it alone, so the next call tries again.
  std::optional<std::chrono::steady_clock::time_point> fetched;
  RouterList list;
};
PublicModels& publicModels() {
  static PublicModels p;
  return p;
}

std::expected<RouterList, AIError> fetchOpenRouterModels() {
  auto& cache = publicModels();
  {
    std::lock_guard lk(cache.mu);
    // The shared pointer is copied while the lock is held, so the caller's list stays alive when
    // the cache is refilled or reset. An age of 599 seconds is served from here, 600 is fetched
    // anew.
    if (cache.fetched && std::chrono::steady_clock::now() - *cache.fetched < std::chrono::seconds(600)) return cache.list;
  }
  // The public list is large; it shares the chat replies' cap.
  auto r = exchange("GET", providerBase("openrouter") + "/api/v1/models", {}, nullptr, timings().probe,
                    timings().chat_body_cap);
  if (!r) {
    if (r.error().too_large) return std::unexpected(plainError("openrouter: failed to read model list: " + r.error().text));
    AIError e = plainError("openrouter: model list request failed: " + r.error().text);
    // plainError starts a new error from text alone, so the time-out flag has to be carried over
    // by hand.
    e.timeout = r.error().timeout;
    return std::unexpected(e);
  }
  if (r->status != 200)
    return std::unexpected(plainError("openrouter: model list HTTP " + std::to_string(r->status) + ": " +
                                      parseAPIErrorMessage(r->body, 200)));
  json::error_code ec;
  json::value v = json::parse(r->body, ec);
  if (ec || !v.is_object())
    return std::unexpected(plainError("openrouter: failed to parse model list: " + (ec ? ec.message() : std::string("not an object"))));
  auto models = decodeRouterModels(v.get_object().if_contains("data"));
  if (!models) return std::unexpected(plainError("openrouter: failed to parse model list: " + models.error()));
  auto list = std::make_shared<const std::vector<OpenRouterModel>>(std::move(*models));
  std::lock_guard lk(cache.mu);
  // The age counts from the end of the fetch, and the time and the list change under one lock so
  // that they always belong together.
  cache.fetched = std::chrono::steady_clock::now();
  cache.list = list;
  return list;
}

bool hasParam(const OpenRouterModel& m, std::string_view p) {
  return std::find(m.supported_parameters.begin(), m.supported_parameters.end(), p) != m.supported_parameters.end();
}

// ---- the client ---------------------------------------------------------------------

class OpenAIClient final : public LLMClient {
 public:
  OpenAIClient(std::string provider, std::string path, std::string key, OpenAIPrefs prefs, Headers extra)
      : provider_(std::move(provider)), path_(std::move(path)), key_(std::move(key)), prefs_(std::move(prefs)),
        extra_(std::move(extra)) {}

  ChatOutcome Chat(const LLMRequest& req) const override {
    // The provider may repeat the key in its message, and all of chat's error paths pass through
    // this one place.
    ChatOutcome out = chat(req);
    if (out.error) out.error = redactKey(std::move(*out.error), key_);
    return out;
  }

  std::expected<std::vector<ModelInfo>, AIError> ListModels() const override {
    auto r = isRouter() ? routerModels() : openaiModels();
    if (!r) return std::unexpected(redactKey(r.error(), key_));
    return r;
  }

  std::string Provider() const override { return provider_; }

  // An empty result means success. An empty model name tests the default model.
  std::optional<AIError> TestConnection(const std::string& model) const override {
    auto e = testConnection(model.empty() ? prefs_.default_model : model);
    if (e) e = redactKey(std::move(*e), key_);
    return e;
  }

 private:
  bool isRouter() const { return provider_ == "openrouter"; }

  // One request; the decoded 200 reply or the error.
  std::expected<json::object, AIError> post(const std::string& body, std::chrono::milliseconds timeout) const {
    Headers h = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key_}};
    h.insert(h.end(), extra_.begin(), extra_.end());
    // Chats and connection tests differ in the time-out they pass in; the size cap is the same for
    // both.
    auto r = exchange("POST", providerBase(provider_) + path_, h, &body, timeout, timings().chat_body_cap);
    if (!r) return std::unexpected(wire::exchangeError(provider_, r.error()));
    // Only 200 is taken as success, and even then decodeReply may find an error object in the
    // body.
    if (r->status != 200) return std::unexpected(wire::statusError(provider_, *r));
    return decodeReply(provider_, r->body);
  }

  ChatOutcome chat(const LLMRequest& req) const {
    auto body = openaiRequestBody(provider_, req, prefs_);
    if (!body) return {std::nullopt, body.error()};
    auto o = post(*body, timings().chat);
    if (!o) return {std::nullopt, o.error()};
    return replyOf(provider_, *o);
  }

  std::optional<AIError> testConnection(const std::string& model) const {
    LLMRequest req;
    req.Model = model;
    req.MaxTokens = 1;
    req.Messages = {{"user", "hi", {}, "", "", ""}};
    // With a tool in the request, the test also fails where the model or its route rejects tools,
    // which a plain text message would not reveal.
    req.Tools = {{"ping", "Connection test; never called.", json::object{{"type", "object"}, {"properties", json::object{}}}}};
    auto body = openaiRequestBody(provider_, req, prefs_);
    if (!body) return body.error();
    // Only the exchange is judged. The reply is not passed to replyOf, because with one token it
    // may well hold no output, which would be reported as an exhausted budget.
    auto o = post(*body, timings().probe);
    if (!o) {
      if (o.error().llm)
        return plainError("HTTP " + std::to_string(o.error().llm->StatusCode) + ": " + o.error().llm->Message);
      return wrap("connection failed", o.error());
    }
    if (isRouter()) return requireToolSupport(model);
    return std::nullopt;
  }

  static std::optional<AIError> requireToolSupport(const std::string& model) {
    auto list = fetchOpenRouterModels();
    if (!list) return std::nullopt;  // the test itself passed; the lookup is only advice
    ToolSupport s = openrouterToolSupportIn(**list, model);
    // Only a model that is listed without tool support fails. An unlisted one passes, since the
    // provider has just accepted it.
    if (!s.listed || s.supported) return std::nullopt;
    return plainError("model " + str::quoted(model) + " does not support tool calling; pick a tools-capable model");
  }

  std::expected<std::vector<ModelInfo>, AIError> openaiModels() const {
    auto v = getJSON(providerBase(provider_) + "/v1/models", {{"Authorization", "Bearer " + key_}});
    if (!v) return std::unexpected(wrap("openai: model list", v.error()));
    // openaiChatModels turns any wrong shape into an empty list, so the shape is checked first to
    // report an error instead. Missing or null data is accepted as empty.
    if (!v->is_object() || (v->get_object().contains("data") && !v->get_object().at("data").is_array() &&
                            !v->get_object().at("data").is_null()))
      return std::unexpected(plainError("openai: model list: failed to parse response: unexpected shape"));
    // The first ten characters of the timestamp are the date as YYYY-MM-DD, the form the shutdown
    // dates are compared in.
    return openaiChatModels(*v, time::format_rfc3339(time::now()).substr(0, 10));
  }

  std::expected<std::vector<ModelInfo>, AIError> routerModels() const {
    // Set only when the account's own list is usable; while it is empty the public list is used.
    std::optional<std::vector<OpenRouterModel>> account;
    if (!key_.empty()) {
      auto v = getJSON(providerBase(provider_) + "/api/v1/models/user", {{"Authorization", "Bearer " + key_}});
      std::optional<AIError> fallback;
      if (!v) {
        // A rejected key is reported and not papered over: the public list is fetched without a
        // key and would make a bad one look good.
        if (v.error().http_status == 401 || v.error().http_status == 403)
          return std::unexpected(wrap("openrouter: model list", v.error()));
        fallback = v.error();
      } else if (!v->is_object()) {
        fallback = plainError("failed to parse response: not an object");
      } else if (auto m = decodeRouterModels(v->get_object().if_contains("data")); !m) {
        fallback = plainError("failed to parse response: " + m.error());
      } else if (const json::value* d = v->get_object().if_contains("data"); d && !d->is_null()) {
        // An empty array counts as an answer and gives an empty result. Missing or null data
        // leaves account unset and leads to the public list without a warning.
        account = std::move(*m);
      }
      // The text goes to the log and not back through ListModels, so the key is masked here as
      // well.
      if (fallback)
        log::warn("AI: OpenRouter account model list unavailable (" + redactKey(*fallback, key_).text +
                  "); using the public list");
    }
    if (account) return openrouterToolModels(*account);
    auto pub = fetchOpenRouterModels();
    if (!pub) return std::unexpected(pub.error());
    return openrouterToolModels(**pub);
  }

  std::string provider_, path_, key_;
  OpenAIPrefs prefs_;
  Headers extra_;
};

}  // namespace

ClientPtr NewOpenAIClient(std::string key) {
  return std::make_shared<OpenAIClient>("openai", "/v1/chat/completions", std::move(key),
                                        OpenAIPrefs{DefaultModelFor("openai"), "", ""}, Headers{});
}

ClientPtr NewOpenRouterClient(std::string key, std::string_view reasoning, std::string_view data_collection) {
  OpenAIPrefs p{DefaultModelFor("openrouter"), "", ""};
  // An unknown level is ignored, not sent: "high" is passed on, while "max" or an empty value
  // leaves the effort out of the request.
  if (reasoning == "low" || reasoning == "medium" || reasoning == "high") p.reasoning_effort = std::string(reasoning);
  if (data_collection == "deny") p.data_collection = "deny";
  // These go out with chats and connection tests through post; the model-list requests build their
  // own headers.
  Headers h = {{"HTTP-Referer", std::string(config::kDefaultDovezuzirBaseURL)}, {"X-Title", "Qirova"}};
  return std::make_shared<OpenAIClient>("openrouter", "/api/v1/chat/completions", std::move(key), std::move(p),
                                        std::move(h));
}

std::expected<std::string, AIError> openaiRequestBody(std::string_view provider, const LLMRequest& req,
                                                      const OpenAIPrefs& prefs) {
  json::array messages;
  if (!req.SystemPrompt.empty()) messages.push_back(json::object{{"role", "system"}, {"content", req.SystemPrompt}});
  for (const auto& m : req.Messages) {
    // System text comes from SystemPrompt alone, so the body has at most one system message, and
    // it stands first.
    if (m.Role == "system") continue;
    auto conv = convertToOpenAIMessage(provider, m);
    if (!conv) return std::unexpected(conv.error());
    messages.push_back(std::move(*conv));
  }
  json::object body{{"model", req.Model.empty() ? prefs.default_model : req.Model}, {"messages", std::move(messages)}};
  if (!req.Tools.empty()) {
    json::array tools;
    for (const auto& t : req.Tools)
      tools.push_back(json::object{
          {"type", "function"},
          {"function", json::object{{"name", t.Name}, {"description", t.Description}, {"parameters", t.Parameters}}}});
    body["tools"] = std::move(tools);
    // Nested under the tools check because the API rejects tool_choice in a request without tools.
    if (req.ForceToolUse) body["tool_choice"] = "required";
  }
  // Zero means no limit was chosen, so the member is left out and the provider's own limit
  // applies.
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  // This member and the next are filled from preferences that NewOpenAIClient leaves empty, so
  // they appear only in requests to the router.
  if (!prefs.reasoning_effort.empty()) body["reasoning"] = json::object{{"effort", prefs.reasoning_effort}};
  if (!prefs.data_collection.empty()) body["provider"] = json::object{{"data_collection", prefs.data_collection}};
  return json::serialize(body);
}

// Takes the same two steps as a live chat after a 200, without the network, so a body can be
// checked alone. The key is not masked here.
ChatOutcome openaiParseReply(std::string_view provider, std::string_view body) {
  auto o = decodeReply(provider, body);
  if (!o) return {std::nullopt, o.error()};
  return replyOf(provider, *o);
}

bool isOpenAIChatModel(std::string_view raw) {
  const std::string id = str::lower(raw);
  if (!id.starts_with("gpt-") && !id.starts_with("o1") && !id.starts_with("o3") && !id.starts_with("o4")) return false;
  // A substring anywhere in the name rules a model out: "gpt-4o" stays, "gpt-4o-audio-preview"
  // goes.
  for (std::string_view w : {"audio", "realtime", "transcribe", "tts", "search", "image", "embedding", "moderation",
                             "instruct", "codex", "deep-research"})
    if (id.find(w) != std::string::npos) return false;
  // The second test catches names with something after the suffix, such as a snapshot date,
  // without dropping names that merely contain "pro".
  return !id.ends_with("-pro") && id.find("-pro-") == std::string::npos;
}

std::vector<ModelInfo> openaiChatModels(const json::value& reply, std::string_view today) {
  struct Entry {
    ModelInfo info;
    int64_t created;
  };
  std::vector<Entry> kept;
  const json::array* data = reply.is_object() ? arrayOf(reply.get_object(), "data") : nullptr;
  if (data)
    for (const auto& e : *data) {
      if (!e.is_object()) continue;
      const auto& m = e.get_object();
      std::string id = textOf(m, "id"), shutdown = textOf(m, "shutdown_date");
      // Dates in YYYY-MM-DD form sort as text in calendar order. A model that shuts down today is
      // still listed, and so is one without a date.
      if (!isOpenAIChatModel(id) || (!shutdown.empty() && shutdown < today)) continue;
      kept.push_back({{id, id, 0}, intOf(m, "created")});
    }
  // Newest first. Equal times keep the order of the reply, and a model without a created time
  // reads as 0 and sinks below the dated ones.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.created > b.created; });
  std::vector<ModelInfo> out;
  for (auto& e : kept) out.push_back(std::move(e.info));
  return out;
}

std::vector<ModelInfo> openrouterToolModels(const std::vector<OpenRouterModel>& models) {
  std::vector<ModelInfo> out;
  // A model whose supported_parameters were missing has an empty list and is left out here.
  for (const auto& m : models)
    if (hasParam(m, "tools")) out.push_back({m.id, m.name, m.context_length});
  std::sort(out.begin(), out.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.ID < b.ID; });
  return out;
}

ToolSupport openrouterToolSupportIn(const std::vector<OpenRouterModel>& models, std::string_view model) {
  std::vector<std::string_view> candidates{model};
  // A variant such as "a/b:free" may be listed only under its base name "a/b", so that is the
  // second candidate. A colon in first place is ignored, as the base would be empty.
  if (size_t colon = model.find(':'); colon != std::string_view::npos && colon > 0)
    candidates.push_back(model.substr(0, colon));
  // Candidates form the outer loop, so an exact match wins over the base name wherever the two
  // stand in the list.
  for (auto c : candidates)
    for (const auto& m : models)
      if (m.id == c) return {true, hasParam(m, "tools")};
  return {};
}

// Makes the next lookup fetch again. Callers that already hold the list keep it through their
// shared pointer.
void resetOpenRouterPublicModels() {
  auto& cache = publicModels();
  std::lock_guard lk(cache.mu);
  cache.fetched.reset();
  cache.list.reset();
}

}  // namespace qirova::ai
