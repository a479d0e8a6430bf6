// The assistant's settings: readers, loader repairs, seeding and key sealing, on a
// real SQLite file.
#include "ai/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/test_fixture.h"
#include "settings/secrets.h"
#include "testutil/log_capture.h"

namespace qirova::ai {
namespace {

class AIConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = db::testing::fresh_dir("aicfg");
    auto d = db::Db::open((dir / "t.db").string());
    ASSERT_TRUE(d);
    db = std::move(*d);
    ASSERT_TRUE(db->exec_script(
        "CREATE TABLE server_settings (\"key\" TEXT PRIMARY KEY, value TEXT, updated_at TEXT)"));
    box = std::make_unique<config::SecretBox>((dir / "secret.key").string());
    logs = std::make_shared<testutil::LogCapture>();
    log::set_writer(logs);
  }
  void TearDown() override {
    log::set_writer(nullptr);
    std::filesystem::remove_all(dir);
  }
  void put(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db->exec("INSERT INTO server_settings (\"key\", value, updated_at) VALUES (?, ?, '') "
                         "ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value",
                         k, v));
  }
  std::optional<std::string> get(const std::string& k) {
    auto v = db->scalar_text("SELECT value FROM server_settings WHERE \"key\" = ?", k);
    return v ? *v : std::nullopt;
  }
  std::filesystem::path dir;
  std::unique_ptr<db::Db> db;
  std::unique_ptr<config::SecretBox> box;
  std::shared_ptr<testutil::LogCapture> logs;
};

TEST(AIConfigReaders, TableOfStoredTexts) {
  SettingMap m = {{"plus", "+7"}, {"lead", " 25"}, {"word", "ten"}, {"zero", "0"}, {"neg", "-3"},
                  {"pm", "+-3"},  {"TRUE", "TRUE"}, {"Yes", "Yes"}, {"one", "1"},   {"on", "on"},
                  {"empty", ""}};
  struct IntCase {
    const char* key;
    int64_t want;
  };
  for (auto c : {IntCase{"plus", 7}, IntCase{"lead", 10}, IntCase{"word", 10}, IntCase{"zero", 0},
                 IntCase{"neg", -3}, IntCase{"pm", 10}, IntCase{"empty", 10}, IntCase{"missing", 10}})
    EXPECT_EQ(dbInt(m, c.key, 10), c.want) << c.key;
  struct BoolCase {
    const char* key;
    bool def, want;
  };
  for (auto c : {BoolCase{"TRUE", false, true}, BoolCase{"Yes", false, true}, BoolCase{"one", false, true},
                 BoolCase{"on", true, false}, BoolCase{"empty", true, true}, BoolCase{"missing", false, false}})
    EXPECT_EQ(dbBool(m, c.key, c.def), c.want) << c.key;
  EXPECT_EQ(dbStr(m, "empty", "d"), "d");
  EXPECT_EQ(dbStr(m, "lead", "d"), " 25");
}

TEST_F(AIConfigTest, EmptyTableGivesDefaults) {
  auto c = LoadAIConfigFromDB(*db, box.get());
  EXPECT_FALSE(c->Enabled);
  EXPECT_EQ(c->Provider, "anthropic");
  EXPECT_EQ(c->Model, "claude-sonnet-4-20250514");
  EXPECT_EQ(c->OpenRouterReasoning, "low");
  EXPECT_EQ(c->OpenRouterDataCollection, "allow");
  EXPECT_EQ(c->BotUsername, "qiro-ai");
  EXPECT_EQ(c->ContextMessages, 50);
  EXPECT_EQ(c->MaxTokens, 4096);
  EXPECT_EQ(c->MaxTokensPerDay, 100000);
  EXPECT_EQ(c->RateLimitPerMin, 10);
  EXPECT_EQ(c->BashTimeout, 30);
  EXPECT_EQ(c->BashWhitelist.size(), 9u);
  EXPECT_EQ(c->SystemPrompt, BuiltinSystemPrompt());
  EXPECT_NE(c->SystemPrompt.find("Qirova AI, a helpful server assistant"), std::string::npos);
  EXPECT_EQ(logs->get(), "");
}

TEST_F(AIConfigTest, LoaderRepairsAndKeepsWhatItMay) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    std::function<void(const AIConfig&)> check;
    std::string log;  // "" : no line
  };
  std::vector<Case> cases = {
      {{{"ai_provider", "OpenAI"}}, [](auto& c) { EXPECT_EQ(c.Provider, "anthropic"); },
       R"(AI: Invalid provider \"OpenAI\", defaulting to anthropic)"},
      {{{"ai_provider", ""}}, [](auto& c) { EXPECT_EQ(c.Provider, "anthropic"); }, ""},
      {{{"ai_provider", "openrouter"}, {"ai_model", ""}}, [](auto& c) { EXPECT_EQ(c.Model, "z-ai/glm-5.3-flash"); }, ""},
      {{{"ai_provider", "gemini"}}, [](auto& c) { EXPECT_EQ(c.Model, "gemini-2.0-flash"); }, ""},
      {{{"ai_openrouter_reasoning", "max"}}, [](auto& c) { EXPECT_EQ(c.OpenRouterReasoning, "low"); },
       "AI: Invalid OpenRouter reasoning"},
      {{{"ai_openrouter_data_collection", "x"}}, [](auto& c) { EXPECT_EQ(c.OpenRouterDataCollection, "allow"); },
       "AI: Invalid OpenRouter data collection"},
      {{{"ai_bash_mode", "confirm"}}, [](auto& c) { EXPECT_EQ(c.BashMode, "whitelist"); },
       R"(AI: bash mode \"confirm\" was removed; treating it as whitelist)"},
      {{{"ai_bash_mode", "Blacklist"}}, [](auto& c) { EXPECT_EQ(c.BashMode, "whitelist"); },
       "AI: Invalid bash mode"},
      {{{"ai_bash_mode", "blacklist"}}, [](auto& c) { EXPECT_EQ(c.BashMode, "blacklist"); }, ""},
      {{{"ai_bash_whitelist", "ls, ,df"}},
       [](auto& c) { EXPECT_EQ(c.BashWhitelist, (std::vector<std::string>{"ls", "", "df"})); }, ""},
      {{{"ai_bash_whitelist", ""}}, [](auto& c) { EXPECT_TRUE(c.BashWhitelist.empty()); }, ""},
      {{{"ai_system_prompt", " "}}, [](auto& c) { EXPECT_EQ(c.SystemPrompt, " "); }, ""},
      {{{"ai_rate_limit", "+7"}, {"ai_max_tokens_per_day", "0"}, {"ai_max_tokens", " 25"}},
       [](auto& c) {
         EXPECT_EQ(c.RateLimitPerMin, 7);
         EXPECT_EQ(c.MaxTokensPerDay, 0);
         EXPECT_EQ(c.MaxTokens, 4096);
       },
       ""},
      {{{"ai_context_messages", "-1"}}, [](auto& c) { EXPECT_EQ(c.ContextMessages, kMaxContextMessages); }, ""},
      {{{"ai_context_messages", "1001"}}, [](auto& c) { EXPECT_EQ(c.ContextMessages, kMaxContextMessages); }, ""},
      {{{"ai_context_messages", "0"}}, [](auto& c) { EXPECT_EQ(c.ContextMessages, 0); }, ""},
      {{{"ai_enabled", "TRUE"}, {"ai_member_access", "on"}},
       [](auto& c) {
         EXPECT_TRUE(c.Enabled);
         EXPECT_FALSE(c.MemberAccess);
       },
       ""},
      {{{"ai_provider", "gemini"}, {"ai_api_key", "a"}}, [](auto& c) { EXPECT_FALSE(c.HasAPIKey()); }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(db->exec("DELETE FROM server_settings WHERE 1"));
    for (auto& [k, v] : cases[i].rows) put(k, v);
    std::string before = logs->get();
    auto c = LoadAIConfigFromDB(*db, box.get());
    cases[i].check(*c);
    std::string added = logs->get().substr(before.size());
    if (cases[i].log.empty()) EXPECT_EQ(added, "") << "case " << i;
    else EXPECT_NE(added.find(cases[i].log), std::string::npos) << "case " << i << ": " << added;
  }
  AIConfig c;
  EXPECT_EQ(c.GetProviderKey("other"), "");
}

TEST_F(AIConfigTest, SeedingRunsOnceAndSealsKeysFromTheEnvironment) {
  ::setenv("AI_API_KEY", "sk-ant-seeded", 1);
  ::setenv("AI_PROVIDER", "openai", 1);
  ::setenv("AI_RATE_LIMIT", "", 1);
  ::unsetenv("AI_MODEL");
  SeedAIConfigToDB(*db, box.get());
  EXPECT_EQ(get("ai_model"), "gpt-4o");
  EXPECT_EQ(get("ai_rate_limit"), "10");
  EXPECT_FALSE(get("ai_openrouter_reasoning"));
  EXPECT_EQ(get("ai_disabled_tools"), std::string(kDefaultDisabledTools));
  auto stored = get("ai_api_key");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("sealed:v1:"));
  EXPECT_EQ(stored->find("sk-ant"), std::string::npos);
  EXPECT_EQ(LoadAIConfigFromDB(*db, box.get())->APIKey, "sk-ant-seeded");
  EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM server_settings"), 20);  // 19 seeded + disabled tools

  ::setenv("AI_PROVIDER", "gemini", 1);
  ::setenv("AI_MODEL", "x", 1);
  SeedAIConfigToDB(*db, box.get());
  EXPECT_EQ(get("ai_provider"), "openai");
  EXPECT_EQ(get("ai_model"), "gpt-4o");
  for (auto v : {"AI_API_KEY", "AI_PROVIDER", "AI_RATE_LIMIT", "AI_MODEL"}) ::unsetenv(v);
  EXPECT_EQ(logs->get().find("sk-ant"), std::string::npos);
}

TEST_F(AIConfigTest, PlainKeysAreSealedAndUnopenableOnesCountAsEmpty) {
  put("ai_enabled", "false");
  put("ai_openai_key", "sk-plain");
  settings::SealPlainSecretSettings(*db, *box);
  auto stored = get("ai_openai_key");
  EXPECT_TRUE(stored->starts_with("sealed:v1:"));
  EXPECT_EQ(ReadStoredKey(*db, box.get(), "ai_openai_key"), "sk-plain");

  config::SecretBox other((dir / "other.key").string());
  EXPECT_EQ(LoadAIConfigFromDB(*db, &other)->OpenAIKey, "");
  EXPECT_NE(logs->get().find("AI: stored ai_openai_key cannot be unsealed; enter it again"), std::string::npos);
}

TEST_F(AIConfigTest, LegacyWhitelistIsReplacedOnlyWhenByteForByteTheOldDefault) {
  put("ai_enabled", "false");
  put("ai_bash_whitelist", std::string(kLegacyBashWhitelist));
  SeedAIConfigToDB(*db, box.get());
  EXPECT_EQ(get("ai_bash_whitelist"), std::string(kDefaultBashWhitelist));
  EXPECT_NE(logs->get().find("AI: bash whitelist was still the old default"), std::string::npos);
  std::string near = std::string(kLegacyBashWhitelist) + " ";
  put("ai_bash_whitelist", near);
  SeedAIConfigToDB(*db, box.get());
  EXPECT_EQ(get("ai_bash_whitelist"), near);
  EXPECT_EQ(kLegacyBashWhitelist.size(), 81u);
}

}  // namespace
}  // namespace qirova::ai
