// App rooms from outside: WebSocket players in app channels of one real server,
// frames read one by one, the app log in the data folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testfix;
namespace fs = std::filesystem;

namespace {

using Client = std::unique_ptr<testutil::WsClient>;

// One server, started once for the suite, serves the tests of this fixture, so rooms and log lines
// left by one test are still there for the next. A test makes a channel with io_channel, sends the
// request with join and reads the answer with joined. Frames arrive on each client's own
// connection and are read in order, so reading on to one op passes over whatever came before it.
class IORooms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new LiveServer();
    s->user("owner1", "owner");
    // Members p0 to p11; the room-full test alone needs eleven of them at once.
    for (int i = 0; i < 12; ++i) s->user("p" + std::to_string(i), "member");
    // Only the test that times a disconnect's leave connects him: a player whose earlier
    // session closed has that session's leave still pending for 5 s, and it would take
    // him out of a room early.
    s->user("leaver", "member");
  }
  static void TearDownTestSuite() {
    delete s;
    // With --gtest_repeat the suite is set up again in the same process, so no stale pointer is
    // left behind.
    s = nullptr;
  }
  static std::string io_channel(const std::string& name) {
    return s->channel("owner1", {{"name", name}, {"type", "multi"}, {"subtype", "io"}});
  }
  // Sends the request without reading the answer, so that the caller can wait for IO_JOINED or for
  // an error.
  static void join(testutil::WsClient& c, const std::string& ch, const std::string& app) {
    LiveServer::send(c, "IO_JOIN", {{"channel_id", ch}, {"app_id", app}});
  }
  static std::optional<json::object> joined(testutil::WsClient& c) {
    auto f = LiveServer::until(c, "IO_JOINED");
    if (!f) return std::nullopt;
    return f->at("d").as_object();
  }
  // Frames of one op within the window.
  static Frames ops(testutil::WsClient& c, std::string_view op, std::chrono::milliseconds window) {
    // Frames of other ops read in the window are thrown away with the result, so a test must not
    // wait for them afterwards. An empty result is how the tests show that something did not
    // arrive.
    return LiveServer::only(LiveServer::collect(c, window), {op});
  }
  static inline LiveServer* s = nullptr;
};

TEST_F(IORooms, JoinRelayLeaveAndTheAppLog) {
  std::string ch = io_channel("board");
  auto a = s->connect("p0"), b = s->connect("p1");
  ASSERT_TRUE(a && b);
  join(*a, ch, "whiteboard");
  auto ja = joined(*a);
  ASSERT_TRUE(ja);
  EXPECT_EQ(ja->at("channel_id"), ch.c_str());
  EXPECT_EQ(ja->at("app_id"), "whiteboard");
  EXPECT_EQ(ja->at("mode"), "peer");
  // A peer room has no host: the id is present but empty, and the player's is_host is false.
  EXPECT_EQ(ja->at("host_id"), "");
  auto& me = ja->at("me").as_object();
  // Boost.JSON keeps keys in the order they were parsed, so this pins both the set of keys and
  // their order: by bytes, where the capital J sorts before the small letters.
  std::vector<std::string> keys;
  for (auto& kv : me) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"JoinedAt", "avatar", "id", "is_host", "name"}));
  EXPECT_EQ(me.at("name"), "nick-p0");
  EXPECT_EQ(me.at("is_host"), false);
  EXPECT_TRUE(me.at("JoinedAt").as_string().ends_with("Z"));
  // The player list already counts the joiner himself.
  EXPECT_EQ(ja->at("players").as_array().size(), 1u);

  join(*b, ch, "whiteboard");
  ASSERT_TRUE(joined(*b));
  auto pj = LiveServer::until(*a, "IO_PLAYER_JOIN");
  ASSERT_TRUE(pj);
  EXPECT_EQ(pj->at("d").at("player").at("id"), "p1");

  // Relay by target.
  auto msg = [&](testutil::WsClient& c, const char* target, const char* target_id, json::value data) {
    // target_id matters for unicast, where it is a user id; the other calls pass it empty.
    LiveServer::send(c, "IO_MESSAGE", {{"channel_id", ch}, {"target", target}, {"target_id", target_id}, {"data", data}});
  };
  msg(*a, "broadcast", "", json::object{{"x", 1}});
  auto got = LiveServer::until(*b, "IO_MESSAGE");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("d").at("from"), "p0");
  EXPECT_EQ(got->at("d").at("data"), (json::value{{"x", 1}}));
  EXPECT_TRUE(got->at("d").at("timestamp").is_int64());
  msg(*b, "unicast", "p0", "to-a");
  got = LiveServer::until(*a, "IO_MESSAGE");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("d").at("data"), "to-a");
  // "all" is not a target that reaches anyone. Had it been relayed, b's next IO_MESSAGE would
  // carry the 6 bytes of "nobody" and fail the size check below.
  msg(*a, "all", "", "nobody");
  // A payload of exactly 65,536 bytes is relayed, one byte more is dropped.
  auto sized = [&](size_t total) {
    json::object d{{"channel_id", ch}, {"target", "broadcast"}, {"target_id", ""}, {"data", ""}};
    // Size of the payload with empty data. Each 'q' needs no escaping and adds one byte, so total
    // - base of them bring the payload to exactly the total.
    size_t base = json::serialize(d).size();
    d["data"] = std::string(total - base, 'q');
    EXPECT_EQ(json::serialize(d).size(), total);
    // The size is that of d alone; the envelope with v and op comes on top and does not count
    // towards the limit.
    must(a->send_text(json::serialize(json::object{{"v", 1}, {"op", "IO_MESSAGE"}, {"d", d}})));
    return total - base;
  };
  sized(65537);
  size_t data_len = sized(65536);
  // One client's messages are handled in order: had the larger one been relayed, it
  // would come first.
  auto relayed = LiveServer::until(*b, "IO_MESSAGE");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->at("d").at("data").as_string().size(), data_len);
  EXPECT_TRUE(ops(*b, "IO_MESSAGE", 200ms).empty());
  EXPECT_TRUE(ops(*a, "IO_MESSAGE", 200ms).empty());  // "all" and the sender's own broadcasts

  LiveServer::send(*b, "IO_LEAVE", {{"channel_id", ch}});
  auto left = LiveServer::until(*a, "IO_PLAYER_LEAVE");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->at("d"), (json::value{{"channel_id", ch}, {"player_id", "p1"}}));

  std::string log = testutil::read_file(s->server->data_dir() / "qiroIO/logs/whiteboard.log");
  // The pattern starts at the bracket closing the timestamp and ends at the newline, so nothing
  // may stand between or after the parts. Lines name a channel by the first 8 characters of its
  // id.
  auto create = log.find("] [INFO ] [ch:" + ch.substr(0, 8) + "] ROOM_CREATE\n");
  auto join_line = log.find("] [INFO ] [ch:" + ch.substr(0, 8) + "] PLAYER_JOIN user:nick-p0(uid:p0)\n");
  EXPECT_NE(create, std::string::npos) << log;
  EXPECT_NE(join_line, std::string::npos) << log;
  // The first join creates the room, so its creation is logged ahead of the player.
  EXPECT_LT(create, join_line);
  EXPECT_NE(log.find("PLAYER_LEAVE user:nick-p1(uid:p1)"), std::string::npos);
  EXPECT_EQ(log.substr(0, 1), "[");
  // The bracket is at 0 and the 19 characters of date and time at 1 to 19, which puts the closing
  // one at 20.
  EXPECT_EQ(log[20], ']');  // "[YYYY-MM-DD hh:mm:ss]"
}

TEST_F(IORooms, HostAuthoritativeRoomHostFullAndMigration) {
  std::string ch = io_channel("snake pit");
  std::vector<Client> c;
  for (int i = 0; i < 11; ++i) {
    c.push_back(s->connect("p" + std::to_string(i)));
    ASSERT_TRUE(c.back());
  }
  // In this app's rooms the first player in becomes host, unlike the peer rooms of the whiteboard.
  join(*c[0], ch, "snake");
  auto j0 = joined(*c[0]);
  ASSERT_TRUE(j0);
  EXPECT_EQ(j0->at("me").at("is_host"), true);
  EXPECT_EQ(j0->at("host_id"), "p0");
  EXPECT_EQ(j0->at("mode"), "host-authoritative");
  // p1 to p9 fill the room to its ten places; the host stays p0 throughout.
  for (int i = 1; i < 10; ++i) {
    join(*c[i], ch, "snake");
    auto j = joined(*c[i]);
    ASSERT_TRUE(j) << i;
    EXPECT_EQ(j->at("host_id"), "p0");
    EXPECT_EQ(j->at("me").at("is_host"), false);
    // p1 is expected to take over later as the longest present after p0, which equal join times
    // would leave open.
    std::this_thread::sleep_for(5ms);  // distinct join times
  }
  // Reads away the notices of the filling phase, except p1's, which are counted one by one below.
  for (int i = 0; i < 10; ++i)
    if (i != 1) LiveServer::collect(*c[i], 100ms);
  // p1 hears of every later joiner (p2 to p9), however late: read all eight, so what it
  // hears after the eleventh join is only what that join caused.
  for (int i = 2; i < 10; ++i) ASSERT_TRUE(LiveServer::until(*c[1], "IO_PLAYER_JOIN")) << i;
  join(*c[10], ch, "snake");
  // A full room answers with IO_ERROR, which names the channel, and not with the ERROR op that the
  // other refusals use.
  auto err = LiveServer::until(*c[10], "IO_ERROR");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->at("d"), (json::value{{"channel_id", ch}, {"code", "ROOM_FULL"}, {"error", "Room is full"}, {"seq", 0}}));
  EXPECT_TRUE(ops(*c[1], "IO_PLAYER_JOIN", 300ms).empty());

  LiveServer::send(*c[0], "IO_LEAVE", {{"channel_id", ch}});
  Frames seen;
  // seen gathers the frames passed over on the way to the host change, so finding the leave in it
  // proves the order.
  auto change = LiveServer::until(*c[2], "IO_HOST_CHANGE", testutil::kPatience, &seen);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->at("d").at("new_host_id"), "p1");
  ASSERT_EQ(LiveServer::only(seen, {"IO_PLAYER_LEAVE"}).size(), 1u);  // the leave comes first
  // Empties the room at once: the server is shared, and closing the connections alone would keep
  // the players in it for some seconds more.
  for (int i = 1; i < 10; ++i) LiveServer::send(*c[i], "IO_LEAVE", {{"channel_id", ch}});
}

TEST_F(IORooms, RefusalsAsErrorEvents) {
  std::string text = s->channel("owner1", {{"name", "plain"}, {"type", "text"}});
  std::string ch = io_channel("refusals");
  auto a = s->connect("p2");
  ASSERT_TRUE(a);
  // A text channel, an app that is not installed and an unknown channel get the same answer, so
  // the reply does not tell them apart; a missing field has its own code.
  struct Case {
    json::object d;
    std::string code, message;
  } cases[] = {
      {{{"channel_id", text}, {"app_id", "whiteboard"}}, "IO_ERROR", "This IO channel is not available"},
      {{{"channel_id", ch}}, "VALIDATION_ERROR", "channel_id and app_id are required"},
      {{{"channel_id", ch}, {"app_id", "not-installed"}}, "IO_ERROR", "This IO channel is not available"},
      {{{"channel_id", "no-such-channel"}, {"app_id", "whiteboard"}}, "IO_ERROR", "This IO channel is not available"},
  };
  for (auto& c : cases) {
    LiveServer::send(*a, "IO_JOIN", c.d);
    auto e = LiveServer::until(*a, "ERROR");
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e->at("d").at("code"), c.code.c_str());
    EXPECT_EQ(e->at("d").at("message"), c.message.c_str());
  }
  // No join on this connection succeeded, so the store refuses. The answer still comes as
  // IO_STORAGE_RES and returns the seq of the request, which lets a client match it.
  LiveServer::send(*a, "IO_STORAGE_REQ", {{"channel_id", ch}, {"op", "get"}, {"key", "k"}, {"seq", 7}});
  auto r = LiveServer::until(*a, "IO_STORAGE_RES");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("d"), (json::value{{"channel_id", ch}, {"error", "not joined"}, {"seq", 7}, {"status", "error"},
                                     {"value", nullptr}}));
}

TEST_F(IORooms, LostSightAndLastSessionLeave) {
  std::string ch = io_channel("closing soon");
  auto a = s->connect("owner1"), b = s->connect("p3");
  ASSERT_TRUE(a && b);
  join(*a, ch, "whiteboard");
  ASSERT_TRUE(joined(*a));
  join(*b, ch, "whiteboard");
  ASSERT_TRUE(joined(*b));
  // Taken off the queue so that the next wait starts after both players are in.
  ASSERT_TRUE(LiveServer::until(*a, "IO_PLAYER_JOIN"));
  // Making the channel private takes it out of p3's sight, while owner1 keeps his place in the
  // room.
  ASSERT_EQ(s->call("PATCH", "/api/channels/" + ch, "owner1", std::string(R"({"is_private":true})")).status, 200);
  auto left = LiveServer::until(*a, "IO_PLAYER_LEAVE");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->at("d").at("player_id"), "p3");
  // p3's connection stays open, but he is out of the room, so this is dropped without an answer.
  LiveServer::send(*b, "IO_MESSAGE", {{"channel_id", ch}, {"target", "broadcast"}, {"target_id", ""}, {"data", 1}});
  // Sent after the message on the same connection: once this is answered, the message has been
  // dealt with too, and a's silence below means something.
  LiveServer::send(*b, "IO_STORAGE_REQ", {{"channel_id", ch}, {"op", "get"}, {"key", "k"}, {"seq", 3}});
  auto r = LiveServer::until(*b, "IO_STORAGE_RES");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("d").at("error"), "not joined");
  EXPECT_TRUE(ops(*a, "IO_MESSAGE", 300ms).empty());

  // The last session of a player closes: about 5 s later the room lets him go.
  std::string open = io_channel("open room");
  auto c = s->connect("leaver");
  ASSERT_TRUE(c);
  join(*a, open, "whiteboard");
  ASSERT_TRUE(joined(*a));
  join(*c, open, "whiteboard");
  ASSERT_TRUE(joined(*c));
  ASSERT_TRUE(LiveServer::until(*a, "IO_PLAYER_JOIN"));
  auto closed_at = std::chrono::steady_clock::now();
  // Destroying the client closes the leaver's one session; the clock was read before, so the
  // measured time cannot come out too short.
  c.reset();
  auto gone = LiveServer::until(*a, "IO_PLAYER_LEAVE", testutil::kPatience);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("d").at("player_id"), "leaver");
  // Shows that the leave is delayed and not immediate; 4 s leaves a second of slack below the
  // nominal 5.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 4s);
}

TEST_F(IORooms, FiftyRoomsAtMost) {
  auto a = s->connect("p5");
  ASSERT_TRUE(a);
  // Rooms of the earlier tests count too; fill up to 50 live rooms.
  std::vector<std::string> chans;
  // One more channel than the limit, so a refusal must come even if no earlier room is still
  // alive.
  for (int i = 0; i < 51; ++i) chans.push_back(io_channel("room " + std::to_string(i)));
  // Each join is answered IO_JOINED or, once 50 rooms live, ERROR: wait for whichever comes.
  auto answer = [&]() -> std::optional<json::object> {
    auto end = std::chrono::steady_clock::now() + testutil::kPatience;
    // The deadline is shared by all reads of one answer, and the count stops the loop if unrelated
    // frames keep coming.
    for (int n = 0; n < 1000; ++n) {
      auto f = LiveServer::next_frame(*a, end);
      if (!f) return std::nullopt;
      if (f->at("op") == "IO_JOINED" || f->at("op") == "ERROR") return f;
    }
    return std::nullopt;
  };
  std::optional<json::object> refusal;
  // Which join is refused depends on the rooms still alive: with 3 left over, 47 joins succeed and
  // i = 47 is refused. One player sits in all the new rooms, so the limit counts rooms and not
  // people.
  for (int i = 0; i < 51 && !refusal; ++i) {
    join(*a, chans[i], "whiteboard");
    auto f = answer();
    ASSERT_TRUE(f) << "no answer to join " << i;
    if (f->at("op") == "ERROR") refusal = f;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->at("d").at("message"), "max active IO rooms reached (50)");
}

}  // namespace
