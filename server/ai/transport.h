#pragma once
// How the provider clients reach their providers: fixed public base addresses (an
// environment-only override per provider for tests and private gateways, always
// behind the connect-time address guard), time-outs and body caps, and the JSON GET
// of the model lists.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/llm.h"
#include "ai/timings.h"
#include "common/result.h"

namespace qirova::ai {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string body;
};
// Transport failure: `text` is the cause's message, `timeout` tells a time-out apart,
// `too_large` a body past its cap (the read failed).
struct HttpFailure {
  std::string text;
  bool timeout = false;
  bool too_large = false;
};

// One exchange with a provider. `url` is base + path; the override's guard applies.
std::expected<HttpReply, HttpFailure> exchange(std::string_view method, const std::string& url, const Headers& headers,
                                               const std::string* body, std::chrono::milliseconds timeout,
                                               size_t body_cap);

// The base address of a provider ("https://api.anthropic.com" unless overridden).
std::string providerBase(std::string_view provider);
// Reads QIRO_AI_BASE_URL_<PROVIDER> once at start-up; a malformed one is an error
// naming the variable. A valid one logs a warning with provider and host. apply=false only
// checks them (nothing set, nothing logged).
Status ConfigureProviderBasesFromEnv(bool apply = true);
// Tests in process: set or clear ("") one override without the environment.
Status SetProviderBase(std::string_view provider, std::string_view url);

// The JSON GET of the model lists: parsed body, or an error in the Part's texts.
std::expected<boost::json::value, AIError> getJSON(const std::string& url, const Headers& headers);

}  // namespace qirova::ai
