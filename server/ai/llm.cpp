/*
 * Holds what the provider clients share: building errors and their user texts, grouping turns,
 * trimming and masking messages, and choosing a client by provider name. Errors start as an
 * LLMError, become an AIError through fromLLM and keep that inner error while wrap adds context.
 * ListAIModels and TestAIConnection build a short-lived configuration around one key and go
 * through the same factory. Model lists pass through a mutex-guarded cache shared by the process.
 */
#include "ai/llm.h"

#include <boost/json.hpp>

#include "ai/anthropic.h"
#include "ai/gemini.h"
#include "ai/openai.h"
#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::ai {
namespace json = boost::json;

std::string LLMError::Error() const {
  if (StatusCode != 0) return Provider + ": " + Message + " (HTTP " + std::to_string(StatusCode) + ")";
  return Provider + ": " + Message;
}

bool LLMError::IsBlocked() const { return !Blocked.empty() || (Provider == "openrouter" && StatusCode == 403); }

// The order of the checks matters. A 403 from openrouter is moderation and must be caught before
// the general 401/403 text, and its 503 before the general one for 500 and up. The search for
// "quota" is reached only when no status matched, so a 429 that mentions a quota still gets the
// rate-limit text.
std::string LLMError::UserMessage() const {
  if (Blocked == "prompt" || (Provider == "openrouter" && StatusCode == 403))
    return "\u26a0\ufe0f The AI provider's moderation blocked this message. Try rephrasing it.";
  if (Blocked == "reply")
    return "\u26a0\ufe0f The AI provider's moderation blocked the reply. Try rephrasing your message.";
  if (StatusCode == 429) return "\u26a0\ufe0f AI service rate limit exceeded. Please wait a moment and try again.";
  if (StatusCode == 402) return "\u26a0\ufe0f AI service credits exhausted. Please contact the server admin.";
  if (Provider == "openrouter" && StatusCode == 503)
    return "\u26a0\ufe0f No AI provider matches the server's OpenRouter routing settings (model / data-collection "
           "policy). Please contact the server admin.";
  if (StatusCode == 401 || StatusCode == 403)
    return "\u26a0\ufe0f AI service authentication error. Please contact the server admin.";
  if (StatusCode >= 500) return "\u26a0\ufe0f AI service is temporarily unavailable. Please try again later.";
  if (Message.find("quota") != std::string::npos)
    return "\u26a0\ufe0f AI service quota exceeded. Please try again later or contact the server admin.";
  return "\u274c AI error: " + Message;
}

AIError plainError(std::string text) { return AIError{std::move(text), std::nullopt, false}; }

AIError fromLLM(LLMError e) {
  AIError out;
  out.text = e.Error();
  // The message has to match the one in timeoutError word for word; change both together. A 504
  // with a provider's own message is not flagged as a time-out.
  out.timeout = e.StatusCode == 504 && e.Message == "request timed out waiting for the model";
  // The move comes last because the lines above still read e.
  out.llm = std::move(e);
  return out;
}

std::expected<json::array, AIError> groupedTurns(
    const std::vector<ChatMessage>& msgs, const std::function<json::object(const ChatMessage&)>& each,
    const std::function<json::object(json::array)>& results,
    const std::function<std::expected<json::object, AIError>(const ChatMessage&)>& convert) {
  json::array out;
  // The header has no increment because a run of tool results moves i by several. For user, tool,
  // tool, assistant the output has three entries, the middle one holding both results.
  for (size_t i = 0; i < msgs.size();) {
    if (msgs[i].Role == "system") {
      ++i;
    } else if (msgs[i].Role == "tool") {
      json::array run;
      for (; i < msgs.size() && msgs[i].Role == "tool"; ++i) run.push_back(each(msgs[i]));
      out.push_back(results(std::move(run)));
    } else {
      auto c = convert(msgs[i++]);
      if (!c) return std::unexpected(c.error());
      out.push_back(std::move(*c));
    }
  }
  return out;
}

AIError wrap(std::string_view prefix, AIError cause) {
  cause.text = std::string(prefix) + ": " + cause.text;
  return cause;
}

LLMError timeoutError(std::string_view provider) {
  return LLMError{504, std::string(provider), "request timed out waiting for the model", true, 0, ""};
}

// With status 0 the Blocked value is what makes this a moderation error: "reply" if output had
// already begun, otherwise "prompt".
LLMError refusalError(std::string_view provider, std::string_view detail, bool produced_output) {
  std::string msg = "refused";
  if (!detail.empty()) msg += " (" + std::string(detail) + ")";
  return LLMError{0, std::string(provider), std::move(msg), false, 0, produced_output ? "reply" : "prompt"};
}

// Leaves out Content, ToolCalls, StopReason and ReasoningDetails. A new accounting field in
// LLMResponse has to be copied here too, or failed replies lose it.
LLMResponse usageOnly(const LLMResponse& r) {
  LLMResponse o;
  o.InputTokens = r.InputTokens;
  o.OutputTokens = r.OutputTokens;
  o.CachedTokens = r.CachedTokens;
  o.ReasoningTokens = r.ReasoningTokens;
  o.CostUSD = r.CostUSD;
  o.Model = r.Model;
  o.Upstream = r.Upstream;
  o.ResponseID = r.ResponseID;
  o.FinishReason = r.FinishReason;
  return o;
}

std::string truncateMsg(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s is longer than n, so s[cut] is a valid read. Bytes of the form 10xxxxxx continue a UTF-8
  // character, so the cut steps back to its first byte: a three-byte "aé" with n = 2 becomes
  // "a...". The dots come on top of n.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

std::string parseAPIErrorMessage(std::string_view body, size_t n) {
  // The error_code form reports bad JSON without throwing, so a body such as an HTML page falls
  // through to the raw text below.
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    const json::value* e = v.get_object().if_contains("error");
    if (e && e->is_object()) {
      const json::value* m = e->get_object().if_contains("message");
      if (m && m->is_string() && !m->get_string().empty()) return truncateMsg(m->get_string(), n);
    }
  }
  return truncateMsg(body, n);
}

namespace {
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop would not end. Clients for public
  // model lists do have an empty key.
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the key is not
  // replaced again.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}
}  // namespace

AIError redactKey(AIError e, std::string_view key) {
  replaceAll(e.text, key, "[REDACTED]");
  // Message is a separate copy of the text and can reach users through UserMessage, so masking
  // e.text alone is not enough.
  if (e.llm) replaceAll(e.llm->Message, key, "[REDACTED]");
  return e;
}

std::expected<ClientPtr, AIError> NewLLMClient(const AIConfig& cfg, std::string_view provider) {
  std::string key = cfg.GetProviderKey(provider);
  if (key.empty()) return std::unexpected(plainError("no API key configured for provider " + str::quoted(provider)));
  if (provider == "gemini") return NewGeminiClient(key);
  if (provider == "openai") return NewOpenAIClient(key);
  if (provider == "anthropic") return NewAnthropicClient(key);
  // Any provider name not matched above, unknown ones included, ends up here.
  return NewOpenRouterClient(key, cfg.OpenRouterReasoning, cfg.OpenRouterDataCollection);
}

// ---- model-list cache -------------------------------------------------------------

ModelListCache::ModelListCache(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ModelListCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::string ModelListCache::KeyFor(std::string_view provider, std::string_view api_key) {
  // 16 hex digits are 64 bits of the digest, so another key gets its own entry while the key
  // cannot be read back.
  return std::string(provider) + ":" + crypto::sha256_hex(api_key).substr(0, 16);
}

std::optional<std::shared_ptr<const std::vector<ModelInfo>>> ModelListCache::lookup(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  // An entry exactly kTTL old has expired. It stays in the map until the next store removes it.
  if (it == entries_.end() || now() - it->second.fetched >= kTTL) return std::nullopt;
  return it->second.list;
}

void ModelListCache::store(const std::string& key, std::shared_ptr<const std::vector<ModelInfo>> list) {
  std::lock_guard lk(mu_);
  auto t = now();
  std::erase_if(entries_, [&](const auto& kv) { return t - kv.second.fetched >= kTTL; });
  // Expired entries are gone by now. Evicting the oldest until fewer than 32 are left makes room
  // for the new one, so the map does not exceed the limit.
  while (entries_.size() >= kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.fetched < oldest->second.fetched) oldest = it;
    entries_.erase(oldest);
  }
  entries_[key] = Entry{t, std::move(list)};
}

size_t ModelListCache::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

ModelListCache& modelListCache() {
  static ModelListCache c;
  return c;
}

std::expected<std::vector<ModelInfo>, AIError> ListAIModels(const std::string& provider, const std::string& key) {
  std::expected<ClientPtr, AIError> client;
  // NewLLMClient refuses an empty key, so this case has to bypass it.
  if (provider == "openrouter" && key.empty()) {
    client = NewOpenRouterClient("", "", "");  // the router's public models
  } else {
    AIConfig cfg;
    cfg.Provider = provider;
    // The same key goes into every field, so GetProviderKey finds it whichever field the provider
    // reads.
    cfg.APIKey = cfg.OpenAIKey = cfg.GeminiKey = cfg.OpenRouterKey = key;
    client = NewLLMClient(cfg, provider);
  }
  if (!client) return std::unexpected(client.error());
  const std::string ck = ModelListCache::KeyFor(provider, key);
  // The lookup comes after the client is built, so a missing key is reported before the cache is
  // asked. Only successful lists are stored, so a failure is tried again on the next call. The
  // cache lock is not held during the fetch, so two callers may fetch the same list at once.
  if (auto hit = modelListCache().lookup(ck)) return **hit;
  auto list = (*client)->ListModels();
  if (!list) return std::unexpected(list.error());
  auto shared = std::make_shared<const std::vector<ModelInfo>>(std::move(*list));
  modelListCache().store(ck, shared);
  return *shared;
}

std::optional<AIError> TestAIConnection(const std::string& provider, const std::string& key, std::string model,
                                        db::Querier* db, config::SecretBox* box) {
  if (model.empty()) model = DefaultModelFor(provider);
  AIConfig cfg;
  cfg.Provider = provider;
  cfg.APIKey = cfg.OpenAIKey = cfg.GeminiKey = cfg.OpenRouterKey = key;
  // The other providers take nothing from the stored settings. The key under test stays the one
  // passed in, because only the two routing options are copied.
  if (provider == "openrouter" && db) {
    auto stored = LoadAIConfigFromDB(*db, box);
    cfg.OpenRouterReasoning = stored->OpenRouterReasoning;
    cfg.OpenRouterDataCollection = stored->OpenRouterDataCollection;
  }
  auto client = NewLLMClient(cfg, provider);
  if (!client) return client.error();
  return (*client)->TestConnection(model);
}

}  // namespace qirova::ai
