// App rooms through the manager with recording players: the rate limit, re-joins,
// destruction of an empty room, and the app log's lines and rotation.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "io/manager.h"
#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::io;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Frames a player received, thread-safe.
struct Inbox {
  // The room's thread appends through fn() while the test thread reads, so the methods below take
  // this lock.
  std::mutex mu;
  std::vector<json::object> frames;
  std::vector<Delivery> deliveries;  // one per frame
  SendFunc fn() {
    return [this](const Frame& f, Delivery d) {
      std::lock_guard lk(mu);
      // Both pushes happen under one lock, so index i names the same frame in both vectors. A
      // frame that is not a JSON object would throw here.
      frames.push_back(json::parse(*f).as_object());
      deliveries.push_back(d);
    };
  }
  // The op and delivery of every frame, in order.
  std::vector<std::pair<std::string, Delivery>> seen() {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, Delivery>> out;
    for (size_t i = 0; i < frames.size(); ++i) out.emplace_back(frames[i].at("op").as_string(), deliveries[i]);
    return out;
  }
  // With no code given, every frame of the op counts. The op is compared first, so only frames of
  // that op need a "code" inside "d"; at() throws when it is missing.
  int count(std::string_view op, std::string_view code = "") {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& f : frames)
      if (f.at("op").as_string() == op && (code.empty() || f.at("d").at("code").as_string() == code)) ++n;
    return n;
  }
  // Polls until the inbox holds at least n frames of the op, counted since the inbox was made and
  // not since this call. False means the limit passed.
  bool wait(std::string_view op, int n, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(op) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

class Rooms : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Manager::Create(dir.path().string());
    ASSERT_TRUE(m);
    mgr = std::move(*m);
    // A room keeps its own constant copy of its timings, so this has to be set before the first
    // Join creates one.
    mgr->room_timings.destroy_after = 200ms;
  }
  // Declared before mgr and so destroyed after it: the manager is gone before its folder is.
  testutil::TempDir dir;
  std::unique_ptr<Manager> mgr;
};

TEST_F(Rooms, RateLimitStopsAFlood) {
  Inbox a, b;
  ASSERT_TRUE(mgr->Join("ch1", "whiteboard", "peer", "a", "A", "", a.fn(), 0));
  ASSERT_TRUE(mgr->Join("ch1", "whiteboard", "peer", "b", "B", "", b.fn(), 0));
  // The joins are queued in order, so b's answer means both players are in. A message handled
  // before b joined would not reach b, and the sum below would stay under 40.
  ASSERT_TRUE(b.wait("IO_JOINED", 1));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i)
    mgr->SendMessage("ch1", "a", json::object{{"target", "broadcast"}, {"target_id", ""}, {"data", i}});
  // Every message is either relayed or refused; wait until all 40 have been.
  EXPECT_TRUE(testutil::eventually([&] { return b.count("IO_MESSAGE") + a.count("ERROR", "RATE_LIMITED") == 40; }));
  // The bucket (30 a second, 30 at most) was full at the first; what it gained meanwhile
  // depends on how long the room took, which this bounds from above.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int relayed = b.count("IO_MESSAGE");
  EXPECT_GE(relayed, 30);
  // The 31 is the full bucket of 30 plus one for the fraction that int() cuts off. Over 0.1 s the
  // bucket gains 3, so at most 34 may be relayed.
  EXPECT_LE(relayed, 31 + int(30 * elapsed)) << "over " << elapsed << " s";
  EXPECT_EQ(a.count("ERROR", "RATE_LIMITED"), 40 - relayed);
}

TEST_F(Rooms, RejoinKeepsThePlayerQuietly) {
  Inbox a1, a2, b;
  ASSERT_TRUE(mgr->Join("ch2", "snake", "peer", "a", "A", "", a1.fn(), 0));
  ASSERT_TRUE(a1.wait("IO_JOINED", 1));
  ASSERT_TRUE(mgr->Join("ch2", "snake", "peer", "b", "B", "", b.fn(), 0));
  ASSERT_TRUE(b.wait("IO_JOINED", 1));
  // The same user id with a new name and a new send function while b is present: the answer must
  // carry the new name but still show "a" as host.
  ASSERT_TRUE(mgr->Join("ch2", "snake", "peer", "a", "A2", "", a2.fn(), 0));
  ASSERT_TRUE(a2.wait("IO_JOINED", 1));
  std::lock_guard lk(a2.mu);
  auto& me = a2.frames[0].at("d").at("me");
  EXPECT_EQ(me.at("name"), "A2");
  EXPECT_EQ(me.at("is_host"), true);  // host and join time kept
  EXPECT_EQ(me.at("JoinedAt"), a1.frames[0].at("d").at("me").at("JoinedAt"));
  EXPECT_EQ(b.count("IO_PLAYER_JOIN"), 0);
  // The second join of "a" must replace the first, not raise the count to 3.
  EXPECT_EQ(mgr->GetActivePlayersByApp()["snake"], 2);
}

TEST_F(Rooms, EmptyRoomIsDestroyedAndAFreshOneServesTheNextJoin) {
  Inbox a;
  ASSERT_TRUE(mgr->Join("ch3", "whiteboard", "peer", "a", "A", "", a.fn(), 0));
  ASSERT_TRUE(a.wait("IO_JOINED", 1));
  EXPECT_EQ(mgr->ActiveRoomCount(), 1);
  mgr->LeaveAll("a");
  // The room goes about 200 ms after its last player leaves; the 30 s only keeps a failure from
  // hanging the test.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (mgr->ActiveRoomCount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mgr->ActiveRoomCount(), 0);
  EXPECT_EQ(mgr->ActivePlayerCount(), 0);
  EXPECT_TRUE(mgr->GetActivePlayersByApp().empty());
  ASSERT_TRUE(mgr->Join("ch3", "whiteboard", "peer", "a", "A", "", a.fn(), 0));
  // Two, because the inbox still holds the answer to the first join.
  EXPECT_TRUE(a.wait("IO_JOINED", 2));
  Inbox none;
  mgr->SendStorageReqFrom("nobody-here", "a", json::object{}, 9, none.fn());
  // Read without waiting: for a channel with no room the answer must arrive before the call
  // returns.
  EXPECT_EQ(none.count("IO_STORAGE_RES"), 1);
  EXPECT_FALSE(mgr->Join("ch4", "Bad", "peer", "a", "A", "", a.fn(), 0));
}

// A request's answer goes through the send function that came with that request, as an
// answer; what the room tells the player later goes through its join's, as an event.
TEST_F(Rooms, AnswersGoWithTheirRequestEventsToThePlayer) {
  Inbox a, asker, b;
  ASSERT_TRUE(mgr->Join("ch5", "whiteboard", "peer", "a", "A", "", a.fn(), 0));
  ASSERT_TRUE(a.wait("IO_JOINED", 1));
  mgr->SendStorageReqFrom("ch5", "a", json::object{{"op", "get"}, {"key", "k"}}, 7, asker.fn());
  ASSERT_TRUE(asker.wait("IO_STORAGE_RES", 1));
  ASSERT_TRUE(mgr->Join("ch5", "whiteboard", "peer", "b", "B", "", b.fn(), 0));
  ASSERT_TRUE(a.wait("IO_PLAYER_JOIN", 1));
  using P = std::pair<std::string, Delivery>;
  // The whole list is compared, so a storage answer sent to the join's function, or any extra
  // frame, fails the test.
  EXPECT_EQ(a.seen(), (std::vector<P>{{"IO_JOINED", Delivery::Answer}, {"IO_PLAYER_JOIN", Delivery::Event}}));
  EXPECT_EQ(asker.seen(), (std::vector<P>{{"IO_STORAGE_RES", Delivery::Answer}}));
  EXPECT_EQ(b.seen(), (std::vector<P>{{"IO_JOINED", Delivery::Answer}}));
}

TEST(AppLogLines, FormatRotationAndIds) {
  // The level is padded to five characters and the channel id cut to its first eight.
  EXPECT_EQ(AppLogLine(1772373909, "INFO", "5d0c81e2-aaaa", "PLAYER_JOIN", "user:guest(uid:42)"),
            "[2026-03-01 14:05:09] [INFO ] [ch:5d0c81e2] PLAYER_JOIN user:guest(uid:42)\n");
  // A shorter id stays whole, and an empty detail leaves no space before the line's end.
  EXPECT_EQ(AppLogLine(0, "WARN", "abc", "ROOM_CREATE", ""), "[1970-01-01 00:00:00] [WARN ] [ch:abc] ROOM_CREATE\n");
  testutil::TempDir d;
  AppLog log(d.path().string());
  log.rotate_at = 100;
  // Refused app names must create no file. This runs before the valid writes because the check
  // needs an untouched folder.
  for (const char* bad : {"Bad", "a/b", "", "-x"}) log.Info(bad, "c", "E");
  EXPECT_TRUE(fs::is_empty(d.path()));
  // Each line is 90 bytes, so a file under 200 bytes holds at most two, and 20 lines need far more
  // files than the four that are kept.
  for (int i = 0; i < 20; ++i) log.Info("app", "channel", "EVENT", std::string(40, 'x'));
  for (const char* f : {"app.log", "app.log.1", "app.log.2", "app.log.3"}) EXPECT_TRUE(fs::exists(d.path() / f)) << f;
  EXPECT_FALSE(fs::exists(d.path() / "app.log.4"));
  EXPECT_LT(fs::file_size(d.path() / "app.log"), 200u);
  EXPECT_EQ(fs::status(d.path() / "app.log").permissions() & fs::perms::all, fs::perms(0644));
}

}  // namespace
