// Fuzz entry point for the provider reply decoders (bytes from a model provider).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/anthropic.h"
#include "ai/gemini.h"
#include "ai/openai.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::ai;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  for (const ChatOutcome& o : {anthropicParseReply(s), openaiParseReply("openrouter", s), geminiParseReply(s)}) {
    if (!o.response && !o.error) __builtin_trap();  // every reply is an answer or an error
  }
  if (parseAPIErrorMessage(s, 200).size() > 203) __builtin_trap();
  return 0;
}
