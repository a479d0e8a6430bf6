/*
 * Drives the sound limiter with a hand-moved clock, so waits can be compared to the millisecond,
 * and checks sound access, settings and usage counts against a PackDb filled by each test. The
 * limiter tests build their own SoundLimiter and leave the process-wide one alone, so no bucket
 * carries over between them.
 */
#include "packs/sound_play.h"

#include <gtest/gtest.h>

#include "db/schema_accounts.h"
#include "packs/test_fixture.h"

namespace qirova::packs {
namespace {
using namespace std::chrono_literals;
using testing::PackDb;

// The returned function holds a pointer to this object and reads `now` at each call. The clock
// must therefore outlive the limiter and stay where it is; moving time on is a plain assignment.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000h};
  SoundLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SoundLimiter, BurstsAndGapsFollowTheBucket) {
  FakeClock clock;
  SoundLimiter lim(clock.fn());
  const SoundLimits defaults;
  struct Step {
    int at_ms;
    bool ok;
    int64_t wait;
    const char* reason;
  } steps[] = {
      {0, true, 0, ""},  // tokens 2
      {500, true, 0, ""},  // 1.25
      {1000, true, 0, ""},  // 0.5
      {1500, false, 500, "burst"},  // 0.75
      {2000, true, 0, ""},  // exactly 1 before, 0 after
      {2150, false, 50, "too_fast"},
  };
  auto start = clock.now;
  for (const auto& s : steps) {
    // Times count from the common start, not from the previous step. The refusal at 1500 keeps its
    // 0.75 tokens, so the next 500 ms bring exactly 1 at 2000. At 2150 only 150 of the required
    // 200 ms have passed, hence a wait of 50.
    clock.now = start + std::chrono::milliseconds(s.at_ms);
    auto v = lim.Consume("u", defaults);
    EXPECT_EQ(v.ok, s.ok) << s.at_ms;
    EXPECT_EQ(v.wait_ms, s.wait) << s.at_ms;
    EXPECT_EQ(v.reason, s.reason) << s.at_ms;
  }
  // Another user's first play is never too fast, and buckets are per user.
  EXPECT_TRUE(lim.Consume("v", defaults).ok);
}

TEST(SoundLimiter, LoweredCapacityClampsAtTheNextPlay) {
  FakeClock clock;
  SoundLimiter lim(clock.fn());
  EXPECT_TRUE(lim.Consume("u", {.capacity = 5, .cooldown_ms = 1000, .min_interval_ms = 1}).ok);  // 4 left
  clock.now += 10ms;
  SoundLimits one{.capacity = 1, .cooldown_ms = 1000, .min_interval_ms = 1};
  EXPECT_TRUE(lim.Consume("u", one).ok);  // clamped to 1, spent
  clock.now += 10ms;
  // 10 ms at a cooldown of 1000 earn 0.01 token; the missing 0.99 makes 990 ms. The gap of 10 ms
  // is above the minimum of 1, so the reason is "burst".
  auto v = lim.Consume("u", one);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.reason, "burst");
  EXPECT_EQ(v.wait_ms, 990);
}

TEST(SoundLimiter, SettingsOfZeroOrLettersReadAsDefaults) {
  PackDb t("limits");
  ASSERT_TRUE(db::put_server_setting(*t, "sound_max_overlap", "0"));
  ASSERT_TRUE(db::put_server_setting(*t, "sound_cooldown_ms", "fast"));
  ASSERT_TRUE(db::put_server_setting(*t, "sound_min_interval_ms", "-5"));
  auto l = ReadSoundLimits(*t);
  EXPECT_EQ(l.capacity, 3);
  EXPECT_EQ(l.cooldown_ms, 2000);
  EXPECT_EQ(l.min_interval_ms, 200);
  ASSERT_TRUE(db::put_server_setting(*t, "sound_max_overlap", "7"));
  EXPECT_EQ(ReadSoundLimits(*t).capacity, 7);
}

// Stricter than the sticker check: an inactive sound, an inactive pack, an orphan and an unknown
// id are all refused here. The system_owners grant does not help, since the user's only stored
// membership is g1.
TEST(SoundAccess, OnlyActiveSoundsOfActivePacksTheUserMayUse) {
  PackDb t("soundaccess");
  t.pack("sound", "pub", "public");
  t.pack("sound", "pub_off", "public", 0);
  t.pack("sound", "me", "personal");
  t.pack("sound", "other", "personal");
  t.pack("sound", "priv_user", "private");
  t.pack("sound", "priv_group", "private");
  t.pack("sound", "priv_role", "private");
  for (const char* p : {"pub", "pub_off", "me", "other", "priv_user", "priv_group", "priv_role"})
    t.item("sound", std::string("s_") + p, p);
  t.item("sound", "s_pub_inactive", "pub", 0);
  t.item("sound", "s_orphan", "gone");
  t.exec(
      "INSERT INTO sound_pack_users (pack_id, user_id) VALUES ('priv_user', 'me');"
      "INSERT INTO user_group_members (group_id, user_id) VALUES ('g1', 'me');"
      "INSERT INTO sound_pack_user_groups (pack_id, user_group_id) VALUES ('priv_group', 'g1'),"
      " ('priv_role', 'system_owners')");
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {{"s_pub", true},        {"s_pub_off", false}, {"s_pub_inactive", false}, {"s_me", true},
               {"s_other", false},     {"s_priv_user", true}, {"s_priv_group", true},   {"s_priv_role", false},
               {"s_orphan", false},    {"nosuch", false}};
  for (const auto& c : cases) {
    auto a = CanUserAccessSound(*t, "me", c.id);
    EXPECT_EQ(a.allowed, c.ok) << c.id;
    if (!c.ok) { EXPECT_EQ(a.refused_id, c.id); }
  }
  // Owning the pack is not enough once it is switched off.
  t.exec("UPDATE sound_packs SET is_active = 0 WHERE id = 'me'");
  EXPECT_FALSE(CanUserAccessSound(*t, "me", "s_me").allowed);
}

TEST(SoundUsage, PlaysAddUpAtomically) {
  PackDb t("soundusage");
  t.pack("sound", "pub", "public");
  t.item("sound", "snd1", "pub");
  std::vector<std::thread> th;
  // Eight threads add to one row through the same database handle. Reading the count and writing
  // it back in separate steps could lose plays and end below 8.
  for (int i = 0; i < 8; ++i) th.emplace_back([&] { RecordSoundUsage(*t, "u", {"snd1"}); });
  for (auto& x : th) x.join();
  EXPECT_EQ(t.count("SELECT usage_count FROM user_sound_usages WHERE user_id = 'u' AND sound_id = 'snd1'"), 8);
}

}  // namespace
}  // namespace qirova::packs
