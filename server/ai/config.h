#pragma once
// The assistant's settings: the `ai_*` rows of the server settings table, seeded once
// from the AI_* environment on the first start that finds no `ai_enabled` row, and
// read back into one typed record with repairs. The four provider keys are kept
// sealed at rest; the loader opens them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/seal.h"
#include "db/sqlite.h"

namespace qirova::ai {

struct AIConfig {
  bool Enabled = false;
  std::string Provider = "anthropic";
  std::string APIKey;
  std::string OpenAIKey;
  std::string GeminiKey;
  std::string OpenRouterKey;
  std::string OpenRouterReasoning = "low";
  std::string OpenRouterDataCollection = "allow";
  std::string Model;
  std::string BotUsername = "qiro-ai";
  int64_t ContextMessages = 50;
  int64_t MaxTokens = 4096;
  std::string SystemPrompt;
  int64_t MaxTokensPerDay = 100000;
  int64_t RateLimitPerMin = 10;
  bool BashEnabled = false;
  std::string BashMode = "whitelist";
  bool BashAllowSudo = false;
  int64_t BashTimeout = 30;
  std::vector<std::string> BashWhitelist;
  bool MemberAccess = false;

  // Whether the key of the record's own provider is set.
  bool HasAPIKey() const;
  // The key of a named provider; empty for a name outside the four.
  std::string GetProviderKey(std::string_view provider) const;
};
using ConfigPtr = std::shared_ptr<const AIConfig>;

// One row of the settings table: key, environment variable ("" = never seeded), default.
struct SettingDefault {
  std::string_view key, env, value;
};
// The 21 keys in their fixed order.
const std::vector<SettingDefault>& aiSettingDefaults();
std::string_view DefaultFor(std::string_view key);

inline constexpr std::string_view kDefaultBashWhitelist =
    "systemctl status,df,du,free,top -bn1,docker ps,docker logs,journalctl,ls";
inline constexpr std::string_view kLegacyBashWhitelist =
    "systemctl status,df,du,free,top -bn1,docker ps,docker logs,journalctl,ls,cat,grep";
// Irreversible tools stay off on a new server until an administrator switches them on.
inline constexpr std::string_view kDefaultDisabledTools = "delete_channel,kick_user";

bool IsProviderKeySetting(std::string_view key);
// The setting that holds a provider's key; empty for a name outside the four.
std::string_view ProviderKeySetting(std::string_view provider);

std::string DefaultModelFor(std::string_view provider);
std::string NormalizeBashMode(std::string_view mode);
const std::string& BuiltinSystemPrompt();

// The one opener of stored provider keys: a sealed value is opened, plain text passes
// (start-up seals it), a value that cannot be opened counts as empty and is logged by
// the setting's name only.
std::string OpenStoredKey(config::SecretBox* box, std::string_view key, std::string_view stored);
// The stored key of one provider setting, opened; empty when missing or unreadable.
std::string ReadStoredKey(db::Querier& q, config::SecretBox* box, std::string_view key);

// Start-up, once, before the assistant exists: seeds on the first start, writes the
// disabled-tool default when absent and migrates the old shell whitelist. Plain keys
// already stored are sealed by the settings-wide step of start-up, not here.
void SeedAIConfigToDB(db::Querier& q, config::SecretBox* box);
void migrateLegacyBashWhitelist(db::Querier& q);

// Never fails: every problem falls back to a default.
std::shared_ptr<AIConfig> LoadAIConfigFromDB(db::Querier& q, config::SecretBox* box);

// Readers over the stored texts, shared by the loader.
using SettingMap = std::map<std::string, std::string, std::less<>>;
std::string dbStr(const SettingMap& m, std::string_view key, std::string_view def);
int64_t dbInt(const SettingMap& m, std::string_view key, int64_t def);
bool dbBool(const SettingMap& m, std::string_view key, bool def);

// The context window read from the settings: the whole conversation is never loaded.
inline constexpr int64_t kMaxContextMessages = 1000;

}  // namespace qirova::ai
