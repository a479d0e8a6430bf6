// A session that falls behind still gets the answers it waits for, and a member's voice
// frames go to the session that joined with it. The real binary, raw gateway clients, a
// text channel flooded by other members while one session stops reading.

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"
#include "ws/voice_test_util.h"

namespace qirova::testfix {
namespace {

constexpr int kSenders = 5;
constexpr int kPerSender = 400;  // the flood's bound: 5 × 400 messages of 9,000 bytes
constexpr int kStorageGets = 30;
// Broadcasts a full queue refused, as the server logs them: the first of a spell names its
// op, the records after it count the drops per op.
constexpr std::string_view kFirstDrop = "broadcast dropped: recipient Send buffer full";
constexpr std::string_view kLaterDrops = "broadcast dropped: recipient Send buffers still full";

struct BehindSessions : ::testing::Test {
  static inline LiveServer* srv = nullptr;
  static inline std::string busy, app, voice;

  static void SetUpTestSuite() {
    srv = new LiveServer({{"VOICE_UDP_PORT", std::to_string(free_udp_port())}, {"STUN_SERVER", "127.0.0.1"}});
    srv->user("own", "owner");
    for (int i = 0; i < kSenders; ++i) srv->user("s" + std::to_string(i));
    for (auto u : {"m0", "m1", "a", "r"}) srv->user(u);
    busy = srv->channel("own", {{"name", "busy"}, {"type", "text"}});
    app = srv->channel("own", {{"name", "board"}, {"type", "multi"}, {"subtype", "io"}});
    voice = srv->channel("own", {{"name", "Lounge"}, {"type", "voice"}});
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(srv); }

  // MSG_NEW broadcasts the server has logged as refused so far.
  static int64_t newsDropped() {
    int64_t n = 0;
    for (const std::string& out : {srv->server->process().out(), srv->server->process().err()}) {
      for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + at, end - at);
        if (line.find("broadcast dropped") == std::string_view::npos) continue;
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (ec || !v.is_object()) continue;
        const auto& r = v.as_object();
        const auto msg = r.if_contains("msg");
        if (!msg || !msg->is_string()) continue;
        if (msg->as_string() == kFirstDrop && r.contains("op") && r.at("op").is_string() && r.at("op").as_string() == "MSG_NEW") ++n;
        if (msg->as_string() == kLaterDrops)
          if (auto ops = r.if_contains("ops"); ops && ops->is_object())
            if (auto c = ops->as_object().if_contains("MSG_NEW")) n += c->to_number<int64_t>();
      }
    }
    return n;
  }

  // Members post 9,000-byte messages to the busy channel, each waiting for its own
  // acknowledgement, until the server has refused a subscriber's broadcast more often
  // than `drops_before` times (or the flood's bound is reached). True when it has.
  static bool floodUntilADrop(int64_t drops_before) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const std::string content(9000, 'x');
    for (int i = 0; i < kSenders; ++i)
      senders.emplace_back([&, i] {
        auto c = srv->connect("s" + std::to_string(i));
        if (!c) return;
        for (int n = 0; n < kPerSender && !stop; ++n) {
          const std::string id = "f" + std::to_string(i) + "-" + std::to_string(n);
          LiveServer::send(*c, "MSG_SEND", {{"client_msg_id", id}, {"channel_id", busy}, {"content", content}});
          if (!LiveServer::until(*c, "MSG_ACK")) return;
        }
      });
    const bool dropped = testutil::eventually([&] { return newsDropped() > drops_before; });
    stop = true;
    for (auto& t : senders) t.join();
    return dropped;
  }

  static void joinVoice(testutil::WsClient& c, const std::string& attempt) {
    LiveServer::send(c, "VOICE_JOIN", {{"channel_id", voice}, {"attempt_id", attempt}});
  }
  // Answers the offer so that the member's connection is stable again.
  static void answer(testutil::WsClient& c, const json::object& offer) {
    std::string sdp(offer.at("d").at("sdp").at("sdp").as_string());
    LiveServer::send(c, "VOICE_ANSWER", {{"channel_id", voice}, {"sdp", {{"type", "answer"}, {"sdp", answerFor(sdp)}}}});
  }
  // The member's connection as the room's debug dump shows it (empty when not there).
  static std::string signalingOf(testutil::WsClient& own, std::string_view user) {
    LiveServer::send(own, "VOICE_DEBUG_REQ", {{"channel_id", voice}});
    auto f = LiveServer::until(own, "VOICE_DEBUG");
    if (!f || !f->at("d").at("rooms").is_array()) return {};
    for (const auto& r : f->at("d").at("rooms").as_array())
      for (const auto& p : r.at("peers").as_array())
        if (p.at("user_id").as_string() == user) return std::string(p.at("signaling_state").as_string());
    return {};
  }
};

// Requests sent while the session's queue is full of a flooded channel's messages: once it
// reads again, each has its answer, or the server closed the session; never open with an
// answer missing. Without the flood all are answered too.
TEST_F(BehindSessions, EveryRequestIsAnsweredOrTheSessionClosed) {
  struct Case {
    const char* user;
    bool flood;
  } cases[] = {{"m0", false}, {"m1", true}};
  auto own = srv->connect("own");
  ASSERT_TRUE(own);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto m = srv->connect(tc.user);
    ASSERT_TRUE(m);
    LiveServer::subscribe(*m, busy);
    // From here the member reads nothing until all its requests are out (a stalled link).
    if (tc.flood) {
      ASSERT_TRUE(floodUntilADrop(newsDropped())) << "the flood never filled the queue";
    }
    LiveServer::send(*m, "IO_JOIN", {{"channel_id", app}, {"app_id", "whiteboard"}});
    for (int seq = 1; seq <= kStorageGets; ++seq)
      LiveServer::send(*m, "IO_STORAGE_REQ", {{"channel_id", app}, {"op", "get"}, {"key", "k"}, {"seq", seq}});
    joinVoice(*m, std::string(tc.user) + "-join");
    // The link stays stalled until the last request's answers are made: the room has
    // sent its offer.
    ASSERT_TRUE(testutil::eventually([&] { return signalingOf(*own, tc.user) == "have-local-offer"; }));

    std::set<int64_t> seqs;
    bool io_joined = false, voice_joined = false, offered = false;
    auto all_there = [&](const Frames& got) {
      for (const auto& f : got) {
        const auto& op = f.at("op").as_string();
        if (op == "IO_STORAGE_RES") seqs.insert(f.at("d").at("seq").as_int64());
        io_joined |= op == "IO_JOINED";
        voice_joined |= op == "VOICE_JOINED";
        offered |= op == "VOICE_OFFER";
      }
      return seqs.size() == size_t(kStorageGets) && io_joined && voice_joined && offered;
    };
    bool complete = false;
    LiveServer::collect_until(*m, [&](const Frames& got) {
      seqs.clear();
      io_joined = voice_joined = offered = false;
      return complete = all_there(got);
    });
    if (!complete) {
      EXPECT_TRUE(testutil::eventually([&] { return !m->open(); }))
          << "open with answers missing: " << seqs.size() << " storage answers, IO_JOINED "
                              << io_joined << ", VOICE_JOINED " << voice_joined << ", VOICE_OFFER " << offered;
    }
    EXPECT_TRUE(complete || tc.flood) << "nothing held the answers back";
    if (complete) LiveServer::send(*m, "VOICE_LEAVE", {{"channel_id", voice}});
  }
}

// A member's connection is renegotiated while its session is behind: the offer reaches it
// once it reads again, and the answer brings the connection back to stable.
TEST_F(BehindSessions, ARenegotiationOfferReachesAStalledMember) {
  auto own = srv->connect("own");
  auto a = srv->connect("a");
  ASSERT_TRUE(own && a);
  joinVoice(*a, "a-1");
  auto first = LiveServer::until(*a, "VOICE_OFFER");
  ASSERT_TRUE(first);
  answer(*a, *first);
  ASSERT_TRUE(testutil::eventually([&] { return signalingOf(*own, "a") == "stable"; }));
  LiveServer::subscribe(*a, busy);
  // The member reads nothing for a while (a stalled link).
  ASSERT_TRUE(floodUntilADrop(newsDropped())) << "the flood never filled the queue";
  // A camera start adds a receiving m-line: the room offers again and waits for the answer.
  auto renegotiate = [&] {
    LiveServer::send(*a, "CAMERA_START", {{"channel_id", voice}, {"stream_id", "cam-a"}});
    ASSERT_TRUE(testutil::eventually([&] { return signalingOf(*own, "a") == "have-local-offer"; }));
    auto offer = LiveServer::until(*a, "VOICE_OFFER");
    if (!offer) {
      EXPECT_FALSE(a->open()) << "open without the renegotiation offer";
      return;
    }
    EXPECT_NE(std::string(offer->at("d").at("sdp").at("sdp").as_string()).find("m=video"), std::string::npos);
    answer(*a, *offer);
    EXPECT_TRUE(testutil::eventually([&] { return signalingOf(*own, "a") == "stable"; }));
    LiveServer::send(*a, "VOICE_LEAVE", {{"channel_id", voice}});
  };
  // On a loaded machine the flood can outlast the write deadline: the stalled session is then
  // closed, the other answer the server may give a session that stays behind. A write of the
  // client's (a request, a pong while it reads) then fails; any other throw is a fault.
  try {
    renegotiate();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("send: ")) << what;
    std::cout << "the stalled session was closed: " << what << "\n";
  }
}

// A page reloads and joins again within the grace while the room renegotiates the
// connection it left behind: the new session gets only its own connection's frames.
TEST_F(BehindSessions, AReloadedPageGetsOnlyItsOwnConnectionsFrames) {
  auto own = srv->connect("own");
  auto page = srv->connect("r");
  ASSERT_TRUE(own && page);
  joinVoice(*page, "r-0");
  Frames before;
  ASSERT_TRUE(LiveServer::until(*page, "VOICE_JOINED", testutil::kPatience, &before));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto offers = LiveServer::only(before, {"VOICE_OFFER"});
    ASSERT_EQ(offers.size(), 1u) << "only the joining connection's offer";
    answer(*page, offers[0]);
    ASSERT_TRUE(testutil::eventually([&] { return signalingOf(*own, "r") == "stable"; }));
    page->close_socket();  // the reload
    page = srv->connect("r");
    ASSERT_TRUE(page);
    // The old connection, still in the room within the grace, is renegotiated.
    before.clear();
    LiveServer::send(*page, "CAMERA_START", {{"channel_id", voice}, {"stream_id", "cam-" + std::to_string(round)}});
    ASSERT_TRUE(LiveServer::until(*page, "CAMERA_STATE", testutil::kPatience, &before));
    const std::string attempt = "r-" + std::to_string(round);
    joinVoice(*page, attempt);
    auto joined = LiveServer::until(*page, "VOICE_JOINED", testutil::kPatience, &before);
    ASSERT_TRUE(joined);
    EXPECT_EQ(str(*joined, "attempt_id"), attempt);
    for (const auto& f : before) {
      const auto& d = f.at("d");
      if (d.is_object() && d.as_object().contains("attempt_id")) {
        EXPECT_EQ(d.at("attempt_id").as_string(), attempt) << json::serialize(f);
      }
    }
  }
  auto offers = LiveServer::only(before, {"VOICE_OFFER"});
  EXPECT_EQ(offers.size(), 1u) << "only the joining connection's offer";
}

}  // namespace
}  // namespace qirova::testfix
