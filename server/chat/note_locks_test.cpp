/*
 * Checks the lock store's rules for takeover, refresh, release and concurrent claims. The expiry
 * tests move a fake clock by hand, so they cross the 300 s default lifetime without sleeping and
 * can hit its exact edge. The last two tests use the real clock, as they finish long before a lock
 * could expire.
 */
#include "chat/note_locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace qirova::chat;
using namespace std::chrono_literals;

namespace {

// The returned function holds a pointer to this object, so the clock must outlive the store and
// not move; each test declares it first. Changing t is seen by the store on its next call.
struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::steady_clock::time_point{} + 1000s};
  NoteLockStore::Clock fn() {
    return [this] { return t; };
  }
};

TEST(NoteLocks, OtherUserLiveLockWinsUntilExpiryThenTakeover) {
  FakeClock c;
  NoteLockStore s({}, c.fn());
  EXPECT_TRUE(s.Acquire("n1", "a").acquired);
  c.t += 299s;
  auto b = s.Acquire("n1", "b");
  EXPECT_FALSE(b.acquired);
  EXPECT_EQ(b.lock.user_id, "a");
  c.t += 1s;  // 300 s: expired
  b = s.Acquire("n1", "b");
  EXPECT_TRUE(b.acquired);
  EXPECT_EQ(b.lock.user_id, "b");
  EXPECT_EQ(s.Get("n1")->user_id, "b");
}

TEST(NoteLocks, RefreshExtendsLifetime) {
  FakeClock c;
  NoteLockStore s({}, c.fn());
  s.Acquire("n1", "a");
  c.t += 250s;
  EXPECT_TRUE(s.Acquire("n1", "a").acquired);
  // Now 549 s after the first claim but 299 s after the refresh, so the lock lives only if the
  // refresh reset its start time.
  c.t += 299s;
  EXPECT_EQ(s.Get("n1")->user_id, "a");
  EXPECT_FALSE(s.Acquire("n1", "b").acquired);
}

TEST(NoteLocks, GetRemovesExpiredAndReleaseOnlyByHolder) {
  FakeClock c;
  NoteLockStore s({}, c.fn());
  s.Acquire("n1", "a");
  EXPECT_FALSE(s.Release("n1", "b"));
  EXPECT_TRUE(s.Get("n1"));
  c.t += 300s;
  EXPECT_FALSE(s.Get("n1"));
  EXPECT_FALSE(s.Release("n1", "a"));  // removed by the read above

  s.Acquire("n2", "a");
  c.t += 400s;
  EXPECT_TRUE(s.Release("n2", "a"));  // an expired lock of the holder is still his to release
}

TEST(NoteLocks, ReleaseForUserTakesOnlyHisLocks) {
  NoteLockStore s;
  s.Acquire("n1", "a");
  s.Acquire("n2", "a");
  s.Acquire("n3", "b");
  auto ids = s.ReleaseForUser("a");
  // The ids come from an unordered map, so they are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_FALSE(s.Get("n1"));
  EXPECT_EQ(s.Get("n3")->user_id, "b");
  EXPECT_TRUE(s.ReleaseForUser("a").empty());
  s.Drop("n3");
  EXPECT_FALSE(s.Get("n3"));
}

TEST(NoteLocks, ConcurrentAcquireHasOneWinner) {
  for (int round = 0; round < 20; ++round) {
    NoteLockStore s;
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    // Sized up front so each thread writes only its own element and needs no lock; the strings are
    // read after the joins.
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        auto r = s.Acquire("n", "u" + std::to_string(i));
        if (r.acquired) ++wins;
        seen[i] = r.lock.user_id;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    auto holder = s.Get("n")->user_id;
    for (auto& u : seen) EXPECT_EQ(u, holder);
  }
}

}  // namespace
