// The voice manager and its rooms with shortened durations on a loopback media port: the
// admission rule, the destroy grace, session fencing and the unanswered-offer timeout.
#include "voice/manager.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "testutil/wait.h"

namespace qirova::voice {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Callbacks can arrive from several threads, hence the lock. The senders capture this, so the
// recorder has to outlive the manager that holds them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> states;                        // "room user action"
  std::map<std::string, std::vector<std::string>> frames;  // user -> ops
  void state(const std::string& r, const std::string& u, const std::string& a) {
    std::lock_guard l(mu);
    states.push_back(r + " " + u + " " + a);
  }
  SendFunc sender(const std::string& user) {
    return [this, user](const std::string& frame, Delivery) {
      // auto takes the string out by value; a reference would dangle once the parsed temporary is
      // gone.
      auto op = json::parse(frame).at("op").as_string();
      std::lock_guard l(mu);
      frames[user].emplace_back(op);
    };
  }
  size_t count(const std::string& user, const std::string& op) {
    std::lock_guard l(mu);
    auto& f = frames[user];
    return std::count(f.begin(), f.end(), op);
  }
  bool has_state(const std::string& s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

using testutil::eventually;

struct VoiceManager : ::testing::Test {
  std::shared_ptr<rtc::UdpMux> mux;
  std::unique_ptr<Manager> m;
  Recorder rec;

  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    auto mx = rtc::UdpMux::open("127.0.0.1", 0);
    ASSERT_TRUE(mx) << mx.error().message;
    mux = *mx;
    // Durations no run outlasts: an empty room stays and an offer nobody answers (none is
    // answered here) keeps its member, unless a test shortens one to see it run out.
    restart(1h, 1h);
  }
  void restart(std::chrono::milliseconds destroy_grace, std::chrono::milliseconds offer_timeout) {
    // The old manager goes completely before the next one uses the same mux. rec is kept, so
    // states and frames from before a restart still count.
    m.reset();
    ManagerOptions o;
    o.media.mux = mux;
    o.timings.destroy_grace = destroy_grace;
    o.timings.tick = 100ms;
    o.timings.offer_timeout = offer_timeout;
    m = std::make_unique<Manager>(o);
    m->SetVoiceStateCallback([this](const std::string& r, const std::string& u, const std::string& a) { rec.state(r, u, a); });
  }
  void TearDown() override {
    // Explicit, because rec is declared after m and would otherwise be destroyed first, while
    // rooms could still call into it.
    m.reset();
    mux->stop();
  }
  void join(const std::string& room, const std::string& user, const std::string& session = "s") {
    // The session id is built from both names: join("r", "a", "s2") registers "s2-a".
    auto r = m->Join(room, user, session + "-" + user, "", rec.sender(user));
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(VoiceManager, QuestionsAboutNothing) {
  EXPECT_EQ(m->TotalPeerCount(), 0);
  EXPECT_EQ(m->TotalScreenShareCount(), 0);
  EXPECT_TRUE(m->GetAllDebugInfo().empty());
  EXPECT_FALSE(m->GetDebugInfo("r"));
  EXPECT_TRUE(m->GetRoomUsers("r").empty());
  EXPECT_EQ(m->GetUserVoiceChannel("u"), "");
  m->Leave("r", "u");
  // An answer or candidate for a missing room is discarded and reported as success.
  EXPECT_TRUE(m->HandleAnswer("r", "u", {"answer", "v=0"}));
  EXPECT_TRUE(m->HandleICECandidate("r", "u", {}));
  EXPECT_EQ(m->RoomCount(), 0u) << "no operation but a join creates a room";
}

// Eight threads race for one id; a second room could appear if lookup and insertion did not share
// one hold of the write lock.
TEST_F(VoiceManager, SimultaneousJoinsMakeOneRoom) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([this, i] { join("r", "u" + std::to_string(i)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m->RoomCount(), 1u);
  EXPECT_EQ(m->GetRoomUsers("r").size(), 8u);
  EXPECT_EQ(m->TotalPeerCount(), 8);
  EXPECT_EQ(m->GetUserVoiceChannel("u3"), "r");
  // Every member got its first offer before VOICE_JOINED.
  for (int i = 0; i < 8; ++i) {
    std::lock_guard l(rec.mu);
    auto& f = rec.frames["u" + std::to_string(i)];
    auto offer = std::find(f.begin(), f.end(), "VOICE_OFFER");
    auto joined = std::find(f.begin(), f.end(), "VOICE_JOINED");
    // Only VOICE_JOINED needs this check. A missing offer gives f.end(), so with just VOICE_JOINED
    // recorded the comparison below is 1 < 0 and fails.
    ASSERT_NE(joined, f.end());
    EXPECT_LT(offer - f.begin(), joined - f.begin());
  }
}

TEST_F(VoiceManager, EmptyRoomLivesThroughItsGraceAndIsReused) {
  join("r", "a");
  auto created = m->GetRoomCreatedAt("r");
  ASSERT_TRUE(created);
  m->Leave("r", "a");
  EXPECT_EQ(rec.count("a", "VOICE_LEFT"), 1u);
  EXPECT_TRUE(rec.has_state("r a leave"));
  EXPECT_EQ(m->RoomCount(), 1u);
  join("r", "b");  // within the grace: the same room
  // Equal creation times show that this is the same room, not one rebuilt under the same id.
  EXPECT_EQ(m->GetRoomCreatedAt("r"), created);
  m->Leave("r", "b");

  // The new manager starts with no rooms, and its 300 ms grace is short enough to watch run out.
  restart(300ms, 1h);
  join("r", "c");
  created = m->GetRoomCreatedAt("r");
  ASSERT_TRUE(created);
  m->Leave("r", "c");
  EXPECT_TRUE(eventually([&] { return m->RoomCount() == 0; })) << "destroyed after the grace";
  join("r", "d");
  EXPECT_NE(m->GetRoomCreatedAt("r"), created) << "a fresh room after destruction";
}

TEST_F(VoiceManager, LeaveFromAnOlderSessionIsFenced) {
  auto r = m->Join("r", "a", "s1", "", rec.sender("a"));
  ASSERT_TRUE(r);
  auto leave = [&](const std::string& session) {
    RoomEvent ev;
    ev.Type = EventPeerLeave;
    ev.UserID = "a";
    ev.SessionID = session;
    // The promise makes leave() wait for the room's reply, so the checks after it see the event
    // already handled.
    ev.Err = std::make_shared<std::promise<Status>>();
    auto f = ev.Err->get_future();
    r->room->Send(std::move(ev));
    f.get();
  };
  leave("s0");
  EXPECT_TRUE(r->room->HasPeer("a")) << "a leave of another session keeps the member";
  // A second join from a new session replaces the member; the old connection goes silently.
  join("r", "a", "s2");
  // An absent event cannot be polled for; the pause gives a wrong leave from the replaced
  // connection time to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m->GetRoomUsers("r"), std::vector<std::string>{"a"});
  EXPECT_FALSE(rec.has_state("r a leave"));
  leave("s2-a");
  EXPECT_FALSE(r->room->HasPeer("a"));
  EXPECT_TRUE(rec.has_state("r a leave"));
}

// No Leave is called here, so the destruction depends on the room's own empty notice reaching the
// manager. Offers lapse after 600 ms and then the 300 ms grace runs, so the room goes no sooner
// than about 900 ms.
TEST_F(VoiceManager, UnansweredOfferEndsTheMember) {
  restart(300ms, 600ms);
  join("r", "a");
  join("r", "b");
  EXPECT_TRUE(eventually([&] { return m->GetRoomUsers("r").empty(); }));
  EXPECT_TRUE(rec.has_state("r a leave"));
  EXPECT_TRUE(rec.has_state("r b leave"));
  EXPECT_TRUE(eventually([&] { return m->RoomCount() == 0; }));
}

}  // namespace
}  // namespace qirova::voice
