// The relay's life cycle with a scripted resolver, clock and build: start checks, the background
// retry and its delays, the DDNS refresh's sightings and rebuilds.
#include "turn/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "outbound/dial_guard.h"
#include "turn/addresses.h"
#include "testutil/wait.h"

namespace qirova::turn {
namespace {
using namespace std::chrono_literals;
using Answer = Result<std::vector<std::string>>;

// Look-ups answer from a queue; each wait returns at once while answers remain, then blocks
// until its task is stopped (so a test can look at a settled state).
struct Script {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Answer> answers;
  std::vector<std::chrono::milliseconds> waits;
  int blocked = 0;
  bool fail_build = false;
  size_t builds_that_work = SIZE_MAX;  // later builds fail
  std::vector<BuildArgs> builds;

  void add(std::initializer_list<std::vector<std::string>> list) {
    std::lock_guard l(mu);
    for (auto& a : list) answers.push_back(a.empty() ? Answer(fail("no such host")) : Answer(a));
  }
  TURNServerSeams seams() {
    TURNServerSeams s;
    s.lookup_host = [this](std::string_view, std::chrono::milliseconds) -> Answer {
      std::lock_guard l(mu);
      if (answers.empty()) return fail("no such host");
      Answer a = answers.front();
      answers.pop_front();
      return a;
    };
    s.wait = [this](std::chrono::milliseconds d, std::stop_token st) {
      std::unique_lock l(mu);
      waits.push_back(d);
      if (!answers.empty()) return !st.stop_requested();
      ++blocked;
      cv.notify_all();
      cv.wait(l, st, [] { return false; });
      --blocked;
      return false;
    };
    s.build = [this](const BuildArgs& a) -> Result<Built> {
      std::lock_guard l(mu);
      builds.push_back(a);
      if (fail_build || builds.size() > builds_that_work) return fail("failed to listen on UDP port " + std::to_string(a.port) + ": address in use");
      return Built{nullptr, true};
    };
    return s;
  }
  // Until a task waits with nothing left to answer.
  bool settle() {
    std::unique_lock l(mu);
    return cv.wait_for(l, testutil::kPatience, [this] { return blocked > 0 && answers.empty(); });
  }
};

TEST(TURNServer, StartChecks) {
  Script sc;
  TURNServer t(sc.seams());
  auto st = t.StartWithRetry(3478, "203.0.113.7", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "shared secret is required");
  EXPECT_EQ(t.CurrentStatus().last_error, "shared secret is required");

  struct Case {
    const char* ip;
    std::string want;
  };
  for (const Case& c : {Case{"2001:db8::1", "cannot determine relay IP: relay public IP must be IPv4, got 2001:db8::1 "
                                            "(the relay/SFU media path is IPv4-only)"},
                        Case{"not-an-ip", "cannot determine relay IP: invalid public IP: not-an-ip"}}) {
    st = t.StartWithRetry(3478, c.ip, "", "s3cret");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_FALSE(t.CurrentStatus().retrying) << "an address error is final";
  }

  ASSERT_TRUE(t.StartWithRetry(3478, "::ffff:203.0.113.7", "", "s3cret"));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(t.RelayAddress(), "203.0.113.7");
  EXPECT_TRUE(outbound::IsKnownSelfAddr(*outbound::parse_ip("203.0.113.7")));
  st = t.StartWithRetry(3478, "203.0.113.7", "", "s3cret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "TURN server is already running");

  auto creds = t.GenerateCredentials(24h, "user-1");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->password.size(), 28u);
  auto parsed = ParseUsername(creds->username);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_part, "user-1");
  EXPECT_NEAR(double(parsed->expiry), double(unix_now() + 86400), 2);

  ASSERT_TRUE(t.Stop());
  auto s = t.CurrentStatus();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(t.Diagnose().second, "TURN server is not running");
}

TEST(TURNServer, UnresolvedHostNameRetriesWithGrowingDelays) {
  Script sc;
  // Failures, an IPv6-only answer (no better), then the IPv4 answer behind an IPv6 one.
  sc.add({{}, {}, {"2001:db8::5"}, {}, {}, {}, {}, {"2001:db8::5", "198.51.100.9"}});
  TURNServer t(sc.seams());
  ASSERT_TRUE(t.StartWithRetry(3478, "", "relay.example", "s3cret"));  // the start's own look-up fails
  ASSERT_TRUE(sc.settle());
  auto s = t.CurrentStatus();
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.retrying);
  EXPECT_EQ(t.RelayAddress(), "198.51.100.9");
  EXPECT_EQ(t.Hostname(), "relay.example");
  std::lock_guard l(sc.mu);
  // Retry waits 5, 10, 20, 40, 60, 60, 60 s; then the refresh task's first wait (60 s).
  std::vector<std::chrono::milliseconds> want{5s, 10s, 20s, 40s, 60s, 60s, 60s, 60s};
  EXPECT_EQ(sc.waits, want);
}

TEST(TURNServer, RetryStateIsVisibleAndStopEndsIt) {
  Script sc;
  TURNServer t(sc.seams());
  ASSERT_TRUE(t.StartWithRetry(3478, "", "never.example", "s3cret"));
  ASSERT_TRUE(sc.settle());
  auto s = t.CurrentStatus();
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.retrying);
  EXPECT_EQ(s.retry_reason, "dns");
  EXPECT_EQ(s.attempts, 1);
  EXPECT_EQ(s.last_error, "DNS lookup failed for never.example: no such host");
  // A start while retrying changes nothing; a restart replaces the retry.
  EXPECT_TRUE(t.StartWithRetry(4000, "203.0.113.7", "", "s3cret"));
  EXPECT_TRUE(t.CurrentStatus().retrying);
  ASSERT_TRUE(t.Restart(4000, "203.0.113.7", "", "s3cret"));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(t.Port(), 4000);
  ASSERT_TRUE(t.Stop());
  s = t.CurrentStatus();
  EXPECT_FALSE(s.retrying);
  EXPECT_EQ(s.attempts, 0);
  EXPECT_EQ(s.retry_reason, "");
}

TEST(TURNServer, RetryEndsWhenTheBuildFailsAfterDnsRecovered) {
  Script sc;
  TURNServer t(sc.seams());
  sc.fail_build = true;
  sc.add({{}, {"198.51.100.9"}});
  ASSERT_TRUE(t.StartWithRetry(3478, "", "relay.example", "s3cret"));
  for (int i = 0; i < 6000 && t.CurrentStatus().retrying; ++i) std::this_thread::sleep_for(10ms);
  auto s = t.CurrentStatus();
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.retrying);
  EXPECT_EQ(s.last_error, "failed to listen on UDP port 3478: address in use");
}

struct DdnsCase {
  const char* name;
  std::vector<std::vector<std::string>> answers;  // {} = a failed look-up
  std::string final_address;
  size_t builds;  // the start's build plus rebuilds
};

TEST(TURNServer, DdnsRefreshRebuildsAfterThreeEqualSightings) {
  const std::vector<std::string> A{"203.0.113.7"}, B{"198.51.100.1"}, C{"198.51.100.2"};
  const std::vector<DdnsCase> cases = {
      {"A A B B B", {A, A, B, B, B}, "198.51.100.1", 2},
      {"B B A B B B", {B, B, A, B, B, B}, "198.51.100.1", 2},
      {"B error B B", {B, {}, B, B}, "198.51.100.1", 2},
      {"B C C C", {B, C, C, C}, "198.51.100.2", 2},
      {"B B", {B, B}, "203.0.113.7", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc;
    TURNServer t(sc.seams());
    {
      std::lock_guard l(sc.mu);
      for (const auto& a : c.answers) sc.answers.push_back(a.empty() ? Answer(fail("timeout")) : Answer(a));
    }
    // The settings name the host only: the media port's candidate follows each rebuild.
    std::optional<rtc::Address> heard;
    RegisterConfiguredSelfAddrsWith("", "relay.example",
                                    [](std::string_view, std::chrono::milliseconds) -> Result<std::vector<std::string>> {
                                      return std::vector<std::string>{"203.0.113.7"};
                                    },
                                    1s);
    WatchConfiguredAddress([&](std::optional<rtc::Address> a) { heard = a; });
    // The public IP wins for the start; the refresh still follows the host name.
    ASSERT_TRUE(t.StartWithRetry(3478, "203.0.113.7", "relay.example", "s3cret"));
    ASSERT_TRUE(sc.settle());
    EXPECT_EQ(t.RelayAddress(), c.final_address);
    EXPECT_TRUE(t.IsRunning());
    WatchConfiguredAddress(nullptr);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->ip_string(), c.final_address);
    std::lock_guard l(sc.mu);
    EXPECT_EQ(sc.builds.size(), c.builds);
  }
}

TEST(TURNServer, FailedDdnsRebuildHandsOverToTheRetry) {
  Script sc;
  TURNServer t(sc.seams());
  const std::vector<std::string> B{"198.51.100.1"};
  sc.add({B, B, B});
  sc.builds_that_work = 1;  // the start's build; the rebuild fails
  ASSERT_TRUE(t.StartWithRetry(3478, "203.0.113.7", "relay.example", "s3cret"));
  ASSERT_TRUE(sc.settle());
  auto s = t.CurrentStatus();
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.retrying);
  EXPECT_EQ(s.retry_reason, "rebuild");
  EXPECT_EQ(s.attempts, 1);
  EXPECT_TRUE(s.last_error.starts_with("DDNS rebuild failed: failed to listen on UDP port 3478")) << s.last_error;
  // The port is free again: the retry brings the relay back on the host name's address.
  {
    std::lock_guard l(sc.mu);
    sc.builds_that_work = SIZE_MAX;
    sc.answers.push_back(B);
  }
  sc.cv.notify_all();
  ASSERT_TRUE(t.Stop());  // wake the blocked retry by a restart instead of a timer
  ASSERT_TRUE(t.Restart(3478, "", "relay.example", "s3cret"));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(t.RelayAddress(), "198.51.100.1");
}

}  // namespace
}  // namespace qirova::turn
