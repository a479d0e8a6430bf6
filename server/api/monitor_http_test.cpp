// The traffic monitor side socket and side-socket revocation, seen from WebSocket clients.
#include <gtest/gtest.h>

#include "testutil/live_server_fixture.h"
#include "common/timeutil.h"
#include "testutil/wait.h"

namespace qirova::api {
namespace {
using namespace testfix;

class MonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    for (auto id : {"mem", "ops"}) srv->user(id);
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static testutil::WsConnectResult open(const std::string& query) {
    auto r = testutil::ws_connect(srv->server->port(), "/ws/admin-monitor" + query);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : testutil::WsConnectResult{};
  }
  static std::unique_ptr<testutil::WsClient> monitor(const std::string& uid) {
    auto r = open("?token=" + LiveServer::token(uid));
    EXPECT_EQ(r.status, 101) << r.body;
    return std::move(r.client);
  }
  // Monitor messages (one JSON object each) until `pred` matches one; bounded.
  template <class P>
  static std::optional<json::object> until(testutil::WsClient& c, P pred, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < end; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto m = c.read(std::max(left, 1ms));
      if (!m || m->kind == testutil::WsMessage::Close) return std::nullopt;
      auto v = json::parse(m->data).as_object();
      if (pred(v)) return v;
    }
    return std::nullopt;
  }
  static auto entryOp(std::string_view dir, std::string_view op) {
    return [dir = std::string(dir), op = std::string(op)](const json::object& f) {
      return f.at("type") == "ENTRY" && f.at("entry").at("dir") == json::string(dir) && f.at("entry").at("op") == json::string(op);
    };
  }
  static LiveServer* srv;
};
LiveServer* MonitorTest::srv = nullptr;

TEST_F(MonitorTest, RefusesBeforeUpgrade) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {{"", 401, "missing token"},
               {"?token=nonsense", 401, "invalid token"},
               {"?token=" + LiveServer::token("mem"), 403, "manage_system required"},
               {"?token=" + LiveServer::token("ghost"), 401, "user not found"}};
  for (const auto& c : cases) {
    auto r = open(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(json::parse(r.body), (json::object{{"error", c.error}})) << c.query;
  }
}

TEST_F(MonitorTest, ShowsTrafficAsItTravels) {
  auto mon = monitor("own");
  ASSERT_TRUE(mon);
  // A fresh server has recorded nothing: no INIT.
  auto first = mon->read(300ms);
  EXPECT_FALSE(first && first->kind != testutil::WsMessage::Close) << (first ? first->data : "");

  auto channel = srv->channel("own", {{"name", "watched"}, {"type", "text"}});
  auto s = srv->connect("mem");
  ASSERT_TRUE(s);
  auto hello = until(*mon, entryOp("OUT", "HELLO"));
  ASSERT_TRUE(hello);
  const auto& e = hello->at("entry").as_object();
  EXPECT_EQ(e.size(), 8u);
  const char* keys[] = {"ts", "dir", "sid", "uid", "uname", "op", "d", "size"};
  size_t i = 0;
  for (const auto& kv : e) EXPECT_EQ(kv.key(), keys[i++]);
  EXPECT_EQ(e.at("uid"), "mem");
  EXPECT_EQ(e.at("uname"), "name-mem");
  EXPECT_TRUE(until(*mon, entryOp("OUT", "READY")));

  LiveServer::send(*s, "PING", {});
  const json::object sub{{"channel_id", channel}};
  LiveServer::send(*s, "SUBSCRIBE", sub);
  Frames seen;
  auto in = until(*mon, [&](const json::object& f) {
    seen.push_back(f);
    return f.at("type") == "ENTRY" && f.at("entry").at("op") == "SUBSCRIBE";
  });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->at("entry").at("dir"), "IN");
  EXPECT_EQ(in->at("entry").at("d"), sub);
  auto sync = until(*mon, entryOp("OUT", "MSG_SYNC"));
  ASSERT_TRUE(sync);
  for (const auto& f : seen) {
    EXPECT_NE(f.at("entry").at("op"), "PING");
    EXPECT_NE(f.at("entry").at("op"), "PONG");
  }
}

TEST_F(MonitorTest, NewMonitorGetsTheLastTwoHundredThenBothGetEachEntry) {
  auto old_mon = monitor("own");
  ASSERT_TRUE(old_mon);
  auto s = srv->connect("mem");
  ASSERT_TRUE(s);
  // Unknown operations are recorded too: 1,100 entries at least.
  for (int i = 0; i < 1100; ++i) LiveServer::send(*s, "NO_SUCH_OP", {{"n", i}});
  LiveServer::send(*s, "PING", {});
  ASSERT_TRUE(LiveServer::until(*s, "PONG", testutil::kPatience));

  auto mon = monitor("own");
  ASSERT_TRUE(mon);
  auto init = mon->read(30s);
  ASSERT_TRUE(init && init->kind != testutil::WsMessage::Close);
  auto v = json::parse(init->data).as_object();
  EXPECT_EQ(v.at("type"), "INIT");
  const auto& entries = v.at("entries").as_array();
  EXPECT_EQ(entries.size(), 200u);
  EXPECT_EQ(v.at("stats"), (json::object{{"buffer_size", 1000}, {"entries_count", 1000}, {"subscriber_count", 2}}));
  // Compared as times: the text drops trailing zeros of the fraction, so ".8947Z" is
  // earlier than ".894787Z" although it sorts after it.
  for (size_t i = 1; i < entries.size(); ++i) {
    auto prev = time::parse_rfc3339(entries[i - 1].at("ts").as_string());
    auto cur = time::parse_rfc3339(entries[i].at("ts").as_string());
    ASSERT_TRUE(prev && cur) << entries[i - 1].at("ts") << " " << entries[i].at("ts");
    EXPECT_LE(*prev, *cur) << entries[i - 1].at("ts") << " " << entries[i].at("ts");
  }

  // The old monitor read nothing during the flood, so its queue may be full and dropping
  // (a slow reader loses entries by design). Its PONG leaves in the same pull that empties
  // its queue: once the PONG is here, the flood's entries are out of the queue, and a new
  // entry must reach both monitors.
  must(old_mon->send_text("PING"));
  ASSERT_TRUE(until(*old_mon, [](const json::object& f) { return f.at("type") == "PONG"; }, testutil::kPatience));
  LiveServer::send(*s, "MARKER_OP", {});
  EXPECT_TRUE(until(*mon, entryOp("IN", "MARKER_OP"), testutil::kPatience));
  EXPECT_TRUE(until(*old_mon, entryOp("IN", "MARKER_OP"), testutil::kPatience));
}

TEST_F(MonitorTest, PingPongAndMessageLimit) {
  auto mon = monitor("own");
  ASSERT_TRUE(mon);
  must(mon->send_text("hello"));
  must(mon->send_text(" PING\n"));
  // INIT (if anything was recorded) and entries may come first, as late as they like.
  auto pong = until(*mon, [](const json::object& f) { return f.at("type") != "INIT" && f.at("type") != "ENTRY"; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::serialize(*pong), "{\"type\":\"PONG\"}");
  must(mon->send_text(std::string(1025, 'x')));
  auto end = mon->wait_close(30s);  // a close frame or the end of the stream
  if (end) EXPECT_EQ(end->close_code, 1009);
  else EXPECT_EQ(end.error().message, "eof");
}

TEST_F(MonitorTest, ClosesWhenAccessEnds) {
  auto grant = [] {
    auto g = srv->call("POST", "/api/permissions/grants", "own",
                       json::value(json::object{{"permission", "manage_system"}, {"subject_type", "user"}, {"subject_id", "ops"}}));
    EXPECT_EQ(g.status, 201) << g.raw;
    return std::string(g.body.at("grant").at("id").as_string());
  };
  auto id = grant();
  auto mon = monitor("ops");
  ASSERT_TRUE(mon);
  ASSERT_EQ(srv->call("DELETE", "/api/permissions/grants/" + id, "own").status, 200);
  auto closed = mon->wait_close(30s);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(closed->close_code, 4430);
  EXPECT_EQ(closed->close_reason, "ACCESS_REVOKED");

  grant();
  auto again = monitor("ops");
  ASSERT_TRUE(again);
  auto session = srv->connect("ops");
  ASSERT_TRUE(session);
  ASSERT_EQ(srv->call("POST", "/api/users/ops/ban", "own").status, 200);
  auto banned = again->wait_close(30s);
  ASSERT_TRUE(banned) << banned.error().message;
  EXPECT_EQ(banned->close_code, 4403);
  EXPECT_EQ(banned->close_reason, "BANNED");
  auto gw = session->wait_close(30s);
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->close_code, 4403);
}

}  // namespace
}  // namespace qirova::api
