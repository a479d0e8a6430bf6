/*
 * Turns the ai_ rows of server_settings into one AIConfig and fills those rows from the
 * environment the first time. SeedAIConfigToDB has to run before LoadAIConfigFromDB for
 * environment values to count, because loading looks at the database alone. Loading reads the rows
 * into a map, picks typed values with dbStr, dbInt and dbBool, opens sealed provider keys, and
 * finally lets repairs replace values the assistant cannot work with. Bad settings are logged or
 * replaced by defaults, so loading yields a usable object even when the table cannot be read.
 */
#include "ai/config.h"

#include <charconv>
#include <cstdlib>

#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_accounts.h"

namespace qirova::ai {
namespace {

constexpr std::string_view kProviders[] = {"anthropic", "openai", "gemini", "openrouter"};
// Links each provider to the setting that holds its key. Seeding uses it to decide which values
// are sealed before they are stored, so a new provider needs an entry here as well as in
// GetProviderKey, DefaultModelFor and the provider check in repairs.
constexpr std::pair<std::string_view, std::string_view> kProviderKeys[] = {
    {"anthropic", "ai_api_key"}, {"openai", "ai_openai_key"}, {"gemini", "ai_gemini_key"},
    {"openrouter", "ai_openrouter_key"}};

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// An environment variable set to the empty text counts as unset.
std::optional<std::string> env(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

SettingMap readAll(db::Querier& q) {
  SettingMap m;
  // The prefix is compared with substr because "_" is a wildcard in LIKE.
  auto st = q.query("SELECT \"key\", value FROM server_settings WHERE substr(\"key\", 1, 3) = 'ai_'",
                    [&](const db::Row& r) { m[r.text(0)] = r.text(1); });
  // A read that breaks off halfway is thrown away, so stored values are not mixed with defaults.
  // The empty map then gives the defaults throughout, which leaves the assistant and its bash tool
  // switched off.
  if (!st) m.clear();
  return m;
}

// Splits at commas and trims each item. Empty items are kept, so "ls, pwd," gives "ls", "pwd" and
// "", while an empty text gives an empty list.
std::vector<std::string> splitWhitelist(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(std::string(str::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Runs on the loaded values and reads the bash mode itself, since it has to compare the stored
// text with its normalised form to know whether to warn.
void repairs(AIConfig& c, const SettingMap& m) {
  if (!oneOf(c.Provider, {"anthropic", "openai", "gemini", "openrouter"})) {
    log::warn("AI: Invalid provider " + str::quoted(c.Provider) + ", defaulting to anthropic");
    c.Provider = "anthropic";
  }
  // Has to follow the provider check: with the unknown provider "foo" and no model, the provider
  // first becomes anthropic and the model is then chosen for anthropic.
  if (c.Model.empty()) c.Model = DefaultModelFor(c.Provider);
  if (!oneOf(c.OpenRouterReasoning, {"low", "high", "medium", "default"})) {
    log::warn("AI: Invalid OpenRouter reasoning " + str::quoted(c.OpenRouterReasoning) + ", defaulting to low");
    c.OpenRouterReasoning = "low";
  }
  if (!oneOf(c.OpenRouterDataCollection, {"allow", "deny"})) {
    log::warn("AI: Invalid OpenRouter data collection " + str::quoted(c.OpenRouterDataCollection) +
              ", defaulting to allow");
    c.OpenRouterDataCollection = "allow";
  }
  std::string mode = dbStr(m, "ai_bash_mode", "whitelist");
  std::string norm = NormalizeBashMode(mode);
  if (norm != mode) {
    if (mode == "confirm") log::warn("AI: bash mode \"confirm\" was removed; treating it as whitelist");
    else log::warn("AI: Invalid bash mode " + str::quoted(mode) + ", defaulting to whitelist");
  }
  c.BashMode = norm;
}

}  // namespace

// Each entry is setting, environment variable and default. An empty variable name means the
// setting cannot come from the environment and is not seeded. LoadAIConfigFromDB repeats many of
// these defaults as literals, for example 10 for ai_rate_limit, so a changed default has to be
// changed in both places.
const std::vector<SettingDefault>& aiSettingDefaults() {
  static const std::vector<SettingDefault> t = {
      {"ai_enabled", "AI_ENABLED", "false"},
      {"ai_provider", "AI_PROVIDER", "anthropic"},
      {"ai_api_key", "AI_API_KEY", ""},
      {"ai_openai_key", "AI_OPENAI_KEY", ""},
      {"ai_gemini_key", "AI_GEMINI_KEY", ""},
      {"ai_openrouter_key", "AI_OPENROUTER_KEY", ""},
      {"ai_openrouter_reasoning", "", "low"},
      {"ai_openrouter_data_collection", "", "allow"},
      {"ai_model", "AI_MODEL", "claude-sonnet-4-20250514"},
      {"ai_bot_username", "AI_BOT_USERNAME", "qiro-ai"},
      {"ai_context_messages", "AI_CONTEXT_MESSAGES", "50"},
      {"ai_max_tokens", "AI_MAX_TOKENS", "4096"},
      {"ai_system_prompt", "AI_SYSTEM_PROMPT", ""},
      {"ai_max_tokens_per_day", "AI_MAX_TOKENS_PER_DAY", "100000"},
      {"ai_rate_limit", "AI_RATE_LIMIT", "10"},
      {"ai_member_access", "AI_MEMBER_ACCESS", "false"},
      {"ai_bash_enabled", "AI_BASH_ENABLED", "false"},
      {"ai_bash_mode", "AI_BASH_MODE", "whitelist"},
      {"ai_bash_allow_sudo", "AI_BASH_ALLOW_SUDO", "false"},
      {"ai_bash_timeout", "AI_BASH_TIMEOUT", "30"},
      {"ai_bash_whitelist", "AI_BASH_WHITELIST", kDefaultBashWhitelist},
  };
  return t;
}

// An unknown key gives the same empty view as a setting whose default is empty.
std::string_view DefaultFor(std::string_view key) {
  for (const auto& d : aiSettingDefaults())
    if (d.key == key) return d.value;
  return {};
}

bool IsProviderKeySetting(std::string_view key) {
  for (auto [p, k] : kProviderKeys)
    if (k == key) return true;
  return false;
}

std::string_view ProviderKeySetting(std::string_view provider) {
  for (auto [p, k] : kProviderKeys)
    if (p == provider) return k;
  return {};
}

bool AIConfig::HasAPIKey() const { return !GetProviderKey(Provider).empty(); }

// Returns the opened key, not the stored form. An unknown provider gives an empty text, which
// HasAPIKey reads as having no key.
std::string AIConfig::GetProviderKey(std::string_view provider) const {
  if (provider == "anthropic") return APIKey;
  if (provider == "openai") return OpenAIKey;
  if (provider == "gemini") return GeminiKey;
  if (provider == "openrouter") return OpenRouterKey;
  return {};
}

// Any name other than the three tested, an unknown one included, gets the anthropic model.
std::string DefaultModelFor(std::string_view provider) {
  if (provider == "gemini") return "gemini-2.0-flash";
  if (provider == "openai") return "gpt-4o";
  if (provider == "openrouter") return "z-ai/glm-5.3-flash";
  return "claude-sonnet-4-20250514";
}

// The match is exact, so "Blacklist" and the former "confirm" both become "whitelist".
std::string NormalizeBashMode(std::string_view mode) { return mode == "blacklist" ? "blacklist" : "whitelist"; }

// An empty stored value counts as unset, so clearing a setting brings its default back.
std::string dbStr(const SettingMap& m, std::string_view key, std::string_view def) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::string(def);
  return it->second;
}

// Text that is not a number gives the default, but a stored "0" is kept as 0.
int64_t dbInt(const SettingMap& m, std::string_view key, int64_t def) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return def;
  if (it->second.starts_with("+-")) return def;  // one sign at most
  return str::to_int(it->second).value_or(def);
}

// Once a value is stored, def no longer matters: "TRUE", "1" and "Yes" are true, and any other
// text, such as "on", is false.
bool dbBool(const SettingMap& m, std::string_view key, bool def) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return def;
  std::string v = str::lower(it->second);
  return v == "true" || v == "1" || v == "yes";
}

// Here key is the setting's name, the same name that was passed to seal when the value was stored.
// Text that is not sealed is returned as it is. A sealed value with no box, or one that will not
// open, gives an empty key and an error in the log, so the sealed text is not sent to a provider
// as a key.
std::string OpenStoredKey(config::SecretBox* box, std::string_view key, std::string_view stored) {
  if (stored.empty() || !config::SecretBox::is_sealed(stored)) return std::string(stored);
  if (box) {
    auto plain = box->open_stored(key, stored);
    if (plain) return std::move(*plain);
  }
  log::error("AI: stored " + std::string(key) + " cannot be unsealed; enter it again");
  return {};
}

// Reads one key without loading the whole configuration. A failed read and a missing row both give
// an empty text.
std::string ReadStoredKey(db::Querier& q, config::SecretBox* box, std::string_view key) {
  auto v = db::get_server_setting(q, key);
  if (!v || !*v) return {};
  return OpenStoredKey(box, key, **v);
}

void migrateLegacyBashWhitelist(db::Querier& q) {
  auto v = db::get_server_setting(q, "ai_bash_whitelist");
  // An exact comparison, so a list the admin has edited in any way is left alone.
  if (!v || !*v || **v != kLegacyBashWhitelist) return;
  if (auto st = db::put_server_setting(q, "ai_bash_whitelist", kDefaultBashWhitelist); st)
    log::info("AI: bash whitelist was still the old default (with cat and grep); replaced it with the new default");
  else
    log::error("AI: could not replace the old default bash whitelist: " + st.error().message);
}

// The row ai_enabled marks a seeded database. Once it exists the environment is no longer
// consulted here, and later changes of those variables have no effect.
void SeedAIConfigToDB(db::Querier& q, config::SecretBox* box) {
  auto n = q.scalar_int("SELECT COUNT(*) FROM server_settings WHERE \"key\" = 'ai_enabled'");
  const bool seeded = n && *n && **n > 0;
  if (!seeded) {
    log::info("AI: Seeding AI configuration from environment variables to database");
    // Read before the loop because the model's default depends on it: AI_PROVIDER=openai without
    // AI_MODEL stores gpt-4o. An unknown provider keeps the anthropic model, which fits, as
    // repairs turns such a provider into anthropic.
    const std::string provider = env("AI_PROVIDER").value_or("");
    for (const auto& d : aiSettingDefaults()) {
      if (d.env.empty()) continue;
      std::string value = env(d.env).value_or(std::string(d.value));
      // The default model of another provider would fail every turn there.
      if (d.key == "ai_model" && !env(d.env) && oneOf(provider, {"openai", "gemini", "openrouter"}))
        value = DefaultModelFor(provider);
      // Provider keys from the environment are stored sealed or not at all; without a box, or when
      // sealing fails, the row is left out. An empty key needs no sealing and is written as an
      // empty row.
      if (IsProviderKeySetting(d.key) && !value.empty()) {
        if (!box) continue;
        auto sealed = box->seal(d.key, value);
        if (!sealed) {
          log::error("AI: cannot seal " + std::string(d.key) + " from the environment; it was not stored");
          continue;
        }
        value = std::move(*sealed);
      }
      (void)db::put_server_setting(q, d.key, value);
    }
    log::info("AI: Configuration seeded to database successfully");
  }
  (void)q.exec("INSERT INTO server_settings (\"key\", value, updated_at) VALUES ('ai_disabled_tools', ?, ?) "
               "ON CONFLICT(\"key\") DO NOTHING",
               kDefaultDisabledTools, db::time_text(time::now()));
  // Outside the seeding branch, because the old default can be found just in a database that was
  // filled earlier.
  migrateLegacyBashWhitelist(q);
}

std::shared_ptr<AIConfig> LoadAIConfigFromDB(db::Querier& q, config::SecretBox* box) {
  SettingMap m = readAll(q);
  auto c = std::make_shared<AIConfig>();
  c->Enabled = dbBool(m, "ai_enabled", false);
  c->BashEnabled = dbBool(m, "ai_bash_enabled", false);
  c->BashAllowSudo = dbBool(m, "ai_bash_allow_sudo", false);
  c->MemberAccess = dbBool(m, "ai_member_access", false);
  c->Provider = dbStr(m, "ai_provider", "anthropic");
  c->APIKey = OpenStoredKey(box, "ai_api_key", dbStr(m, "ai_api_key", ""));
  c->OpenAIKey = OpenStoredKey(box, "ai_openai_key", dbStr(m, "ai_openai_key", ""));
  c->GeminiKey = OpenStoredKey(box, "ai_gemini_key", dbStr(m, "ai_gemini_key", ""));
  c->OpenRouterKey = OpenStoredKey(box, "ai_openrouter_key", dbStr(m, "ai_openrouter_key", ""));
  // Asks for an empty default on purpose, so that repairs can choose the model once the provider
  // is settled.
  c->Model = dbStr(m, "ai_model", "");
  c->SystemPrompt = dbStr(m, "ai_system_prompt", "");
  c->OpenRouterReasoning = dbStr(m, "ai_openrouter_reasoning", "low");
  c->OpenRouterDataCollection = dbStr(m, "ai_openrouter_data_collection", "allow");
  c->BotUsername = dbStr(m, "ai_bot_username", "qiro-ai");
  c->ContextMessages = dbInt(m, "ai_context_messages", 50);
  // Out-of-range counts in either direction become the maximum: -1 gives kMaxContextMessages,
  // while 0 stays 0.
  if (c->ContextMessages < 0 || c->ContextMessages > kMaxContextMessages) c->ContextMessages = kMaxContextMessages;
  c->MaxTokens = dbInt(m, "ai_max_tokens", 4096);
  c->MaxTokensPerDay = dbInt(m, "ai_max_tokens_per_day", 100000);
  c->RateLimitPerMin = dbInt(m, "ai_rate_limit", 10);
  c->BashTimeout = dbInt(m, "ai_bash_timeout", 30);
  // The built-in prompt is filled in here and not stored, so a server without its own prompt picks
  // up changes to the text.
  if (c->SystemPrompt.empty()) c->SystemPrompt = BuiltinSystemPrompt();
  // Looked up directly instead of through dbStr, because here an empty stored value has a meaning
  // of its own: it gives an empty list, while a missing row gives the default list.
  auto wl = m.find("ai_bash_whitelist");
  c->BashWhitelist = splitWhitelist(wl != m.end() ? std::string_view(wl->second) : kDefaultBashWhitelist);
  // Comes last, since it checks the provider, model and OpenRouter fields set above.
  repairs(*c, m);
  return c;
}

// The text names tools such as list_channels and send_channel_message as plain words, so renaming
// a tool means changing it here too. The string is built once, and the returned reference stays
// valid while the program runs.
const std::string& BuiltinSystemPrompt() {
  static const std::string p =
      "You are Qirova AI, a helpful server assistant. You help the people of this chat server and, "
      "when they have the rights, manage the server for them through the tools you are given.\n\n"
      "CRITICAL RULES:\n"
      "1. For every server action you MUST use the function-calling tools. Never describe, simulate "
      "or claim an action in text.\n"
      "2. Never invent tool results. When you need real data, call the tool that provides it.\n"
      "3. Answer in the language the user writes in, and be concise.\n"
      "4. After a tool has run, summarise its result clearly.\n"
      "5. When a tool fails, report its actual error to the user.\n\n"
      "MULTI-STEP OPERATIONS:\n"
      "- Many tasks need several tool calls. For example, sending a message to a channel may first "
      "need list_channels to find the exact channel name and then send_channel_message. Make both "
      "calls: getting information is not performing the action.\n"
      "- After an information tool (list_channels, list_users and the like), when the request needs "
      "a follow-up action (send, create, delete, update, ban, kick), go on and call the action tool "
      "instead of saying the action is done.\n"
      "- Never write success claims such as \"I have sent\", \"I have created\", \"I have deleted\", "
      "\"已發送\", \"已建立\", \"已刪除\" or \"已完成\" unless the matching tool was called and "
      "returned success. If you notice you are about to write such a claim without having called the "
      "tool, stop and call the tool instead.";
  return p;
}

}  // namespace qirova::ai
