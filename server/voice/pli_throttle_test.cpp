// The keyframe-request throttle: gaps by class, the storm turning on and off.
#include "voice/pli_throttle.h"

#include <gtest/gtest.h>

namespace qirova::voice {
namespace {

using namespace std::chrono_literals;
using T = PliThrottle::Clock::time_point;

TEST(PliThrottle, GapsByClassAndImmediateRequests) {
  Timings t;
  PliThrottle th(t);
  T t0{};
  t0 += 1000s;
  EXPECT_TRUE(th.allow("a:v", true, t0));
  EXPECT_FALSE(th.allow("a:v", true, t0 + 499ms)) << "fast class: 500 ms";
  EXPECT_TRUE(th.allow("a:v", true, t0 + 500ms));
  EXPECT_TRUE(th.allow("a:m", false, t0));
  EXPECT_FALSE(th.allow("a:m", false, t0 + 1999ms)) << "slow class: 2 s";
  EXPECT_TRUE(th.allow("a:m", false, t0 + 2s));
  // An immediate request makes viewers' requests wait a full gap from then.
  th.note_sent("a:v", t0 + 600ms);
  EXPECT_FALSE(th.allow("a:v", true, t0 + 1000ms));
  EXPECT_TRUE(th.allow("a:v", true, t0 + 1100ms));
  th.clear("a:v");
  EXPECT_TRUE(th.allow("a:v", true, t0 + 1101ms)) << "cleared state starts afresh";
}

TEST(PliThrottle, StormOnAfterSixteenAndOffBelowTen) {
  Timings t;
  PliThrottle th(t);
  T now{};
  now += 1000s;
  for (int i = 0; i < 15; ++i, now += 500ms) ASSERT_TRUE(th.allow("k", true, now));
  EXPECT_FALSE(th.storm("k"));
  ASSERT_TRUE(th.allow("k", true, now)) << "the 16th passes under the normal gap";
  EXPECT_TRUE(th.storm("k"));
  EXPECT_FALSE(th.allow("k", true, now + 1999ms)) << "storm gap: 2 s";
  // 10 entries left in the window keep the storm; 9 end it.
  now += 50s;  // the window now holds the last passes only
  EXPECT_TRUE(th.allow("k", true, now));
  EXPECT_TRUE(th.storm("k")) << "still 10 or more within 60 s";
  EXPECT_TRUE(th.allow("k", true, now + 30s));
  EXPECT_FALSE(th.storm("k"));
}

}  // namespace
}  // namespace qirova::voice
