// The assistant coming and going with its settings, seen from outside: presence and
// rename events, the bot user, READY's online list, the tool switches and the shell
// settings' log lines.
#include <gtest/gtest.h>

#include "ai/ai_live_fixture.h"
#include "testutil/wait.h"

namespace qirova::ai {
namespace {
using namespace testfix;

class AIServiceHttp : public AILiveSuite {
 protected:
  static void SetUpTestSuite() {
    startLive();
    srv->user("aim");
    must(srv->db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, "
                       "scope_id, created_by) VALUES ('g-ai', 'manage_ai', 'user', 'aim', 'server', '', 'own')"));
  }
  static std::string botId() {
    auto v = srv->db->scalar_text("SELECT id FROM users WHERE role = 'bot' ORDER BY id LIMIT 1");
    return v && *v ? **v : "";
  }
  static bool readyLists(const std::string& uid, const std::string& id) {
    auto r = testutil::ws_connect(srv->server->port(), "/ws?token=" + LiveServer::token(uid) + "&p=B3");
    if (!r || r->status != 101) return false;
    auto c = std::move(r->client);
    LiveServer::pending(*c).clear();
    auto ready = LiveServer::until(*c, "READY");
    if (!ready) return false;
    for (const auto& v : ready->at("d").at("online_users").as_array())
      if (v.at("id").as_string() == id) return true;
    return false;
  }
  // Whether the frames hold a presence event of the bot (users' own come and go too).
  static bool botPresence(const Frames& frames, const std::string& bot) {
    for (const auto& f : LiveServer::only(frames, {"PRESENCE_UPDATE"}))
      if (f.at("d").at("user_id").as_string() == bot) return true;
    return false;
  }
  // The next presence event of the bot.
  static std::optional<json::object> nextBotPresence(testutil::WsClient& c, const std::string& bot,
                                                    std::chrono::milliseconds wait = 30s) {
    for (int i = 0; i < 50; ++i) {
      auto p = LiveServer::until(c, "PRESENCE_UPDATE", wait);
      if (!p) return std::nullopt;
      if (p->at("d").at("user_id").as_string() == bot) return p;
    }
    return std::nullopt;
  }
};

TEST_F(AIServiceHttp, EnableRenameDisableAndToggle) {
  auto watch = srv->connect("mem");
  ASSERT_TRUE(watch);
  ASSERT_EQ(put("ai_api_key", "sk-test").status, 200);
  ASSERT_EQ(put("ai_enabled", "true").status, 200);
  auto join = LiveServer::until(*watch, "PRESENCE_UPDATE", testutil::kPatience);
  ASSERT_TRUE(join);
  const auto& d = join->at("d").as_object();
  EXPECT_EQ(d.at("action"), "join");
  const std::string bot = botId();
  ASSERT_FALSE(bot.empty());
  EXPECT_EQ(d.at("user_id").as_string(), bot);
  EXPECT_EQ(d.at("user").at("role"), "bot");
  EXPECT_EQ(d.at("user").at("is_online"), true);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE role = ?", "bot"), 1);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE role = 'bot' AND username = ?", "qiro-ai"), 1);
  EXPECT_TRUE(readyLists("own", bot));

  // Rename: USER_UPDATE only; a taken name changes nothing and is logged.
  ASSERT_EQ(put("ai_bot_username", "helper").status, 200);
  Frames seen;
  auto upd = LiveServer::until(*watch, "USER_UPDATE", testutil::kPatience, &seen);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->at("d"), json::value({{"id", bot}, {"username", "helper"}, {"nickname", "helper"}}));
  EXPECT_FALSE(botPresence(seen, bot));
  ASSERT_EQ(put("ai_bot_username", "name-mem").status, 200);
  EXPECT_TRUE(srv->server->wait_file_contains(
      "qiro.log", R"(AI: Failed to update bot name: username \"name-mem\" is already taken)"));
  auto later = LiveServer::collect(*watch, 300ms);
  EXPECT_TRUE(LiveServer::only(later, {"USER_UPDATE"}).empty());
  EXPECT_FALSE(botPresence(later, bot));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE username = ?", "helper"), 1);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE username = ?", "name-mem"), 1);

  // Shell settings only log.
  ASSERT_EQ(put("ai_bash_whitelist", "ls,cat,sudo,docker").status, 200);
  ASSERT_EQ(put("ai_bash_enabled", "true").status, 200);
  for (auto line : {"AI: bash tool is Linux-only and stays unregistered on linux", R"(contains \"cat\", which lets the AI read)",
                    R"(contains \"sudo\", which lets the AI run any command)", R"(contains \"docker\", which can run other programs)",
                    "AI: Bash tool enabled"})
    EXPECT_TRUE(srv->server->wait_file_contains("qiro.log", line)) << line;
  ASSERT_EQ(put("ai_bash_timeout", "60").status, 200);
  EXPECT_TRUE(srv->server->wait_file_contains("qiro.log", "AI: Bash tool config updated"));

  // Off: leave, READY without the bot, no tools.
  ASSERT_EQ(put("ai_enabled", "false").status, 200);
  auto leave = nextBotPresence(*watch, bot);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->at("d").at("action"), "leave");
  EXPECT_FALSE(readyLists("own", bot));
  auto tools = srv->call("GET", "/api/admin/ai-tools", "own");
  EXPECT_EQ(tools.body, json::value({{"tools", json::array{}}}));

  // Ten saves back to back: the presence events alternate and end with the last value.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(put("ai_enabled", i % 2 == 0 ? "true" : "false").status, 200);
  // Reloads read the stored value when they run, so saves close together may fold into fewer
  // events; on a busy machine all ten into one that finds the assistant off already: none.
  std::string last;
  int events = 0;
  for (int i = 0; i < 10; ++i) {
    // After a join the last save's leave must still come, however late; after a leave,
    // more come close behind or not at all.
    auto p = nextBotPresence(*watch, bot, i == 0 ? 10s : last == "join" ? std::chrono::milliseconds(testutil::kPatience) : 2s);
    if (!p) break;
    std::string a(p->at("d").at("action").as_string());
    EXPECT_NE(a, last);
    last = a;
    ++events;
  }
  if (events > 0) {
    EXPECT_EQ(last, "leave") << "the last event follows the last save";
  }
  EXPECT_FALSE(readyLists("own", bot));

  // A provider without a key stops a running assistant.
  ASSERT_EQ(put("ai_enabled", "true").status, 200);
  ASSERT_TRUE(nextBotPresence(*watch, bot));
  ASSERT_EQ(put("ai_provider", "openai").status, 200);
  auto gone = nextBotPresence(*watch, bot);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("d").at("action"), "leave");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE role = ?", "bot"), 1);
}

TEST_F(AIServiceHttp, ToolSwitches) {
  auto r = srv->call("PATCH", "/api/admin/ai-tools", "aim", json::value({{"name", "bash_execute"}, {"enabled", false}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err_message(r), "Missing permission: administrator");
  EXPECT_EQ(r.error().at("details").at("permission"), "administrator");
  r = srv->call("PATCH", "/api/admin/ai-tools", "aim", json::value({{"name", "list_users"}, {"enabled", false}}));
  EXPECT_EQ(r.body, json::value({{"success", true}, {"name", "list_users"}, {"enabled", false}}));
  auto v = srv->db->scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'ai_disabled_tools'");
  EXPECT_EQ(**v, "delete_channel,kick_user,list_users");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_ai_tools' AND target_id = ? AND "
                       "details = 'disabled' AND actor_id = 'aim'",
                       "list_users"),
            1);
  r = srv->call("PATCH", "/api/admin/ai-tools", "aim", json::value({{"name", "list_users"}, {"enabled", true}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(**srv->db->scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'ai_disabled_tools'"),
            "delete_channel,kick_user");
  r = srv->call("PATCH", "/api/admin/ai-tools", "aim", std::optional<std::string>("{}"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "name is required");
  r = srv->call("GET", "/api/admin/ai-tools", "mem");
  EXPECT_EQ(r.status, 403);
}

}  // namespace
}  // namespace qirova::ai
