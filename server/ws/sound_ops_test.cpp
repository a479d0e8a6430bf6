// Sounds played into voice rooms, from outside: the real binary, gateway sessions that join
// rooms without media, pack and sound rows written into its database.
#include <thread>

#include "testutil/live_server_fixture.h"
#include "ws/voice_test_util.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

struct Sounds : ::testing::Test {
  static inline LiveServer* srv = nullptr;
  static inline std::string room, other_room;

  static void SetUpTestSuite() {
    srv = new LiveServer({{"VOICE_UDP_PORT", std::to_string(free_udp_port())}, {"STUN_SERVER", "127.0.0.1"}});
    srv->user("own", "owner");
    for (auto u : {"a", "b", "c", "d", "e", "f", "g"}) srv->user(u);
    room = srv->channel("own", {{"name", "Lounge"}, {"type", "voice"}});
    other_room = srv->channel("own", {{"name", "Hall"}, {"type", "voice"}});
    must(srv->db->exec_script(
        "INSERT INTO sound_packs (id, name, visibility, position, is_active, created_at, updated_at) VALUES"
        " ('pk', 'Pack', 'public', 0, 1, '2026-01-01', '2026-01-01'),"
        " ('pk-off', 'Off', 'public', 0, 0, '2026-01-01', '2026-01-01');"
        "INSERT INTO sounds (id, pack_id, name, file_url, duration_ms, mime_type, size_bytes, position, is_active,"
        " created_at, updated_at) VALUES"
        " ('s1', 'pk', 'Horn', '/uploads/sounds/horn.ogg', 1250, 'audio/ogg', 900, 0, 1, '2026-01-01', '2026-01-01'),"
        " ('s-idle', 'pk', 'Idle', '/uploads/sounds/idle.ogg', 500, 'audio/ogg', 900, 1, 0, '2026-01-01', '2026-01-01'),"
        " ('s-off', 'pk-off', 'Gone', '/uploads/sounds/gone.ogg', 500, 'audio/ogg', 900, 0, 1, '2026-01-01', '2026-01-01');"
        "INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES ('fg', 'f', 'g', '2026-01-01');"));
    ASSERT_FALSE(room.empty());
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(srv); }

  static void join(testutil::WsClient& c, const std::string& r) {
    LiveServer::send(c, "VOICE_JOIN", {{"channel_id", r}});
    ASSERT_TRUE(LiveServer::until(c, "VOICE_JOINED"));
  }
  static void play(testutil::WsClient& c, const std::string& r, const std::string& sound) {
    LiveServer::send(c, "SOUND_PLAY", {{"channel_id", r}, {"sound_id", sound}});
  }
  // A server setting for one test, put back to `after` when it ends.
  struct ScopedSetting {
    std::string key, after;
    ScopedSetting(std::string k, const std::string& value, std::string a) : key(std::move(k)), after(std::move(a)) {
      srv->setting(key, value);
    }
    ~ScopedSetting() { srv->setting(key, after); }
  };
  static json::value errorOf(testutil::WsClient& c) {
    auto e = LiveServer::until(c, "ERROR");
    return e ? e->at("d") : json::value();
  }
  static json::value broadcast(const std::string& by, const std::string& r) {
    return {{"sound_id", "s1"},      {"file_url", "/uploads/sounds/horn.ogg"}, {"name", "Horn"},
            {"duration_ms", 1250},   {"mime_type", "audio/ogg"},              {"triggered_by", by},
            {"channel_id", r}};
  }
};

TEST_F(Sounds, RefusalsBeforeAnyPlay) {
  auto a = srv->connect("a");
  ASSERT_TRUE(a);
  struct Case {
    json::object d;
    json::value error;
  };
  const json::value outside{{"code", "FORBIDDEN"}, {"message", "You must be in the voice room to play sounds"}};
  // Not in any room yet.
  play(*a, room, "s1");
  EXPECT_EQ(errorOf(*a), outside);
  join(*a, room);
  const std::vector<Case> cases = {
      {{{"channel_id", room}}, {{"code", "VALIDATION_ERROR"}, {"message", "channel_id and sound_id are required"}}},
      {{{"sound_id", "s1"}}, {{"code", "VALIDATION_ERROR"}, {"message", "channel_id and sound_id are required"}}},
      {{{"channel_id", room}, {"sound_id", 5}},
       {{"code", "VALIDATION_ERROR"}, {"message", "channel_id and sound_id are required"}}},
      // Another room, though the player could join it.
      {{{"channel_id", other_room}, {"sound_id", "s1"}}, outside},
  };
  for (const auto& c : cases) {
    LiveServer::send(*a, "SOUND_PLAY", c.d);
    EXPECT_EQ(errorOf(*a), c.error) << json::serialize(c.d);
  }
  for (std::string id : {"s-off", "s-idle", "nope"}) {
    play(*a, room, id);
    EXPECT_EQ(errorOf(*a), (json::value{{"code", "SOUND_NOT_ACCESSIBLE"},
                                        {"message", "Sound is not accessible to you"},
                                        {"details", {{"sound_id", id}}}}))
        << id;
  }
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_sound_usages WHERE user_id = ?", "a"), 0);
}

TEST_F(Sounds, BroadcastToEveryRoomSessionAndTheBurstLimit) {
  auto b = srv->connect("b");
  auto b2 = srv->connect("b");  // a second session of the player
  auto c = srv->connect("c");
  auto d = srv->connect("d");  // in another room
  ASSERT_TRUE(b && b2 && c && d);
  join(*b, room);
  join(*c, room);
  join(*d, other_room);
  LiveServer::collect(*b2, 300ms);

  // A cooldown no run outlasts: the three plays of the burst are spent however slowly
  // they come, and what the fourth is told to wait is the cooldown less the time the
  // spent plays earned back, which this test bounds from its own clock.
  constexpr int64_t kCooldownMs = 3600000;
  ScopedSetting cooldown("sound_cooldown_ms", std::to_string(kCooldownMs), "2000");
  const auto first_play = std::chrono::steady_clock::now();
  play(*b, room, "s1");
  for (auto* s : {b.get(), b2.get(), c.get()}) {
    auto f = LiveServer::until(*s, "SOUND_PLAY_BROADCAST");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->at("d"), broadcast("b", room));
  }
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*d, 300ms), {"SOUND_PLAY_BROADCAST"}).empty());
  // The usage record is written on a task of its own.
  EXPECT_TRUE(testutil::eventually(
      [&] { return srv->count("SELECT COUNT(*) FROM user_sound_usages WHERE user_id = ?", "b") != 0; }));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_sound_usages WHERE user_id = ? AND sound_id = 's1'", "b"), 1);

  // Three plays pass (the first above), the fourth finds the burst spent.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(230ms);
    play(*b, room, "s1");
    ASSERT_TRUE(LiveServer::until(*c, "SOUND_PLAY_BROADCAST")) << i;
  }
  std::this_thread::sleep_for(230ms);
  play(*b, room, "s1");
  auto cd = LiveServer::until(*b, "SOUND_COOLDOWN");
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->at("d").at("reason"), "burst");
  EXPECT_EQ(cd->at("d").at("sound_id"), "s1");
  const auto since_first =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_play).count();
  const int64_t left = cd->at("d").at("remaining_ms").as_int64();
  EXPECT_LE(left, kCooldownMs);
  EXPECT_GE(left, kCooldownMs - since_first - 1);
  // Only the sending session hears of it; nobody gets a fourth broadcast.
  auto rest_b2 = LiveServer::collect_until(*b2, {{"SOUND_PLAY_BROADCAST", 2}}, 400ms);
  EXPECT_TRUE(LiveServer::only(rest_b2, {"SOUND_COOLDOWN"}).empty());
  EXPECT_EQ(LiveServer::only(rest_b2, {"SOUND_PLAY_BROADCAST"}).size(), 2u) << "only the two passing plays";
  auto rest_c = LiveServer::collect(*c, 200ms);
  EXPECT_TRUE(LiveServer::only(rest_c, {"SOUND_COOLDOWN", "SOUND_PLAY_BROADCAST"}).empty());
}

TEST_F(Sounds, TooFastAfterAPlay) {
  auto e = srv->connect("e");
  ASSERT_TRUE(e);
  join(*e, room);
  // A gap no run outlasts between the two plays: the second is too fast however late it
  // comes, and is told to wait the gap less the time since the first.
  constexpr int64_t kGapMs = 3600000;
  ScopedSetting gap("sound_min_interval_ms", std::to_string(kGapMs), "200");
  const auto first_play = std::chrono::steady_clock::now();
  play(*e, room, "s1");
  play(*e, room, "s1");
  Frames seen;
  auto cd = LiveServer::until(*e, "SOUND_COOLDOWN", testutil::kPatience, &seen);
  const auto since_first =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_play).count();
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->at("d").at("reason"), "too_fast");
  EXPECT_LE(cd->at("d").at("remaining_ms").as_int64(), kGapMs);
  EXPECT_GE(cd->at("d").at("remaining_ms").as_int64(), kGapMs - since_first - 1);
  EXPECT_EQ(LiveServer::only(seen, {"SOUND_PLAY_BROADCAST"}).size(), 1u);
}

TEST_F(Sounds, CallRoomReachesBothParticipants) {
  auto f = srv->connect("f");
  auto g = srv->connect("g");
  ASSERT_TRUE(f && g);
  LiveServer::send(*f, "CALL_OFFER", {{"dm_id", "fg"}});
  ASSERT_TRUE(LiveServer::until(*g, "CALL_OFFER"));
  LiveServer::send(*g, "CALL_ANSWER", {{"dm_id", "fg"}});
  ASSERT_TRUE(LiveServer::until(*f, "CALL_ANSWER"));
  join(*f, "call:fg");
  join(*g, "call:fg");
  play(*g, "call:fg", "s1");
  for (auto* s : {f.get(), g.get()}) {
    auto b = LiveServer::until(*s, "SOUND_PLAY_BROADCAST");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->at("d"), broadcast("g", "call:fg"));
  }
  LiveServer::send(*f, "CALL_END", {{"dm_id", "fg"}});
  LiveServer::until(*f, "CALL_END");
}

}  // namespace
}  // namespace qirova::testfix
