#include "cache/message_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/log_capture.h"

using namespace qirova;
using namespace qirova::cache;
using namespace std::chrono_literals;

namespace {

using qirova::log::LogCapture;

CachedMessage msg(int64_t id, std::string ch = "c1") {
  CachedMessage m;
  m.ID = id;
  m.ChannelID = std::move(ch);
  m.Content = "m" + std::to_string(id);
  return m;
}

std::vector<int64_t> ids(const std::vector<CachedMessage>& v) {
  std::vector<int64_t> out;
  for (const auto& m : v) out.push_back(m.ID);
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

}  // namespace

TEST(CacheSize, EnvValuesTable) {
  struct Case {
    const char* per_channel;  // nullptr: unset
    const char* channels;
    int want_per_channel, want_channels;
    std::vector<std::string> want_logs;
  };
  const Case cases[] = {
      {nullptr, nullptr, 200, 256, {}},
      {"", "", 200, 256, {}},
      {" 300 ", "4096", 300, 4096, {}},
      {"50", "16", 50, 16, {}},
      {"abc", nullptr, 200, 256,
       {"[cache] MSG_CACHE_MSGS_PER_CHANNEL=\"abc\" is not an integer; using default 200"}},
      {"20", nullptr, 200, 256,
       {"[cache] MSG_CACHE_MSGS_PER_CHANNEL=20 is out of range [50, 2000]; using default 200"}},
      {"2001", "15", 200, 256,
       {"[cache] MSG_CACHE_MSGS_PER_CHANNEL=2001 is out of range [50, 2000]; using default 200",
        "[cache] MSG_CACHE_MAX_CHANNELS=15 is out of range [16, 4096]; using default 256"}},
      {nullptr, "-3", 200, 256, {"[cache] MSG_CACHE_MAX_CHANNELS=-3 is out of range [16, 4096]; using default 256"}},
      {nullptr, "1.5", 200, 256,
       {"[cache] MSG_CACHE_MAX_CHANNELS=\"1.5\" is not an integer; using default 256"}},
      {"+300", "+-20", 300, 256,
       {"[cache] MSG_CACHE_MAX_CHANNELS=\"+-20\" is not an integer; using default 256"}},
  };
  for (const auto& c : cases) {
    auto cap = LogCapture::install();
    if (c.per_channel) setenv("MSG_CACHE_MSGS_PER_CHANNEL", c.per_channel, 1);
    else unsetenv("MSG_CACHE_MSGS_PER_CHANNEL");
    if (c.channels) setenv("MSG_CACHE_MAX_CHANNELS", c.channels, 1);
    else unsetenv("MSG_CACHE_MAX_CHANNELS");
    auto s = ResolveSizeFromEnv();
    EXPECT_EQ(s.msgs_per_channel, c.want_per_channel) << (c.per_channel ? c.per_channel : "unset");
    EXPECT_EQ(s.max_channels, c.want_channels) << (c.channels ? c.channels : "unset");
    EXPECT_EQ(cap->msgs(), c.want_logs);
    log::set_writer(nullptr);
  }
  unsetenv("MSG_CACHE_MSGS_PER_CHANNEL");
  unsetenv("MSG_CACHE_MAX_CHANNELS");
}

TEST(MessageCache, BufferKeepsNewestOldestFirst) {
  MessageCache c(256, 200);
  std::vector<CachedMessage> v;
  for (int i = 1; i <= 250; ++i) v.push_back(msg(i));
  c.Set("c1", v);
  auto got = c.Get("c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), range(51, 250));

  for (int i = 251; i <= 450; ++i) c.Append("c1", msg(i));
  EXPECT_EQ(ids(*c.Get("c1")), range(251, 450));

  // Small buffer, partially filled.
  MessageCache small(16, 5);
  small.Set("x", {msg(1, "x"), msg(2, "x")});
  EXPECT_EQ(ids(*small.Get("x")), (std::vector<int64_t>{1, 2}));
  small.Set("e", {});
  auto empty = small.Get("e");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MessageCache, AppendToUncachedChannelIsIgnored) {
  MessageCache c(256, 200);
  c.Append("nope", msg(1, "nope"));
  EXPECT_FALSE(c.Get("nope"));
  EXPECT_EQ(c.misses(), 1u);
  EXPECT_EQ(c.hits(), 0u);
  // A duplicate append (already in the filled history) is not stored twice.
  c.Set("c1", {msg(1), msg(2)});
  c.Append("c1", msg(2));
  EXPECT_EQ(ids(*c.Get("c1")), (std::vector<int64_t>{1, 2}));
}

TEST(MessageCache, EvictsLeastRecentlyUsedAndInvalidates) {
  MessageCache c(16, 50);
  for (int i = 0; i < 16; ++i) c.Set("ch" + std::to_string(i), {msg(i)});
  ASSERT_TRUE(c.Get("ch0"));  // protects ch0; ch1 is now the oldest
  c.Set("ch16", {msg(16)});
  EXPECT_EQ(c.evictions(), 1u);
  EXPECT_TRUE(c.Get("ch0"));
  EXPECT_FALSE(c.Get("ch1"));
  EXPECT_EQ(c.channel_count(), 16u);
  c.Append("ch2", msg(100));  // appends count as use too
  c.Set("ch17", {msg(17)});
  EXPECT_TRUE(c.Get("ch2"));
  EXPECT_FALSE(c.Get("ch3"));

  c.Invalidate("ch0");
  EXPECT_FALSE(c.Get("ch0"));
  c.Invalidate("never-cached");
  EXPECT_EQ(c.evictions(), 2u);
  EXPECT_EQ(c.channel_count(), 15u);
}

TEST(MessageCache, MessageStoredDuringFillIsNotLost) {
  MessageCache c(256, 200);
  // Subscriber misses and reads history 1..10; meanwhile message 11 is stored and appended.
  ASSERT_FALSE(c.Get("c1"));
  c.Append("c1", msg(11));
  std::vector<CachedMessage> history;
  for (int i = 1; i <= 10; ++i) history.push_back(msg(i));
  c.Set("c1", history);
  EXPECT_EQ(ids(*c.Get("c1")), range(1, 11));

  // The read already saw message 12: no duplicate.
  c.Invalidate("c1");
  ASSERT_FALSE(c.Get("c1"));
  c.Append("c1", msg(12));
  history.push_back(msg(11));
  history.push_back(msg(12));
  c.Set("c1", history);
  EXPECT_EQ(ids(*c.Get("c1")), range(1, 12));

  // An edit/delete invalidation during the fill: the stale read is not cached.
  c.Invalidate("c1");
  ASSERT_FALSE(c.Get("c1"));
  c.Invalidate("c1");
  c.Set("c1", history);
  EXPECT_FALSE(c.Get("c1"));

  // Two concurrent fills: the later Set with an older read keeps what was appended since.
  c.Invalidate("c1");
  ASSERT_FALSE(c.Get("c1"));
  ASSERT_FALSE(c.Get("c1"));
  c.Set("c1", history);  // first filler: 1..12
  c.Append("c1", msg(13));
  c.Set("c1", history);  // second filler read before 13 was stored
  EXPECT_EQ(ids(*c.Get("c1")), range(1, 13));
}

TEST(MessageCache, ConcurrentFillsAndAppendsNeverLoseMessages) {
  // A fake store: the writer thread stores ids in order and then appends them;
  // fillers invalidate, miss, read the store's newest messages and Set them.
  constexpr int kBuf = 50;
  constexpr int64_t kMessages = 3000;
  MessageCache c(16, kBuf);
  std::mutex store_mu;
  int64_t stored = 0;
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (int64_t id = 1; id <= kMessages; ++id) {
      {
        std::lock_guard lk(store_mu);
        stored = id;
      }
      c.Append("c1", msg(id));
    }
    done = true;
  });
  std::vector<std::thread> fillers;
  for (int f = 0; f < 3; ++f) {
    fillers.emplace_back([&, f] {
      for (int round = 0; round < 2000 && !done; ++round) {
        if (round % 7 == f) c.Invalidate("c1");
        if (c.Get("c1")) continue;
        std::vector<CachedMessage> hist;
        {
          std::lock_guard lk(store_mu);
          for (int64_t id = std::max<int64_t>(1, stored - kBuf + 1); id <= stored; ++id) hist.push_back(msg(id));
        }
        std::this_thread::yield();
        c.Set("c1", std::move(hist));
      }
    });
  }
  writer.join();
  for (auto& t : fillers) t.join();
  if (auto got = c.Get("c1")) {
    EXPECT_EQ(ids(*got), range(kMessages - kBuf + 1, kMessages));
  }
}

TEST(MessageCache, StatsLoggerWritesOnlyWhenCountersChange) {
  auto cap = LogCapture::install();
  MessageCache c(16, 50, Timings{.stats_interval = 20ms});
  std::stop_source stop;
  c.StartStatsLogger(stop.get_token(), 0ms);
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(cap->msgs().empty());

  c.Set("a", {msg(1, "a")});
  (void)c.Get("a");
  (void)c.Get("b");
  (void)c.Get("a");
  // A tick may fall between the calls above and log a partial count first; the last line
  // carries all four, and once it is written further idle ticks add nothing.
  const std::string want = "[cache] msg: hits=2 misses=1 hit_rate=66.7% evicted=0 channels=1/16";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((cap->msgs().empty() || cap->msgs().back() != want) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  auto lines = cap->msgs();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), want);
  EXPECT_LE(lines.size(), 4u);  // at most one line per change
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cap->msgs().size(), lines.size());

  stop.request_stop();  // the task ends promptly; the cache's destructor joins it
  log::set_writer(nullptr);
}
