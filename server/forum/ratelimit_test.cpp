// The posting limiter with a clock the test moves.
#include <gtest/gtest.h>

#include "forum/ratelimit.h"
#include "forum/rules.h"

namespace qirova::forum {
namespace {
using namespace std::chrono_literals;

struct Fixture {
  time::TimePoint now = time::from_unix_seconds(1'765'670'400);  // 2025-12-14 00:00:00 UTC
  PostLimiter lim{[this] { return now; }};
};

TEST(ForumPostLimiter, IntervalFollowsTheUserAcrossChannels) {
  Fixture f;
  RateLimits l;
  EXPECT_TRUE(f.lim.Check("u", "A", l).allowed);
  f.now += 59'900ms;
  auto r = f.lim.Check("u", "A", l);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.reason, "per_user_interval");
  EXPECT_EQ(r.wait_sec, 1);
  f.now += 100ms;
  EXPECT_TRUE(f.lim.Check("u", "A", l).allowed);
  f.now += 10s;
  r = f.lim.Check("u", "B", l);
  EXPECT_EQ(r.reason, "per_user_interval");
  EXPECT_EQ(r.wait_sec, 50);
}

TEST(ForumPostLimiter, DailyMaximumAndItsZero) {
  Fixture f;
  RateLimits l{0, 2, 100};
  EXPECT_TRUE(f.lim.Check("u", "A", l).allowed);
  EXPECT_TRUE(f.lim.Check("u", "A", l).allowed);
  auto r = f.lim.Check("u", "A", l);
  EXPECT_EQ(r.reason, "per_user_daily");
  EXPECT_EQ(r.wait_sec, 0);
  // The count is held against the maximum of the channel posted to.
  EXPECT_TRUE(f.lim.Check("u", "B", RateLimits{0, 3, 100}).allowed);
  // A maximum of 0 refuses even the first post of a day.
  EXPECT_EQ(f.lim.Check("fresh", "A", RateLimits{0, 0, 100}).reason, "per_user_daily");
  EXPECT_EQ(f.lim.Check("fresh", "A", RateLimits{0, -1, 100}).reason, "per_user_daily");
}

TEST(ForumPostLimiter, ChannelWindowCountsFromTheOldestPost) {
  Fixture f;
  RateLimits l{0, 100, 10};
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(f.lim.Check("u" + std::to_string(i), "C", l).allowed);
    f.now += 2s;
  }
  auto r = f.lim.Check("late", "C", l);
  EXPECT_EQ(r.reason, "per_channel_per_min");
  EXPECT_EQ(r.wait_sec, 40);  // the first of the ten was 20 s ago
  EXPECT_EQ(f.lim.DailyCount("late", f.now), 0);  // a refusal records nothing
  f.now += 40s;  // the first drops out of the window
  EXPECT_TRUE(f.lim.Check("late", "C", l).allowed);
  // A maximum of 0 with an empty window waits a full minute.
  r = f.lim.Check("x", "empty", RateLimits{0, 100, 0});
  EXPECT_EQ(r.reason, "per_channel_per_min");
  EXPECT_EQ(r.wait_sec, 60);
}

TEST(ForumPostLimiter, RollbackTakesTheRecordBack) {
  Fixture f;
  RateLimits l{5, 50, 10};
  EXPECT_TRUE(f.lim.Check("u", "C", l).allowed);
  f.now += 6s;
  EXPECT_TRUE(f.lim.Check("u", "C", l).allowed);
  EXPECT_EQ(f.lim.DailyCount("u", f.now), 2);
  EXPECT_EQ(f.lim.WindowSize("C"), 2u);
  f.lim.Rollback("u", "C");
  EXPECT_EQ(f.lim.DailyCount("u", f.now), 1);
  EXPECT_EQ(f.lim.WindowSize("C"), 1u);
  EXPECT_TRUE(f.lim.Check("u", "C", l).allowed);  // at once
}

TEST(ForumPostLimiter, RollbackAcrossMidnightLeavesTheOldDay) {
  Fixture f;
  f.now -= 1s;  // 23:59:59
  const auto before = f.now;
  EXPECT_TRUE(f.lim.Check("u", "C", RateLimits{}).allowed);
  f.now += 2s;
  f.lim.Rollback("u", "C");
  EXPECT_EQ(f.lim.DailyCount("u", before), 1);
  EXPECT_EQ(f.lim.DailyCount("u", f.now), 0);
  EXPECT_EQ(f.lim.WindowSize("C"), 0u);  // the window entry went with the last-post time
}

TEST(ForumPostLimiter, CleanerKeepsTwoDaysBackAndADayOfLastPosts) {
  Fixture f;
  RateLimits l{0, 100, 100};
  // Posts on the 10th, 11th, 12th and 13th at 12:00.
  for (int day = 10; day <= 13; ++day) {
    f.now = time::from_unix_seconds(1'765'670'400 - (14 - day) * 86400 + 43200);
    EXPECT_TRUE(f.lim.Check("u" + std::to_string(day), "C" + std::to_string(day), l).allowed);
  }
  f.now = time::from_unix_seconds(1'765'670'400 - 86400 + 1800);  // the 13th, 00:30
  EXPECT_EQ(f.lim.DayBuckets(), 4u);
  f.lim.Clean();
  EXPECT_EQ(f.lim.DayBuckets(), 3u);  // the 11th, 12th and 13th remain
  EXPECT_EQ(f.lim.LastPosts(), 2u);   // the posts of the 12th and 13th are within a day
}

TEST(ForumRules, DamagedRuleTextsFailClosed) {
  EXPECT_EQ(ParseWhoCanPost("")->mode, "all");
  EXPECT_EQ(ParseWhoCanPost("null")->mode, "all");
  EXPECT_EQ(ParseWhoCanPost(R"({"mode":"ALL","members":["x"]})")->mode, "all");
  EXPECT_EQ(ParseWhoCanPost(R"({"mode":"deny"})")->mode, "deny");
  EXPECT_EQ(ParseWhoCanPost(R"({"mode":"allow","members":["x"]})")->members, std::vector<std::string>{"x"});
  for (const char* bad : {"{not json", "[]", R"({"mode":3})", R"({"members":"x"})", R"({"groups":[1]})"}) {
    EXPECT_FALSE(ParseWhoCanPost(bad)) << bad;
    if (std::string_view(bad) != R"({"mode":3})") { EXPECT_FALSE(ParseForumAdmins(bad)) << bad; }
  }
  EXPECT_EQ(WhoCanPostText({}), kDefaultWhoCanPost);
  EXPECT_EQ(ForumAdminsText({}), kDefaultForumAdmins);
}

}  // namespace
}  // namespace qirova::forum
