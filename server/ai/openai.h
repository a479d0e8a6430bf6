#pragma once
// The model clients of the chat-completions format: provider "openai" and the router
// "openrouter" (extra headers, reasoning and routing preferences, its public and
// per-account model lists and a tool-support check after a connection test).
#include <boost/json/value.hpp>

#include "ai/llm.h"

namespace qirova::ai {

ClientPtr NewOpenAIClient(std::string key);
// `reasoning`: "low", "medium" or "high" is sent, anything else not; `data_collection`:
// "deny" is sent, anything else not. An empty key only lists the public models.
ClientPtr NewOpenRouterClient(std::string key, std::string_view reasoning, std::string_view data_collection);

// The wire mapping, exposed for tests.
struct OpenAIPrefs {
  std::string default_model;
  std::string reasoning_effort;  // empty: no "reasoning" member
  std::string data_collection;   // empty: no "provider" member
};
std::expected<std::string, AIError> openaiRequestBody(std::string_view provider, const LLMRequest& req,
                                                      const OpenAIPrefs& prefs);
// What Chat makes of a 200 reply body.
ChatOutcome openaiParseReply(std::string_view provider, std::string_view body);

bool isOpenAIChatModel(std::string_view id);
// The chat models of an OpenAI model-list reply still served on `today` (YYYY-MM-DD), newest first.
std::vector<ModelInfo> openaiChatModels(const boost::json::value& reply, std::string_view today);

// The router's model records and what is made of them.
struct OpenRouterModel {
  std::string id, name;
  int64_t context_length = 0;
  std::vector<std::string> supported_parameters;
};
// Tools-capable models only, sorted by id.
std::vector<ModelInfo> openrouterToolModels(const std::vector<OpenRouterModel>& models);
// Whether `model` is listed (its base id before ":" when it is not) and supports tools.
struct ToolSupport {
  bool listed = false, supported = false;
};
ToolSupport openrouterToolSupportIn(const std::vector<OpenRouterModel>& models, std::string_view model);
// Tests: forget the router's public model list.
void resetOpenRouterPublicModels();

}  // namespace qirova::ai
