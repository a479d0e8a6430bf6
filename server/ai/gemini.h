#pragma once
// The model client of provider "gemini": its generateContent interface, JSON without
// streaming, with two fixed pauses after a 429.
#include "ai/llm.h"

namespace qirova::ai {

ClientPtr NewGeminiClient(std::string key);

// The wire mapping, exposed for tests.
std::expected<std::string, AIError> geminiRequestBody(const LLMRequest& req);
// What Chat makes of a 200 reply body.
ChatOutcome geminiParseReply(std::string_view body);
bool isGeminiChatModel(std::string_view id, const std::vector<std::string>& methods);

}  // namespace qirova::ai
