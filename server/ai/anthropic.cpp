/*
 * Talks to the Anthropic Messages API: it turns a provider-neutral request into JSON, sends it,
 * and turns the reply or failure back into the shared outcome types. Chat builds the body with
 * anthropicRequestBody, makes one HTTP exchange and hands a 200 reply to anthropicParseReply; any
 * other result becomes an error. The public methods wrap private ones of the same purpose and
 * strip the API key from errors on the way out. Building and parsing are free functions that need
 * no network, and the client's only state is its key.
 */
#include "ai/anthropic.h"

#include <boost/json.hpp>

#include "ai/transport.h"
#include "ai/wire.h"
#include "common/encoding.h"

namespace qirova::ai {
namespace json = boost::json;
using wire::intOf;
using wire::rawInput;
using wire::textOf;
namespace {

constexpr std::string_view kProvider = "anthropic";
constexpr std::string_view kVersion = "2023-06-01";

Headers headersFor(const std::string& key, bool with_body) {
  Headers h = {{"anthropic-version", std::string(kVersion)}, {"x-api-key", key}};
  if (with_body) h.emplace_back("Content-Type", "application/json");
  return h;
}

// An empty result leaves out the content field but still sends the block, so the call's id gets
// its answer.
json::object toolResultBlock(const ChatMessage& m) {
  json::object b{{"type", "tool_result"}, {"tool_use_id", m.ToolCallID}};
  if (!m.Content.empty()) b["content"] = m.Content;
  return b;
}

// Only an assistant message with tool calls needs blocks: its text first, then one tool_use block
// per call in order. Everything else keeps its content as a plain string. One unusable tool input
// fails the whole message.
std::expected<json::object, AIError> convertToAnthropicMessage(const ChatMessage& m) {
  if (m.Role == "assistant" && !m.ToolCalls.empty()) {
    json::array blocks;
    // The API rejects empty text blocks, and a model often calls a tool without saying anything.
    if (!m.Content.empty()) blocks.push_back(json::object{{"type", "text"}, {"text", m.Content}});
    for (const auto& c : m.ToolCalls) {
      auto in = rawInput(c.Input);
      if (!in) return std::unexpected(in.error());
      json::object b{{"type", "tool_use"}};
      if (!c.ID.empty()) b["id"] = c.ID;
      if (!c.Name.empty()) b["name"] = c.Name;
      b["input"] = std::move(*in);
      blocks.push_back(std::move(b));
    }
    return json::object{{"role", "assistant"}, {"content", std::move(blocks)}};
  }
  return json::object{{"role", m.Role}, {"content", m.Content}};
}

class AnthropicClient final : public LLMClient {
 public:
  explicit AnthropicClient(std::string key) : key_(std::move(key)) {}

  ChatOutcome Chat(const LLMRequest& req) const override {
    ChatOutcome out = chat(req);
    // Error texts can include transport details or parts of a provider reply, so the key is
    // removed here, at the one exit that all of chat's failures pass through.
    if (out.error) out.error = redactKey(std::move(*out.error), key_);
    return out;
  }

  std::expected<std::vector<ModelInfo>, AIError> ListModels() const override {
    auto r = listModels();
    if (!r) return std::unexpected(redactKey(r.error(), key_));
    return r;
  }

  std::string Provider() const override { return std::string(kProvider); }

  std::optional<AIError> TestConnection(const std::string& model) const override {
    auto e = testConnection(model);
    if (e) e = redactKey(std::move(*e), key_);
    return e;
  }

 private:
  ChatOutcome chat(const LLMRequest& req) const {
    auto body = anthropicRequestBody(req);
    // A request that cannot be converted ends here, before anything is sent.
    if (!body) return {std::nullopt, body.error()};
    auto r = exchange("POST", providerBase(kProvider) + "/v1/messages", headersFor(key_, true), &*body,
                      timings().chat, timings().chat_body_cap);
    if (!r) return {std::nullopt, wire::exchangeError(kProvider, r.error())};
    // Only 200 counts as success; the body of any other status is never read as a model reply.
    if (r->status != 200) return {std::nullopt, wire::statusError(kProvider, *r)};
    return anthropicParseReply(r->body);
  }

  // Sends a real chat request limited to one output token, which exercises the key, the model name
  // and the address together. No value returned means success.
  std::optional<AIError> testConnection(const std::string& model) const {
    json::object b{{"model", model},
                   {"max_tokens", 1},
                   {"messages", json::array{json::object{{"role", "user"}, {"content", "hi"}}}}};
    std::string body = json::serialize(b);
    auto r = exchange("POST", providerBase(kProvider) + "/v1/messages", headersFor(key_, true), &body,
                      timings().probe, timings().list_body_cap);
    if (!r) return plainError("connection failed: " + r.error().text);
    if (r->status == 200) return std::nullopt;
    return wire::probeStatusError(*r);
  }

  std::expected<std::vector<ModelInfo>, AIError> listModels() const {
    std::vector<ModelInfo> out;
    std::string url = providerBase(kProvider) + "/v1/models?limit=1000";
    const std::string first = url;
    // Five pages of up to 1000 models bound the loop even if the provider keeps reporting more.
    // Reaching the bound returns what was gathered, whereas an error on any page discards the
    // earlier pages.
    for (int page = 0; page < 5; ++page) {
      auto v = getJSON(url, headersFor(key_, false));
      if (!v) return std::unexpected(wrap("anthropic: model list", v.error()));
      if (!v->is_object()) return std::unexpected(plainError("anthropic: model list: failed to parse response: not an object"));
      const auto& o = v->get_object();
      if (const json::value* d = o.if_contains("data"); d && d->is_array())
        for (const auto& m : d->get_array())
          if (m.is_object())
            out.push_back({textOf(m.get_object(), "id"), textOf(m.get_object(), "display_name"),
                           intOf(m.get_object(), "max_input_tokens")});
      const json::value* more = o.if_contains("has_more");
      std::string last = textOf(o, "last_id");
      // A missing or non-boolean has_more counts as the end, and so does an empty last_id, which
      // would leave no position to continue from.
      if (!more || !more->is_bool() || !more->get_bool() || last.empty()) break;
      // Built from the first address, not the previous one, so that after_id parameters do not
      // pile up.
      url = first + "&after_id=" + str::query_escape(last);
    }
    return out;
  }

  std::string key_;
};

}  // namespace

ClientPtr NewAnthropicClient(std::string key) { return std::make_shared<AnthropicClient>(std::move(key)); }

std::expected<std::string, AIError> anthropicRequestBody(const LLMRequest& req) {
  // Results of one turn's calls travel together, one block per call in call order.
  auto messages = groupedTurns(
      req.Messages, toolResultBlock,
      [](json::array blocks) { return json::object{{"role", "user"}, {"content", std::move(blocks)}}; },
      [](const ChatMessage& m) -> std::expected<json::object, AIError> {
        auto conv = convertToAnthropicMessage(m);
        if (!conv) return std::unexpected(wrap("anthropic: failed to convert message", conv.error()));
        return conv;
      });
  if (!messages) return std::unexpected(messages.error());
  json::object body{{"model", req.Model}, {"max_tokens", req.MaxTokens}};
  // The system prompt is a top-level field of this API, not one of the messages.
  if (!req.SystemPrompt.empty()) body["system"] = req.SystemPrompt;
  body["messages"] = std::move(*messages);
  if (!req.Tools.empty()) {
    json::array tools;
    for (const auto& t : req.Tools)
      tools.push_back(json::object{{"name", t.Name}, {"description", t.Description}, {"input_schema", t.Parameters}});
    body["tools"] = std::move(tools);
  }
  return json::serialize(body);
}

// Missing or wrongly typed fields are tolerated; only a body that is not a JSON object is a parse
// error. Usage and content are read before the refusal check because that branch needs both.
ChatOutcome anthropicParseReply(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return {std::nullopt, plainError("anthropic: failed to parse response: " + (ec ? ec.message() : std::string("not an object")))};
  const auto& o = v.get_object();
  LLMResponse r;
  r.Model = textOf(o, "model");
  r.ResponseID = textOf(o, "id");
  r.FinishReason = r.StopReason = textOf(o, "stop_reason");
  if (const json::value* u = o.if_contains("usage"); u && u->is_object()) {
    const auto& uo = u->get_object();
    // The API reports cached input apart from input_tokens, so the parts are added up: 10 fresh,
    // 20 written to the cache and 30 read from it give InputTokens 60. CachedTokens is then 30, a
    // share of the 60 and not an addition to it.
    r.InputTokens = intOf(uo, "input_tokens") + intOf(uo, "cache_creation_input_tokens") +
                    intOf(uo, "cache_read_input_tokens");
    r.OutputTokens = intOf(uo, "output_tokens");
    r.CachedTokens = intOf(uo, "cache_read_input_tokens");
  }
  if (const json::value* c = o.if_contains("content"); c && c->is_array()) {
    for (const auto& b : c->get_array()) {
      if (!b.is_object()) continue;
      const auto& bo = b.get_object();
      std::string type = textOf(bo, "type");
      if (type == "text") {
        // Several text blocks are joined without a separator.
        r.Content += textOf(bo, "text");
      } else if (type == "tool_use") {
        const json::value* in = bo.if_contains("input");
        // The input is kept as JSON text; a call without one gets the text null.
        r.ToolCalls.push_back({textOf(bo, "id"), textOf(bo, "name"), in ? json::serialize(*in) : std::string("null")});
      }
    }
  }
  if (r.StopReason == "refusal") {
    std::string category;
    if (const json::value* d = o.if_contains("stop_details"); d && d->is_object()) category = textOf(d->get_object(), "category");
    bool produced = !r.Content.empty() || !r.ToolCalls.empty();
    // Unlike the other failures, a refusal returns a response value next to the error, so a caller
    // must check the error first.
    return {usageOnly(r), fromLLM(refusalError(kProvider, category, produced))};
  }
  return {std::move(r), std::nullopt};
}

}  // namespace qirova::ai
