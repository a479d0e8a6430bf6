#pragma once
// The five shell-tool settings. No shell tool is ever registered: the model acts on
// text other users wrote, and a shell as the server account could read the secret
// key, the .env file and the database. The settings only log what they would do and
// warn about risky whitelist entries.
#include <string>
#include <string_view>
#include <vector>

#include "ai/config.h"

namespace qirova::ai {

class ToolRegistry;

void RegisterBashTool(ToolRegistry& registry, const AIConfig& cfg);
bool bashSettingsChanged(const AIConfig& a, const AIConfig& b);
void warnFileReadersInWhitelist(const AIConfig& cfg);
// "exec", "reader", "wrapper" or "".
std::string classifyWhitelistEntry(std::string_view entry);
std::vector<std::string> shellWords(std::string_view text);

}  // namespace qirova::ai
