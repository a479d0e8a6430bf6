#pragma once
// The provider-neutral model interface: request, response, conversation entries, tool
// definitions and calls, the one error of a failed model call with the texts users
// see, and the client interface every provider implements.
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/config.h"

namespace qirova::ai {

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Input;  // the arguments as JSON text
};

// One conversation entry ("user", "assistant", "tool" or "system").
struct ChatMessage {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  std::string ReasoningDetails;  // raw JSON text, handed back unchanged
};

struct ToolDef {
  std::string Name;
  std::string Description;
  boost::json::value Parameters;  // a JSON-schema object, parsed once
};

struct LLMRequest {
  std::vector<ChatMessage> Messages;
  std::string SystemPrompt;
  std::vector<ToolDef> Tools;
  int64_t MaxTokens = 0;
  std::string Model;
  bool ForceToolUse = false;
};

struct LLMResponse {
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string StopReason;
  int64_t InputTokens = 0, OutputTokens = 0, CachedTokens = 0, ReasoningTokens = 0;
  std::optional<double> CostUSD;
  std::string Model, Upstream, ResponseID, FinishReason, ReasoningDetails;
};

struct ModelInfo {
  std::string ID, Name;
  int64_t ContextLength = 0;
};

// A failed model call.
struct LLMError {
  int StatusCode = 0;
  std::string Provider;
  std::string Message;
  bool Retryable = false;
  int RetryAfter = 0;
  std::string Blocked;  // "", "prompt" or "reply"

  std::string Error() const;
  bool IsBlocked() const;
  // What the assistant posts to the user instead of a reply.
  std::string UserMessage() const;
};

// An error of the assistant's provider layer: its full text (causes joined with ": ")
// and, when a model call failed, the LLMError it wraps, which stays recognisable
// through every wrapping.
struct AIError {
  std::string text;
  std::optional<LLMError> llm;
  bool timeout = false;
  int http_status = 0;  // a JSON GET answered with another status than 200
};

AIError plainError(std::string text);
AIError fromLLM(LLMError e);
// "<prefix>: <cause>", keeping the cause's LLMError and time-out flag.
AIError wrap(std::string_view prefix, AIError cause);

// The turn list of providers that answer one reply's calls with one user turn: system
// messages are left out (they travel apart), each run of tool results becomes one entry made
// by `results` from the per-call values of `each` (in call order), and every other message
// goes through `convert`, whose failure ends the walk.
std::expected<boost::json::array, AIError> groupedTurns(
    const std::vector<ChatMessage>& msgs, const std::function<boost::json::object(const ChatMessage&)>& each,
    const std::function<boost::json::object(boost::json::array)>& results,
    const std::function<std::expected<boost::json::object, AIError>(const ChatMessage&)>& convert);

// What one Chat call gives: a response, an error, or both (usage of a failed reply).
struct ChatOutcome {
  std::optional<LLMResponse> response;
  std::optional<AIError> error;
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  virtual ChatOutcome Chat(const LLMRequest& req) const = 0;
  virtual std::expected<std::vector<ModelInfo>, AIError> ListModels() const = 0;
  virtual std::string Provider() const = 0;
  // Nothing when the provider accepted key and model.
  virtual std::optional<AIError> TestConnection(const std::string& model) const = 0;
};
using ClientPtr = std::shared_ptr<const LLMClient>;

// ---- shared functions of the clients ----------------------------------------

LLMError timeoutError(std::string_view provider);
LLMError refusalError(std::string_view provider, std::string_view detail, bool produced_output);
LLMResponse usageOnly(const LLMResponse& r);
// Cut to n bytes on a character boundary, then "..."; texts of at most n bytes unchanged.
std::string truncateMsg(std::string_view s, size_t n);
// The `error.message` of a JSON body, else the body itself, cut to n bytes.
std::string parseAPIErrorMessage(std::string_view body, size_t n);
// Every occurrence of the key in the error's texts becomes "[REDACTED]".
AIError redactKey(AIError e, std::string_view key);

// ---- factory, model lists and connection tests --------------------------------

std::expected<ClientPtr, AIError> NewLLMClient(const AIConfig& cfg, std::string_view provider);
std::expected<std::vector<ModelInfo>, AIError> ListAIModels(const std::string& provider, const std::string& key);
// `db` and `box` give the stored OpenRouter options; null: the defaults.
std::optional<AIError> TestAIConnection(const std::string& provider, const std::string& key, std::string model,
                                        db::Querier* db = nullptr, config::SecretBox* box = nullptr);

// The process-wide model-list cache: 10 minutes, 32 entries, keyed by provider and a
// digest prefix of the key (the key itself is never held).
class ModelListCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kTTL{600};
  static constexpr size_t kMaxEntries = 32;
  explicit ModelListCache(Clock clock = {});
  static std::string KeyFor(std::string_view provider, std::string_view api_key);
  std::optional<std::shared_ptr<const std::vector<ModelInfo>>> lookup(const std::string& key);
  void store(const std::string& key, std::shared_ptr<const std::vector<ModelInfo>> list);
  size_t size();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point fetched;
    std::shared_ptr<const std::vector<ModelInfo>> list;
  };
  std::chrono::steady_clock::time_point now() const;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};
ModelListCache& modelListCache();

}  // namespace qirova::ai
