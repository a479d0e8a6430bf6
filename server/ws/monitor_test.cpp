// The monitor ring and the side-socket registry on their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "ws/monitor.h"
#include "ws/side_sockets.h"

namespace qirova::ws {
namespace {

Frame frame(int i) { return std::make_shared<const std::string>("{\"v\":1,\"op\":\"OP" + std::to_string(i) + "\",\"d\":{\"i\":" + std::to_string(i) + "}}"); }

TEST(Monitor, RingKeepsTheLastThousandOldestFirst) {
  Monitor m;
  EXPECT_TRUE(m.Recent(200).empty());
  auto who = std::make_shared<const MonitorIdentity>(MonitorIdentity{"s1", "u1", "name"});
  for (int i = 0; i < 1001; ++i) m.Record(i % 2 == 0, who, frame(i));
  auto st = m.Stats();
  EXPECT_EQ(st.buffer_size, 1000);
  EXPECT_EQ(st.entries_count, 1000);
  auto last = m.Recent(200);
  ASSERT_EQ(last.size(), 200u);
  EXPECT_EQ(*last.front().bytes, *frame(801));
  EXPECT_EQ(*last.back().bytes, *frame(1000));
  EXPECT_EQ(m.Recent(5000).size(), 1000u);
  EXPECT_EQ(MonitorEntryJSON(last.back()).substr(MonitorEntryJSON(last.back()).find("\"dir\"")),
            "\"dir\":\"IN\",\"sid\":\"s1\",\"uid\":\"u1\",\"uname\":\"name\",\"op\":\"OP1000\",\"d\":{\"i\":1000},\"size\":" +
                std::to_string(frame(1000)->size()) + "}");
}

// What the monitor still refers to of `sent`, in bytes.
int64_t held_of(const std::vector<Frame>& sent) {
  int64_t n = 0;
  for (const auto& f : sent)
    if (f.use_count() > 1) n += int64_t(f->size());
  return n;
}

// Large frames (a storm's READY and channel histories) are held up to the byte bound, not a
// thousand of them: the older ones are let go, the newest stay readable in order; once
// ordinary frames follow, the ring holds its thousand entries again. Several recording
// threads together stay within it too (a last record sweeps the parts of threads gone quiet).
TEST(Monitor, LargeFramesAreHeldWithinTheByteBound) {
  constexpr size_t kBig = 64 << 10;
  auto who = std::make_shared<const MonitorIdentity>(MonitorIdentity{"s1", "u1", "name"});
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Monitor m;
    std::vector<std::vector<Frame>> sent(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 600; ++i) {
          auto f = std::make_shared<const std::string>(std::string(kBig, char('a' + i % 26)));
          sent[t].push_back(f);
          m.RecordWritten(who, std::span<const Frame>(&f, 1));
        }
      });
    for (auto& t : ts) t.join();
    auto last = std::make_shared<const std::string>(std::string(kBig, 'z'));
    m.Record(false, who, last);
    int64_t held = int64_t(last->size());
    for (const auto& s : sent) held += held_of(s);
    EXPECT_LE(held, Monitor::kMaxBytes + int64_t(threads + 1) * int64_t(kBig));
    // How much below the cap a cut leaves depends on how the threads' parts interleave;
    // the ring still holds earlier frames besides the last.
    EXPECT_GT(held, int64_t(kBig));
    auto recent = m.Recent(200);
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.back().bytes, last);
    for (size_t i = 1; i < recent.size(); ++i) EXPECT_LT(recent[i - 1].seq, recent[i].seq);
    recent.clear();
    // A thousand entries and a sweep's worth (a quiet thread's part lets go at a sweep).
    for (int i = 0; i < 1256; ++i) m.Record(true, who, frame(i));
    EXPECT_EQ(m.Recent(5000).size(), 1000u);
    EXPECT_EQ(m.Stats().entries_count, 1000);
    for (const auto& s : sent) EXPECT_EQ(held_of(s), 0);
  }
}

// Threads record runs of one frame to several sessions, as fan-outs do; the merged
// ring is the last thousand numbers, each entry with the frame and session it was
// recorded with.
TEST(Monitor, ThreadsRecordingTogetherMergeIntoTheLastThousand) {
  Monitor m;
  constexpr int kThreads = 4;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&m, t] {
      // Thread 0 records far more than the others, so its own part wraps many times.
      const int writes = t == 0 ? 3000 : 400;
      for (int i = 0; i < writes; ++i) {
        auto who = std::make_shared<const MonitorIdentity>(
            MonitorIdentity{std::to_string(t) + "-s" + std::to_string(i % 3), "u", "n"});
        auto f = std::make_shared<const std::string>("{\"v\":1,\"op\":\"T" + std::to_string(t) + "\",\"d\":{\"i\":" +
                                                     std::to_string(i / 7) + "}}");
        std::vector<Frame> burst(1 + i % 3, f);
        if (i % 5 == 0) m.Record(true, who, f);
        else m.RecordWritten(who, burst);
      }
    });
  for (auto& t : ts) t.join();

  auto all = m.Recent(1000);
  ASSERT_EQ(all.size(), 1000u);
  std::map<int, int> last_i;  // per thread: frame numbers never go back
  for (size_t k = 0; k < all.size(); ++k) {
    const auto& e = all[k];
    if (k) { EXPECT_EQ(e.seq, all[k - 1].seq + 1); }
    const std::string& b = *e.bytes;
    const int t = b[14] - '0';
    EXPECT_EQ(e.who->sid.substr(0, 2), std::to_string(t) + "-") << "frame and session of one record";
    const int i = std::stoi(b.substr(b.find("\"i\":") + 4));
    if (last_i.count(t)) { EXPECT_GE(i, last_i[t]); }
    last_i[t] = i;
  }
  uint64_t recorded = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < (t == 0 ? 3000 : 400); ++i) recorded += i % 5 == 0 ? 1 : 1 + i % 3;
  EXPECT_EQ(all.back().seq, recorded - 1);
}

// The ring is the monitor's, not each thread's: threads that recorded a burst each and
// then fell quiet hold no more frames in all than the last thousand entries need (the
// sweep may leave up to one sweep interval more), and those stay readable.
TEST(Monitor, QuietThreadsHoldOnlyFramesOfTheLastThousand) {
  Monitor m;
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::weak_ptr<const std::string>> made;
  std::mutex made_mu;
  auto burst = [&](int t, int count) {
    std::vector<std::weak_ptr<const std::string>> mine;
    auto who = std::make_shared<const MonitorIdentity>(MonitorIdentity{"s" + std::to_string(t), "u", "n"});
    for (int i = 0; i < count; ++i) {
      auto f = frame(t * 100000 + i);
      mine.push_back(f);
      if (i % 2) m.Record(true, who, f);
      else m.RecordWritten(who, std::vector<Frame>{f});
    }
    std::lock_guard lk(made_mu);
    made.insert(made.end(), mine.begin(), mine.end());
  };
  // One thread after the other, so each part fills with frames of its own; all stay
  // alive until the end (a thread id is not reused meanwhile, so each has its part).
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  bool done = false;
  std::vector<std::thread> ts;
  for (int t = 0; t <= kThreads; ++t)
    ts.emplace_back([&, t] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return turn == t; });
      lk.unlock();
      burst(t, t < kThreads ? kEach : 300);  // the last one records past the next sweep
      lk.lock();
      ++turn;
      cv.notify_all();
      cv.wait(lk, [&] { return done; });
    });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return turn == kThreads + 1; });
  }

  size_t alive = 0;
  for (auto& w : made) alive += !w.expired();
  EXPECT_GE(alive, Monitor::kSize);
  EXPECT_LE(alive, Monitor::kSize + 256) << "frames held by quiet threads' parts";
  auto all = m.Recent(Monitor::kSize);
  ASSERT_EQ(all.size(), Monitor::kSize);
  EXPECT_EQ(*all.back().bytes, *frame(kThreads * 100000 + 299));
  EXPECT_EQ(*all.front().bytes, *frame((kThreads - 1) * 100000 + 300));
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
}

TEST(Monitor, PayloadsThatDoNotSplitCleanlyAreReadWhole) {
  MonitorEntry e;
  e.bytes = std::make_shared<const std::string>("{\"op\":\"X\",\"v\":1,\"d\":[1, 2]}");
  EXPECT_NE(MonitorEntryJSON(e).find("\"op\":\"X\",\"d\":[1,2]"), std::string::npos);
  e.bytes = std::make_shared<const std::string>("{\"v\":1,\"op\":\"X\",\"d\":{},\"extra\":1}");
  EXPECT_NE(MonitorEntryJSON(e).find("\"op\":\"X\",\"d\":{},"), std::string::npos);
}

TEST(Monitor, SubscriberChangesReachARecordingThreadAtOnce) {
  // The recording thread keeps its own copy of the subscriber list; every change must
  // replace it before the next record, also for a monitor made where another lived.
  auto who = std::make_shared<const MonitorIdentity>(MonitorIdentity{"s1", "u1", "name"});
  std::vector<MonitorEntry> got;
  for (int round = 0; round < 3; ++round) {
    auto m = std::make_unique<Monitor>();
    m->Record(false, who, frame(0));
    auto a = m->Subscribe("a", [] {});
    m->Record(false, who, frame(1));
    auto b = m->Subscribe("b", [] {});
    m->Record(false, who, frame(2));
    m->Unsubscribe("a");
    m->Record(false, who, frame(3));
    got.clear();
    a->drain(got);
    ASSERT_EQ(got.size(), 2u) << round;
    EXPECT_EQ(*got[0].bytes, *frame(1));
    EXPECT_EQ(*got[1].bytes, *frame(2));
    got.clear();
    b->drain(got);
    ASSERT_EQ(got.size(), 2u) << round;
    EXPECT_EQ(*got[1].bytes, *frame(3));
    m->Unsubscribe("b");
  }
}

TEST(Monitor, FullSubscriberLosesEntriesAndIdsAreUnique) {
  Monitor m;
  int ready = 0;
  auto q = m.Subscribe("u-1", [&] { ++ready; });
  ASSERT_TRUE(q);
  EXPECT_FALSE(m.Subscribe("u-1", [] {}));
  EXPECT_EQ(m.Stats().subscriber_count, 1);
  for (int i = 0; i < 300; ++i) m.Record(false, nullptr, frame(i));
  EXPECT_EQ(ready, 1);  // one wake-up until the consumer drains
  std::vector<MonitorEntry> got;
  q->drain(got);
  ASSERT_EQ(got.size(), MonitorQueue::kCapacity);
  EXPECT_EQ(*got.front().bytes, *frame(0));
  m.Record(false, nullptr, frame(999));
  EXPECT_EQ(ready, 2);
  got.clear();
  q->drain(got);
  ASSERT_EQ(got.size(), 1u);
  m.Unsubscribe("u-1");
  EXPECT_TRUE(q->closed());
  EXPECT_EQ(m.Stats().subscriber_count, 0);
  m.Record(false, nullptr, frame(1));  // a closed queue is skipped
}

TEST(SideSockets, FirstForcedLogoutWinsAndOutranksTheRecheck) {
  SideSockets reg;
  auto a = reg.add("u");
  auto b = reg.add("u");
  EXPECT_EQ(reg.countFor("u"), 2u);
  reg.revokeUser("u", RevocationClose(2));
  reg.revokeUser("u", RevocationClose(1));
  EXPECT_TRUE(a->revoked());
  auto c = a->takeClose();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 4403);
  EXPECT_EQ(c->text, "BANNED");
  // Revoked with nothing pending: 1011 before start.
  auto ok = [](std::string_view) -> Result<bool> { return true; };
  auto none = db::Db::open(":memory:");
  ASSERT_TRUE(none);
  auto stop = StoppedBeforeStart(**none, *a, ok);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, 1011);
  auto fin = reg.finish(b);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->code, 4403);
  reg.remove(a);
  EXPECT_EQ(reg.countFor("u"), 0u);
  EXPECT_EQ(reg.count(), 0u);
  EXPECT_EQ(RevocationClose(3).code, 4410);
  EXPECT_EQ(RevocationClose(9).code, 4401);
}

TEST(SideSockets, PokesMergeAndAPokeOfAStillAllowedUserStartsTheSocket) {
  SideSockets reg;
  auto s = reg.add("u");
  reg.recheckAll();
  reg.recheckAll();
  EXPECT_TRUE(s->takeRecheck());
  EXPECT_FALSE(s->takeRecheck());
  auto d = db::Db::open(":memory:");
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->exec_script("CREATE TABLE users (id TEXT, banned_at TEXT, credentials_changed_at TEXT);"
                                "INSERT INTO users VALUES ('u', NULL, NULL), ('b', '2026-01-01 00:00:00+00:00', NULL);"));
  auto yes = [](std::string_view) -> Result<bool> { return true; };
  auto no = [](std::string_view) -> Result<bool> { return false; };
  auto broken = [](std::string_view) -> Result<bool> { return fail("down"); };
  reg.recheckAll();
  EXPECT_FALSE(StoppedBeforeStart(**d, *s, yes));
  EXPECT_EQ(SideAccessLost(**d, "u", {}, no)->code, 4430);
  EXPECT_EQ(SideAccessLost(**d, "u", {}, broken)->code, 1011);
  EXPECT_EQ(SideAccessLost(**d, "b", {}, yes)->code, 4403);
  EXPECT_EQ(SideAccessLost(**d, "gone", {}, yes)->code, 4410);
  EXPECT_FALSE(SideAccessLost(**d, "u", {}, yes));
}

}  // namespace
}  // namespace qirova::ws
