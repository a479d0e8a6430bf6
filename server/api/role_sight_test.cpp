// A role change to or from administrator moves what the user sees, from outside: the
// user's open gateway session gets CHANNEL_CREATE for each private channel he gains
// on promotion and CHANNEL_DELETE for each he loses on demotion, nothing for the
// channels he keeps.
#include <set>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

struct RoleSight : ::testing::Test {
  static inline LiveServer* srv = nullptr;
  static inline std::string pub, priv1, priv2, kept;

  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("adm", "admin");
    srv->user("mem");
    pub = srv->channel("own", {{"name", "open"}, {"type", "text"}});
    priv1 = srv->channel("own", {{"name", "inner1"}, {"type", "text"}, {"is_private", true}});
    priv2 = srv->channel("own", {{"name", "inner2"}, {"type", "voice"}, {"is_private", true}});
    // A private channel of the member's own: he keeps it whatever his role.
    kept = srv->channel("own", {{"name", "kept"}, {"type", "text"}, {"is_private", true}});
    auto add = srv->call("POST", "/api/channels/" + kept + "/members", "own", json::value{{"user_id", "mem"}, {"role", "member"}});
    EXPECT_EQ(add.status / 100, 2) << add.raw;
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  // The channel ids of `op` frames that reach the session by the time its PONG does,
  // waiting (bounded) for at least `want` of them.
  static std::set<std::string> channelEvents(testutil::WsClient& c, std::string_view op, const char* key, size_t want) {
    std::set<std::string> out;
    Frames seen;
    auto end = std::chrono::steady_clock::now() + testutil::kPatience;
    while (out.size() < want && std::chrono::steady_clock::now() < end)
      if (auto f = LiveServer::until(c, op, testutil::kPatience)) out.insert(std::string(f->at("d").at(key).as_string()));
      else break;
    LiveServer::send(c, "PING", {});
    EXPECT_TRUE(LiveServer::until(c, "PONG", testutil::kPatience, &seen));
    for (const auto& f : LiveServer::only(seen, {op})) out.insert(std::string(f.at("d").at(key).as_string()));
    return out;
  }
  static Reply setRole(const std::string& id, const std::string& role) {
    return srv->call("PATCH", "/api/users/" + id + "/role", "own", json::value{{"role", role}});
  }
};

TEST_F(RoleSight, DemotionTakesAwayAndPromotionBringsPrivateChannels) {
  auto a = srv->connect("adm");
  auto m = srv->connect("mem");
  ASSERT_TRUE(a && m);

  auto down = setRole("adm", "member");
  ASSERT_EQ(down.status, 200) << down.raw;
  EXPECT_EQ(channelEvents(*a, "CHANNEL_DELETE", "channel_id", 3), (std::set<std::string>{priv1, priv2, kept}));

  auto up = setRole("mem", "admin");
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(channelEvents(*m, "CHANNEL_CREATE", "id", 2), (std::set<std::string>{priv1, priv2}));

  auto back = setRole("mem", "member");
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(channelEvents(*m, "CHANNEL_DELETE", "channel_id", 2), (std::set<std::string>{priv1, priv2}));
}

TEST_F(RoleSight, SettingTheSameRoleMovesNothing) {
  auto m = srv->connect("mem");
  ASSERT_TRUE(m);
  auto same = setRole("mem", "member");
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_TRUE(channelEvents(*m, "CHANNEL_DELETE", "channel_id", 0).empty());
}

}  // namespace
}  // namespace qirova::testfix
