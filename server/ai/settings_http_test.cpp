// The assistant's settings seen from outside: first-start seeding, the settings
// routes, sealed provider keys, the start-up repairs and a replaced secret key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"

namespace qirova::ai {
namespace {
using namespace testfix;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every file under data/ plus the process output, for "no plaintext anywhere".
std::string everything(testutil::TestServer& s) {
  std::string all = s.process().out() + s.process().err();
  for (auto& e : std::filesystem::recursive_directory_iterator(s.data_dir()))
    if (e.is_regular_file()) all += slurp(e.path());
  return all;
}

// Stops the server and starts it again on the same folder; the output of the new run.
std::unique_ptr<testutil::Process> restart(LiveServer& srv, std::map<std::string, std::string> extra = {}) {
  srv.server->process().signal(SIGTERM);
  EXPECT_TRUE(srv.server->process().wait_exit(testutil::kPatience));
  testutil::ProcessOptions po;
  po.cwd = srv.server->dir();
  po.env = testutil::base_env();
  po.env["PORT"] = "0";
  po.env["JWT_SECRET"] = kLiveSecret;
  po.env["EMAIL_ENABLED"] = "false";
  for (auto& [k, v] : extra) po.env[k] = v;
  auto p = testutil::Process::start(po);
  EXPECT_TRUE(p);
  if (!p || !(*p)->wait_for("server listening", testutil::kPatience)) return nullptr;
  return std::move(*p);
}

std::string stored(LiveServer& srv, const std::string& key) {
  auto v = srv.db->scalar_text("SELECT value FROM server_settings WHERE \"key\" = ?", key);
  return v && *v ? **v : "<none>";
}

TEST(AISettingsHttp, FreshStartRoutesSealingAndRepairs) {
  LiveServer srv;
  srv.user("own", "owner");
  srv.user("mem");
  srv.user("aim");
  must(srv.db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, "
                    "created_by) VALUES ('g-ai', 'manage_ai', 'user', 'aim', 'server', '', 'own')"));

  // Seeded defaults, shown to the owner only.
  auto o = srv.call("GET", "/api/settings", "own");
  ASSERT_EQ(o.status, 200) << o.raw;
  const auto& s = o.at("settings").as_object();
  EXPECT_EQ(s.at("ai_enabled"), "false");
  EXPECT_EQ(s.at("ai_provider"), "anthropic");
  EXPECT_EQ(s.at("ai_model"), "claude-sonnet-4-20250514");
  EXPECT_EQ(s.at("ai_bot_username"), "qiro-ai");
  EXPECT_EQ(s.at("ai_bash_whitelist"), "systemctl status,df,du,free,top -bn1,docker ps,docker logs,journalctl,ls");
  EXPECT_EQ(s.at("ai_disabled_tools"), "delete_channel,kick_user");
  EXPECT_FALSE(s.contains("ai_openrouter_reasoning"));
  EXPECT_FALSE(s.contains("ai_openrouter_data_collection"));
  auto m = srv.call("GET", "/api/settings", "mem");
  for (const auto& kv : m.at("settings").as_object()) EXPECT_FALSE(kv.key().starts_with("ai_")) << kv.key();
  for (auto line : {"AI: Seeding AI configuration from environment variables to database",
                    "AI: Configuration seeded to database successfully", "AI: Disabled (enable via admin panel)"})
    EXPECT_TRUE(srv.server->wait_file_contains("qiro.log", line)) << line;

  // Value rules and key guards of the settings route.
  struct Bad {
    const char *key, *value, *message;
  };
  for (auto b : {Bad{"ai_bash_mode", "confirm", "Invalid bash mode (use whitelist or blacklist)"},
                 Bad{"ai_openrouter_reasoning", "x", "Invalid OpenRouter option value"},
                 Bad{"ai_log_retention_days", "45", "Invalid AI log retention"}}) {
    auto r = srv.call("PUT", "/api/settings", "own", json::value({{"key", b.key}, {"value", b.value}}));
    EXPECT_EQ(r.status, 400) << b.key;
    EXPECT_EQ(err_code(r), "BAD_REQUEST");
    EXPECT_EQ(err_message(r), b.message);
    EXPECT_EQ(r.error().at("details"), json::value({{"key", b.key}, {"value", b.value}}));
  }
  EXPECT_EQ(stored(srv, "ai_bash_mode"), "whitelist");
  auto r = srv.call("PUT", "/api/settings", "aim", json::value({{"key", "ai_bash_enabled"}, {"value", "true"}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err_message(r), "Missing permission: administrator");
  r = srv.call("PUT", "/api/settings", "aim", json::value({{"key", "ai_model"}, {"value", "claude-x"}}));
  EXPECT_EQ(r.status, 200) << r.raw;

  // A provider key is sealed at rest, masked in answers and audit rows; its echo changes nothing.
  r = srv.call("PUT", "/api/settings", "own", json::value({{"key", "ai_openai_key"}, {"value", "sk-live-abc123"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("setting").at("value"), "********");
  std::string row = stored(srv, "ai_openai_key");
  EXPECT_TRUE(row.starts_with("sealed:v1:"));
  EXPECT_EQ(srv.count("SELECT COUNT(*) FROM audit_logs WHERE target_id = ? AND details = 'value: [REDACTED]'",
                      "ai_openai_key"),
            1);
  r = srv.call("PUT", "/api/settings", "own", json::value({{"key", "ai_openai_key"}, {"value", "********"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored(srv, "ai_openai_key"), row);
  r = srv.call("PUT", "/api/settings", "own", json::value({{"key", "ai_api_key"}, {"value", "sk-ant-first"}}));
  EXPECT_EQ(r.status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((srv.server->data_dir() / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Repairs at the next start, and the legacy whitelist migration.
  must(srv.db->exec("UPDATE server_settings SET value = 'OpenAI' WHERE \"key\" = 'ai_provider'"));
  must(srv.db->exec("UPDATE server_settings SET value = 'confirm' WHERE \"key\" = 'ai_bash_mode'"));
  must(srv.db->exec("UPDATE server_settings SET value = ? WHERE \"key\" = 'ai_bash_whitelist'",
                    "systemctl status,df,du,free,top -bn1,docker ps,docker logs,journalctl,ls,cat,grep"));
  auto second = restart(srv);
  ASSERT_TRUE(second);
  std::string out = second->out();
  EXPECT_NE(out.find(R"(AI: Invalid provider \"OpenAI\", defaulting to anthropic)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(AI: bash mode \"confirm\" was removed; treating it as whitelist)"), std::string::npos);
  EXPECT_NE(out.find("AI: bash whitelist was still the old default (with cat and grep); replaced it with the new "
                     "default"),
            std::string::npos);
  EXPECT_EQ(out.find("AI: Seeding"), std::string::npos);
  EXPECT_EQ(stored(srv, "ai_bash_whitelist"),
            "systemctl status,df,du,free,top -bn1,docker ps,docker logs,journalctl,ls");

  // Another secret key: the server still starts and names the key it cannot open.
  second->signal(SIGTERM);
  ASSERT_TRUE(second->wait_exit(testutil::kPatience));
  {
    std::ofstream k(srv.server->data_dir() / "secret.key", std::ios::trunc);
    k << std::string(64, 'a') << "\n";
  }
  testutil::ProcessOptions po;
  po.cwd = srv.server->dir();
  po.env = testutil::base_env();
  po.env["PORT"] = "0";
  po.env["JWT_SECRET"] = kLiveSecret;
  auto third = testutil::Process::start(po);
  ASSERT_TRUE(third);
  ASSERT_TRUE((*third)->wait_for("server listening", testutil::kPatience));
  EXPECT_NE((*third)->out().find("AI: stored ai_api_key cannot be unsealed; enter it again"), std::string::npos);
  (*third)->signal(SIGTERM);
  (*third)->wait_exit(testutil::kPatience);

  std::string all = everything(*srv.server) + second->out() + second->err() + (*third)->out();
  EXPECT_EQ(all.find("sk-live-abc123"), std::string::npos);
  EXPECT_EQ(all.find("sk-ant-first"), std::string::npos);
}

TEST(AISettingsHttp, EnvironmentSeedsOnlyTheFirstStart) {
  LiveServer srv({{"AI_API_KEY", "sk-env-secret-77"}, {"AI_PROVIDER", "openai"}, {"AI_RATE_LIMIT", ""}});
  srv.user("own", "owner");
  auto o = srv.call("GET", "/api/settings", "own");
  ASSERT_EQ(o.status, 200);
  const auto& s = o.at("settings").as_object();
  EXPECT_EQ(s.at("ai_api_key"), "********");
  EXPECT_EQ(s.at("ai_model"), "gpt-4o");
  EXPECT_EQ(s.at("ai_rate_limit"), "10");
  EXPECT_TRUE(stored(srv, "ai_api_key").starts_with("sealed:v1:"));

  auto second = restart(srv, {{"AI_PROVIDER", "gemini"}, {"AI_MODEL", "x"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(stored(srv, "ai_provider"), "openai");
  EXPECT_EQ(stored(srv, "ai_model"), "gpt-4o");
  second->signal(SIGTERM);
  second->wait_exit(testutil::kPatience);
  std::string all = everything(*srv.server) + second->out() + second->err();
  EXPECT_EQ(all.find("sk-env-secret-77"), std::string::npos);
}

}  // namespace
}  // namespace qirova::ai
