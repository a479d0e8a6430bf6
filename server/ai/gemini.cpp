#include "ai/gemini.h"

#include <boost/json.hpp>

#include <algorithm>

#include "ai/transport.h"
#include "ai/wire.h"
#include "common/encoding.h"
#include "common/log.h"
#include "http/urlcodec.h"

namespace qirova::ai {
namespace json = boost::json;
using wire::arrayOf;
using wire::intOf;
using wire::objectOf;
using wire::textOf;
namespace {

constexpr std::string_view kProvider = "gemini";
constexpr int kAttempts = 3;

constexpr std::string_view kBlockedFinishReasons[] = {
    "SAFETY",       "RECITATION",   "LANGUAGE",         "BLOCKLIST",          "PROHIBITED_CONTENT",
    "SPII",         "IMAGE_SAFETY", "IMAGE_PROHIBITED_CONTENT", "IMAGE_RECITATION", "ESCALATION"};

bool blockedFinish(std::string_view r) {
  return std::find(std::begin(kBlockedFinishReasons), std::end(kBlockedFinishReasons), r) !=
         std::end(kBlockedFinishReasons);
}

std::string generateURL(std::string_view model) {
  return providerBase(kProvider) + "/v1beta/models/" + http::path_segment_escape(model) + ":generateContent";
}

Headers headersFor(const std::string& key, bool with_body) {
  Headers h = {{"x-goog-api-key", key}};
  if (with_body) h.emplace_back("Content-Type", "application/json");
  return h;
}

json::object functionResponse(const ChatMessage& m) {
  return json::object{
      {"functionResponse", json::object{{"name", m.Name}, {"response", json::object{{"result", m.Content}}}}}};
}

std::expected<json::object, AIError> convertToGeminiContent(const ChatMessage& m) {
  if (m.Role == "user") {
    json::object part;
    if (!m.Content.empty()) part["text"] = m.Content;
    return json::object{{"role", "user"}, {"parts", json::array{std::move(part)}}};
  }
  if (m.Role != "assistant") return json::object{{"parts", nullptr}};
  json::array parts;
  if (!m.Content.empty()) parts.push_back(json::object{{"text", m.Content}});
  for (const auto& c : m.ToolCalls) {
    auto args = wire::rawInput(c.Input);
    if (!args) return std::unexpected(args.error());
    parts.push_back(json::object{{"functionCall", json::object{{"name", c.Name}, {"args", std::move(*args)}}}});
  }
  json::object o{{"role", "model"}};
  if (parts.empty()) o["parts"] = nullptr;
  else o["parts"] = std::move(parts);
  return o;
}

void readUsage(const json::object& o, LLMResponse& r) {
  const json::object* u = objectOf(o, "usageMetadata");
  if (!u) return;
  r.InputTokens = intOf(*u, "promptTokenCount");
  r.ReasoningTokens = intOf(*u, "thoughtsTokenCount");
  r.OutputTokens = intOf(*u, "candidatesTokenCount") + r.ReasoningTokens;
  r.CachedTokens = intOf(*u, "cachedContentTokenCount");
}

// The text and calls of a candidate's parts, in order.
void readParts(const json::object& candidate, LLMResponse& r) {
  const json::object* content = objectOf(candidate, "content");
  const json::array* parts = content ? arrayOf(*content, "parts") : nullptr;
  if (!parts) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  for (size_t i = 0; i < parts->size(); ++i) {
    if (!(*parts)[i].is_object()) continue;
    const auto& p = (*parts)[i].get_object();
    r.Content += textOf(p, "text");
    if (const json::object* fc = objectOf(p, "functionCall")) {
      std::string name = textOf(*fc, "name");
      const json::value* args = fc->if_contains("args");
      // The provider gives calls no id; the part index keeps two calls of one reply apart.
      r.ToolCalls.push_back({"gemini-" + name + "-" + std::to_string(ns) + "-" + std::to_string(i), name,
                             args && !args->is_null() ? json::serialize(*args) : std::string("{}")});
    }
  }
}

class GeminiClient final : public LLMClient {
 public:
  explicit GeminiClient(std::string key) : key_(std::move(key)) {}

  ChatOutcome Chat(const LLMRequest& req) const override {
    ChatOutcome out = chat(req);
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
    auto e = testConnection(model.empty() ? DefaultModelFor(kProvider) : model);
    if (e) e = redactKey(std::move(*e), key_);
    return e;
  }

 private:
  ChatOutcome chat(const LLMRequest& req) const {
    auto body = geminiRequestBody(req);
    if (!body) return {std::nullopt, body.error()};
    const std::string url = generateURL(req.Model.empty() ? DefaultModelFor(kProvider) : req.Model);
    for (int attempt = 1;; ++attempt) {
      auto r = exchange("POST", url, headersFor(key_, true), &*body, timings().chat, timings().chat_body_cap);
      if (!r) return {std::nullopt, wire::exchangeError(kProvider, r.error())};
      if (r->status == 429 && attempt < kAttempts) {
        const std::chrono::seconds wait(10 * attempt);
        log::warn("AI: Gemini 429 rate limited, retrying in " + std::to_string(wait.count()) + "s (attempt " +
                  std::to_string(attempt) + "/" + std::to_string(kAttempts) + ")");
        timings().pause(wait);
        continue;
      }
      if (r->status != 200) return {std::nullopt, wire::statusError(kProvider, *r)};
      return geminiParseReply(r->body);
    }
  }

  std::optional<AIError> testConnection(const std::string& model) const {
    json::object b{{"contents", json::array{json::object{{"role", "user"}, {"parts", json::array{json::object{{"text", "hi"}}}}}}},
                   {"generationConfig", json::object{{"maxOutputTokens", 1}}}};
    std::string body = json::serialize(b);
    auto r = exchange("POST", generateURL(model), headersFor(key_, true), &body, timings().probe,
                      timings().list_body_cap);
    if (!r) return plainError("connection failed: " + r.error().text);
    if (r->status == 200) return std::nullopt;
    return wire::probeStatusError(*r);
  }

  std::expected<std::vector<ModelInfo>, AIError> listModels() const {
    std::vector<ModelInfo> out;
    const std::string first = providerBase(kProvider) + "/v1beta/models?pageSize=1000";
    std::string url = first;
    for (int page = 0; page < 5; ++page) {
      auto v = getJSON(url, headersFor(key_, false));
      if (!v) return std::unexpected(wrap("gemini: model list", v.error()));
      if (!v->is_object()) return std::unexpected(plainError("gemini: model list: failed to parse response: not an object"));
      const auto& o = v->get_object();
      if (const json::array* models = arrayOf(o, "models"))
        for (const auto& e : *models) {
          if (!e.is_object()) continue;
          const auto& m = e.get_object();
          std::string id = textOf(m, "name");
          if (id.starts_with("models/")) id.erase(0, 7);
          std::vector<std::string> methods;
          if (const json::array* ms = arrayOf(m, "supportedGenerationMethods"))
            for (const auto& x : *ms)
              if (x.is_string()) methods.emplace_back(x.get_string());
          if (isGeminiChatModel(id, methods)) out.push_back({id, textOf(m, "displayName"), intOf(m, "inputTokenLimit")});
        }
      std::string token = textOf(o, "nextPageToken");
      if (token.empty()) break;
      url = first + "&pageToken=" + str::query_escape(token);
    }
    return out;
  }

  std::string key_;
};

}  // namespace

ClientPtr NewGeminiClient(std::string key) { return std::make_shared<GeminiClient>(std::move(key)); }

std::expected<std::string, AIError> geminiRequestBody(const LLMRequest& req) {
  // The results of one reply's calls answer it together, one part per call in call order.
  auto contents = groupedTurns(
      req.Messages, functionResponse,
      [](json::array parts) { return json::object{{"role", "user"}, {"parts", std::move(parts)}}; },
      [](const ChatMessage& m) -> std::expected<json::object, AIError> {
        auto c = convertToGeminiContent(m);
        if (!c) return std::unexpected(wrap("gemini: failed to marshal request", c.error()));
        return c;
      });
  if (!contents) return std::unexpected(contents.error());
  json::object body{{"contents", std::move(*contents)}};
  if (!req.Tools.empty()) {
    json::array decls;
    for (const auto& t : req.Tools)
      decls.push_back(json::object{{"name", t.Name}, {"description", t.Description}, {"parameters", t.Parameters}});
    body["tools"] = json::array{json::object{{"functionDeclarations", std::move(decls)}}};
    body["toolConfig"] = json::object{{"functionCallingConfig", json::object{{"mode", req.ForceToolUse ? "ANY" : "AUTO"}}}};
  }
  if (!req.SystemPrompt.empty())
    body["systemInstruction"] = json::object{{"parts", json::array{json::object{{"text", req.SystemPrompt}}}}};
  json::object gen;
  if (req.MaxTokens != 0) gen["maxOutputTokens"] = req.MaxTokens;
  body["generationConfig"] = std::move(gen);
  return json::serialize(body);
}

ChatOutcome geminiParseReply(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return {std::nullopt, plainError("gemini: failed to parse response: " + (ec ? ec.message() : std::string("not an object")))};
  const auto& o = v.get_object();
  LLMResponse r;
  r.Model = textOf(o, "modelVersion");
  r.ResponseID = textOf(o, "responseId");
  readUsage(o, r);
  const json::array* candidates = arrayOf(o, "candidates");
  if (!candidates || candidates->empty()) {
    const json::object* fb = objectOf(o, "promptFeedback");
    std::string reason = fb ? textOf(*fb, "blockReason") : std::string();
    if (!reason.empty())
      return {usageOnly(r), fromLLM(LLMError{0, std::string(kProvider), "prompt blocked: " + reason, false, 0, "prompt"})};
    return {usageOnly(r), plainError("gemini: no candidates in response")};
  }
  static const json::object kEmpty;
  const json::object& cand = (*candidates)[0].is_object() ? (*candidates)[0].get_object() : kEmpty;
  r.FinishReason = textOf(cand, "finishReason");
  r.StopReason = r.FinishReason == "MAX_TOKENS" ? "max_tokens" : "end_turn";
  readParts(cand, r);
  if (!r.ToolCalls.empty()) r.StopReason = "tool_use";
  if (!r.Content.empty() || !r.ToolCalls.empty()) return {std::move(r), std::nullopt};
  if (blockedFinish(r.FinishReason))
    return {usageOnly(r),
            fromLLM(LLMError{0, std::string(kProvider), "reply blocked: " + r.FinishReason, false, 0, "reply"})};
  if (r.FinishReason == "MAX_TOKENS")
    return {usageOnly(r), plainError("gemini: reply budget exhausted before any output (raise max tokens)")};
  if (r.FinishReason == "STOP") return {std::move(r), std::nullopt};
  return {usageOnly(r), plainError("gemini: empty reply (finish reason " + r.FinishReason + ")")};
}

bool isGeminiChatModel(std::string_view id, const std::vector<std::string>& methods) {
  if (std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) return false;
  const std::string low = str::lower(id);
  for (std::string_view w : {"tts", "embedding", "imagen", "veo", "image", "aqa", "audio", "gemma"})
    if (low.find(w) != std::string::npos) return false;
  return true;
}

}  // namespace qirova::ai
