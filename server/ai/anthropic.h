#pragma once
// The model client of provider "anthropic": its Messages interface, JSON without
// streaming.
#include "ai/llm.h"

namespace qirova::ai {

ClientPtr NewAnthropicClient(std::string key);

// The request body of one Chat call (exposed for tests); an error when a message
// cannot be mapped.
std::expected<std::string, AIError> anthropicRequestBody(const LLMRequest& req);
// The response of a 200 reply body (exposed for tests).
ChatOutcome anthropicParseReply(std::string_view body);

}  // namespace qirova::ai
