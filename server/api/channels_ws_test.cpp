// The channel events of the channel routes, seen from outside: the real binary, a
// member's gateway session over a real WebSocket, and the owner's REST calls.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::HttpResponse;
using testutil::TestServer;
namespace json = boost::json;

namespace {

using testutil::Account;
using testutil::client_headers;

// The tests share one server and two accounts, so channels made by one test are still there for
// the next, and checks compare ids or names instead of counting channels. Each test opens gateway
// sessions, changes channels over REST as the owner, then reads what each session was sent.
struct ChannelEvents : ::testing::Test {
  static inline std::unique_ptr<TestServer> srv;
  static inline Account owner, member;

  static Account sign_up(const std::string& name, const std::string& ip) {
    return testutil::sign_up(*srv, name, ip);
  }

  static void SetUpTestSuite() {
    auto t = TestServer::start();
    // A fatal assertion returns from this function only, so after a failed start srv stays null
    // and no account is signed up.
    ASSERT_TRUE(t) << t.error().message;
    srv = std::move(*t);
    owner = sign_up("owner1", "10.8.0.1");
    member = sign_up("member1", "10.8.0.2");
  }
  static void TearDownTestSuite() { srv.reset(); }

  HttpResponse call(const std::string& method, const std::string& path, const Account& who,
                    std::optional<std::string> body = std::nullopt) {
    return testutil::call_as(*srv, method, path, who, std::move(body));
  }


  // A refused creation records a failure without stopping the test. If the reply has no "channel",
  // the result is an empty object, and a later at("id") on it throws.
  json::object create(const json::object& body) {
    auto r = call("POST", "/api/channels", owner, json::serialize(body));
    EXPECT_EQ(r.status, 201) << r.body;
    auto b = testutil::json_body(r);
    return b.is_object() && b.as_object().contains("channel") ? b.at("channel").as_object() : json::object{};
  }

  std::unique_ptr<testutil::WsClient> session(const Account& who) {
    return testutil::ws_ready_session(srv->port(), who.token);
  }

  // The next channel event of the session (other events skipped); null on timeout.
  static json::value next_channel_event(testutil::WsClient& c, std::chrono::milliseconds limit = 30s) {
    // One deadline covers the whole call, so a stream of skipped events can't extend the wait.
    auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 200 && std::chrono::steady_clock::now() < until; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Time passes between the loop's check and the subtraction, so what is left can round to 0
      // or go negative; the read gets at least 1 ms.
      auto frames = c.read_frames(std::max(left, 1ms));
      // A failed read gives the same null as a timeout, and op_of turns both into "(none)".
      if (!frames) return nullptr;
      for (auto& f : *frames) {
        json::error_code ec;
        auto v = json::parse(f, ec);
        if (ec || !v.is_object()) continue;
        auto op = v.at("op").as_string();
        if (op.starts_with("CHANNEL_")) return v;
      }
    }
    return nullptr;
  }

  void SetUp() override { ASSERT_TRUE(srv); }
};

std::string op_of(const json::value& v) { return v.is_object() ? std::string(v.at("op").as_string()) : "(none)"; }

// The vectors are compared whole, so a missing, extra or reordered key fails the test. New payload
// fields have to be added here in the order they are sent.
const std::vector<std::string> kPayloadKeys{"id",         "name",       "type",          "subtype",
                                            "config",     "position",   "group_id",      "is_private",
                                            "retention_limit", "created_by", "created_at"};

std::vector<std::string> keys_of(const json::value& d) {
  std::vector<std::string> out;
  for (auto& kv : d.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST_F(ChannelEvents, CreationReachesOnlyThoseWhoMaySee) {
  // The session opens before the channels are created, so their events reach it live.
  auto ws = session(member);
  ASSERT_TRUE(ws);
  // The private channel is created first on purpose: an event leaked for it would be read ahead of
  // the lobby's and fail the id check.
  auto priv = create({{"name", "secret"}, {"type", "text"}, {"is_private", true}});
  auto pub = create({{"name", "lobby"}, {"type", "voice"}, {"position", 3}});
  // The private channel produced nothing: the first channel event is the public one.
  auto ev = next_channel_event(*ws);
  ASSERT_EQ(op_of(ev), "CHANNEL_CREATE") << json::serialize(ev);
  EXPECT_EQ(keys_of(ev.at("d")), kPayloadKeys);
  EXPECT_EQ(ev.at("d").at("id"), pub.at("id"));
  EXPECT_EQ(ev.at("d").at("name"), "lobby");
  EXPECT_EQ(ev.at("d").at("type"), "voice");
  EXPECT_EQ(ev.at("d").at("position"), 3);
  // The request takes a boolean, but the event carries the flag as the number 0 or 1.
  EXPECT_EQ(ev.at("d").at("is_private"), 0);
  EXPECT_EQ(ev.at("d").at("created_by"), json::value(owner.id));
  // Silence is expected here, and a passing check uses up its whole limit, hence 300 ms in place
  // of the default 30 s.
  EXPECT_EQ(op_of(next_channel_event(*ws, 300ms)), "(none)");
  (void)priv;
}

TEST_F(ChannelEvents, PrivacyAndRenameFollowEachViewersSight) {
  // Created before either session opens, so the first channel event each one reads should come
  // from the first PATCH.
  auto c = create({{"name", "hall"}, {"type", "text"}});
  const std::string id(c.at("id").as_string());
  const std::string path = "/api/channels/" + id;
  auto ws = session(member);
  ASSERT_TRUE(ws);
  auto mine = session(owner);
  ASSERT_TRUE(mine);

  // Private: the member loses it, the owner (its new owner row) keeps it.
  ASSERT_EQ(call("PATCH", path, owner, R"({"is_private":true})").status, 200);
  auto lost = next_channel_event(*ws);
  ASSERT_EQ(op_of(lost), "CHANNEL_DELETE") << json::serialize(lost);
  // Comparing the whole text proves that the member is told the id and nothing else about the
  // channel.
  EXPECT_EQ(json::serialize(lost.at("d")), R"({"channel_id":")" + id + "\"}");
  auto kept = next_channel_event(*mine);
  ASSERT_EQ(op_of(kept), "CHANNEL_UPDATE") << json::serialize(kept);
  EXPECT_EQ(kept.at("d").at("is_private"), 1);

  // A rename of the private channel is not shown to the member.
  ASSERT_EQ(call("PATCH", path, owner, R"({"name":"quiet hall"})").status, 200);
  // The owner's copy is read first, which shows the rename was already sent out before the
  // member's silence is timed. Each owner event also has to be consumed, or the next read would
  // return a stale one.
  EXPECT_EQ(op_of(next_channel_event(*mine)), "CHANNEL_UPDATE");
  EXPECT_EQ(op_of(next_channel_event(*ws, 300ms)), "(none)");

  // Public again: the member gets the whole channel back.
  ASSERT_EQ(call("PATCH", path, owner, R"({"is_private":false})").status, 200);
  auto back = next_channel_event(*ws);
  ASSERT_EQ(op_of(back), "CHANNEL_CREATE") << json::serialize(back);
  EXPECT_EQ(keys_of(back.at("d")), kPayloadKeys);
  // The member missed the rename while the channel was hidden, so the new name has to come with
  // this event.
  EXPECT_EQ(back.at("d").at("name"), "quiet hall");
  EXPECT_EQ(back.at("d").at("is_private"), 0);
  EXPECT_EQ(op_of(next_channel_event(*mine)), "CHANNEL_UPDATE");

  // A rename reaches its viewers as an update.
  ASSERT_EQ(call("PATCH", path, owner, R"({"name":"big hall"})").status, 200);
  auto up = next_channel_event(*ws);
  ASSERT_EQ(op_of(up), "CHANNEL_UPDATE") << json::serialize(up);
  EXPECT_EQ(keys_of(up.at("d")), kPayloadKeys);
  EXPECT_EQ(up.at("d").at("name"), "big hall");
  EXPECT_EQ(op_of(next_channel_event(*mine)), "CHANNEL_UPDATE");
}

TEST_F(ChannelEvents, DeletionTellsFormerViewers) {
  auto pub = create({{"name", "gone soon"}, {"type", "text"}});
  auto priv = create({{"name", "hidden"}, {"type", "text"}, {"is_private", true}});
  auto ws = session(member);
  ASSERT_TRUE(ws);
  // The member never saw the private one: nothing for it.
  ASSERT_EQ(call("DELETE", "/api/channels/" + std::string(priv.at("id").as_string()), owner).status, 204);
  ASSERT_EQ(call("DELETE", "/api/channels/" + std::string(pub.at("id").as_string()), owner).status, 204);
  auto ev = next_channel_event(*ws);
  ASSERT_EQ(op_of(ev), "CHANNEL_DELETE") << json::serialize(ev);
  EXPECT_EQ(ev.at("d").at("channel_id"), pub.at("id"));
  EXPECT_EQ(op_of(next_channel_event(*ws, 300ms)), "(none)");
}

}  // namespace
