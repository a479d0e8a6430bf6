#pragma once
// The assistant seen from outside: one fake model provider on 127.0.0.1 serving the
// paths of all four providers, and the real binary with every provider's base address
// pointed at it (the fake's port in the test allowance of the address guard). Suites
// derive from AILiveSuite; helpers save settings, open the owner's conversation with
// the bot and ask it something over the gateway.
#include <gtest/gtest.h>

#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/fake_llm.h"

namespace qirova::ai::testfix {
using namespace qirova::testfix;
using testutil::FakeLLM;

// The environment that points the server's four provider clients at `fake`.
inline std::map<std::string, std::string> fakeProviderEnv(const FakeLLM& fake,
                                                          std::map<std::string, std::string> extra = {}) {
  for (auto p : {"ANTHROPIC", "OPENAI", "OPENROUTER", "GEMINI"}) extra[std::string("QIRO_AI_BASE_URL_") + p] = fake.base();
  extra["QIRO_TEST_PREVIEW_LOOPBACK_PORTS"] = std::to_string(fake.port());
  return extra;
}

class AILiveSuite : public ::testing::Test {
 protected:
  // One fake and one server for the suite, with an owner "own" and a member "mem".
  static void startLive(std::map<std::string, std::string> extra = {}) {
    fake = FakeLLM::start().release();
    srv = new LiveServer(fakeProviderEnv(*fake, std::move(extra)));
    srv->user("own", "owner");
    srv->user("mem");
  }
  static void SetUpTestSuite() { startLive(); }
  static void TearDownTestSuite() {
    delete srv;
    delete fake;
    srv = nullptr;
    fake = nullptr;
    bot.clear();
  }
  void SetUp() override { fake->clear(); }

  static Reply put(const std::string& key, const std::string& value, const std::string& uid = "own") {
    return srv->call("PUT", "/api/settings", uid, json::value({{"key", key}, {"value", value}}));
  }
  static Reply post(const std::string& path, json::object body, const std::string& uid = "own") {
    return srv->call("POST", path, uid, json::value(std::move(body)));
  }
  // Turns the assistant on with an Anthropic key and waits for its bot user.
  static void enableAssistant(const std::string& key = "sk-agent") {
    EXPECT_EQ(put("ai_api_key", key).status, 200);
    EXPECT_EQ(put("ai_enabled", "true").status, 200);
    for (int i = 0; i < 200 && bot.empty(); ++i) {
      auto v = srv->db->scalar_text("SELECT id FROM users WHERE role = 'bot' LIMIT 1");
      if (v && *v) bot = **v;
      else std::this_thread::sleep_for(50ms);
    }
  }
  static std::string dmWith(const std::string& uid) {
    auto r = srv->call("POST", "/api/dms", uid, json::value({{"target_user_id", bot}}));
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.raw;
    return std::string(r.at("conversation").at("id").as_string());
  }
  // Sends text into the conversation and returns the bot's answer (DM_MSG_NEW), if any.
  static std::optional<json::object> ask(testutil::WsClient& c, const std::string& dm, const std::string& text,
                                         Frames* seen = nullptr, std::chrono::milliseconds wait = testutil::kPatience) {
    static int n = 0;
    LiveServer::send(c, "DM_MSG_SEND", {{"dm_id", dm}, {"content", text}, {"client_msg_id", "c-" + std::to_string(++n)}});
    return botAnswer(c, seen, wait);
  }
  static std::optional<json::object> botAnswer(testutil::WsClient& c, Frames* seen = nullptr,
                                               std::chrono::milliseconds wait = testutil::kPatience) {
    for (int i = 0; i < 40; ++i) {
      auto f = LiveServer::until(c, "DM_MSG_NEW", wait, seen);
      if (!f) return std::nullopt;
      if (f->at("d").at("message").at("author_id").as_string() == bot) return f;
    }
    return std::nullopt;
  }
  // The latest turn's status once it closed (the close follows the reply).
  static std::string lastStatus() {
    std::string s;
    (void)testutil::eventually([&] {
      auto v = srv->db->scalar_text("SELECT status FROM ai_turns ORDER BY id DESC LIMIT 1");
      s = v && *v ? **v : "";
      return s != "running";
    });
    return s;
  }
  // Saves a setting and waits until the log shows `line` once more than before.
  static void putAndWaitLog(const std::string& key, const std::string& value, const std::string& line) {
    auto count = [&] {
      auto log = testutil::read_file(srv->server->data_dir() / "qiro.log");
      size_t n = 0;
      for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
      return n;
    };
    const size_t before = count();
    auto r = put(key, value);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(testutil::eventually([&] { return count() > before; })) << "not applied: " << key;
  }

  static inline FakeLLM* fake = nullptr;
  static inline LiveServer* srv = nullptr;
  static inline std::string bot;
};

}  // namespace qirova::ai::testfix
