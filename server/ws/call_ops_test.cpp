// One-to-one calls from outside: the real binary, gateway sessions, conversations written
// into its database. The call room is joined without media.
#include "testutil/live_server_fixture.h"
#include "ws/voice_test_util.h"

namespace qirova::testfix {
namespace {

// All tests share one server and database, so calls and history rows outlive a single test. Each
// test rings in its own conversation to stay independent of the others.
struct Calls : ::testing::Test {
  static inline LiveServer* srv = nullptr;

  static void SetUpTestSuite() {
    srv = new LiveServer({{"VOICE_UDP_PORT", std::to_string(free_udp_port())}, {"STUN_SERVER", "127.0.0.1"}});
    srv->user("own", "owner");
    for (auto u : {"a", "b", "c", "d", "e", "f", "g", "h"}) srv->user(u);
    auto now = time::format_rfc3339(time::now());
    // User b is in both "ab" and "cb", which lets c offer a call to someone who is already busy.
    for (auto [id, u1, u2] : {std::tuple{"ab", "a", "b"}, {"cb", "b", "c"}, {"de", "d", "e"}, {"fg", "f", "g"}, {"ah", "a", "h"}})
      must(srv->db->exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES (?, ?, ?, ?)", id, u1, u2,
                         now));
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // If the server could not be created, each test fails here instead of using a null pointer.
  void SetUp() override { ASSERT_TRUE(srv); }

  // Takes the newest row, since a conversation collects one per recorded call. A failed query, a
  // missing row and a null status all give an empty string, which matches no expected status.
  static std::string history(const std::string& dm) {
    auto v = srv->db->scalar_text("SELECT status FROM call_histories WHERE dm_id = ? ORDER BY rowid DESC LIMIT 1", dm);
    return v && *v ? **v : "";
  }
  // Call before the offer: waiting for DM_MSG_SYNC makes sure the subscription is in place, so the
  // system messages of the call are not missed.
  static void subscribe(testutil::WsClient& c, const std::string& dm) {
    LiveServer::send(c, "DM_SUBSCRIBE", {{"dm_id", dm}});
    ASSERT_TRUE(LiveServer::until(c, "DM_MSG_SYNC"));
  }
  // The content of the system message among `frames` (it precedes the call event it goes with).
  // "[call:ended:M:SS]"
  static bool endedWithLength(std::string_view m) {
    // For "[call:ended:1:07]" the remaining text is "1:07": the colon is at 1 and two digits
    // follow, the first at most 5, so it passes. "0:75" fails on the 7 and ":07" on the missing
    // minutes.
    constexpr std::string_view head = "[call:ended:";
    if (!m.starts_with(head) || !m.ends_with("]")) return false;
    m = m.substr(head.size(), m.size() - head.size() - 1);
    size_t colon = m.find(':');
    if (colon == 0 || colon == std::string_view::npos || m.size() - colon - 1 != 2) return false;
    for (size_t i = 0; i < m.size(); ++i)
      if (i != colon && (m[i] < '0' || m[i] > '9')) return false;
    return m[colon + 1] <= '5';
  }
  // Returns the first system message only, so pass the frames of one call step; an empty string
  // means there was none.
  static std::string systemMessage(const Frames& frames) {
    for (const auto& f : LiveServer::only(frames, {"DM_MSG_NEW"})) {
      EXPECT_EQ(f.at("d").at("message").at("author_id"), "system");
      return std::string(f.at("d").at("message").at("content").as_string());
    }
    return "";
  }
  // Frames up to and including the first `op` (within 30 s, or `limit`).
  static Frames through(testutil::WsClient& c, std::string_view op, std::chrono::milliseconds limit = 30s) {
    // On a timeout the test is marked failed but goes on with the frames seen so far, so later
    // checks can still report what arrived.
    Frames seen;
    auto f = LiveServer::until(c, op, limit, &seen);
    EXPECT_TRUE(f) << op;
    if (f) seen.push_back(*f);
    return seen;
  }
  // Without such a frame this gives a JSON null, so a comparison with the expected payload fails
  // instead of reading an empty list.
  static json::value last(const Frames& fs, std::string_view op) {
    auto only = LiveServer::only(fs, {op});
    return only.empty() ? json::value() : only.back().at("d");
  }
};

// Follows one call from offer to end, with a and b as participants and c as the outsider who must
// be refused and must not see the room.
TEST_F(Calls, OfferAnswerRoomAndEnd) {
  auto a = srv->connect("a");
  auto b = srv->connect("b");
  auto c = srv->connect("c");
  ASSERT_TRUE(a && b && c);
  subscribe(*a, "ab");
  LiveServer::send(*a, "CALL_OFFER", {{"dm_id", "ab"}, {"video", false}});
  auto offer = LiveServer::until(*b, "CALL_OFFER");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->at("d"), (json::value{{"dm_id", "ab"}, {"caller_id", "a"}, {"bitrate", 128}, {"video", false}}));
  // Can be read at once: the server stores the row before it sends the offer to the callee.
  EXPECT_EQ(history("ab"), "ringing");
  // Refusals: the same conversation, a busy callee, a stranger's conversation.
  LiveServer::send(*b, "CALL_OFFER", {{"dm_id", "ab"}});
  // User b is also in a call here, but the check for the conversation comes before the one for the
  // users, hence this message.
  auto e = LiveServer::until(*b, "ERROR");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at("d"), (json::value{{"code", "CONFLICT"}, {"message", "A call is already active in this conversation"}}));
  LiveServer::send(*c, "CALL_OFFER", {{"dm_id", "cb"}});
  e = LiveServer::until(*c, "ERROR");
  ASSERT_TRUE(e);
  EXPECT_EQ(str(*e, "code"), "USER_BUSY");
  EXPECT_EQ(str(*e, "message"), "User is currently in another call");
  EXPECT_EQ(e->at("d").at("details").at("dm_id"), "ab");
  // User c does not belong to "de", so the offer is refused before the registry is consulted.
  LiveServer::send(*c, "CALL_OFFER", {{"dm_id", "de"}});
  e = LiveServer::until(*c, "ERROR");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at("d"), (json::value{{"code", "FORBIDDEN"}, {"message", "Access denied"}}));

  LiveServer::send(*a, "CALL_ANSWER", {{"dm_id", "ab"}});
  e = LiveServer::until(*a, "ERROR");
  ASSERT_TRUE(e);
  EXPECT_EQ(str(*e, "message"), "You are not the callee");
  // Both sides receive the answer, including b who sent it, because each needs the room id to
  // join.
  LiveServer::send(*b, "CALL_ANSWER", {{"dm_id", "ab"}});
  auto fa = through(*a, "CALL_ANSWER");
  auto fb = through(*b, "CALL_ANSWER");
  for (auto* fs : {&fa, &fb})
    EXPECT_EQ(last(*fs, "CALL_ANSWER"), (json::value{{"dm_id", "ab"}, {"room_id", "call:ab"}, {"bitrate", 128}, {"video", false}}));
  EXPECT_EQ(systemMessage(fa), "[call:started]");
  EXPECT_EQ(history("ab"), "connected");
  // A second answer changes nothing.
  LiveServer::send(*b, "CALL_ANSWER", {{"dm_id", "ab"}});
  // Absence can only be checked over a time window: a must see neither a second answer nor a
  // second system message within 300 ms.
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*a, 300ms), {"CALL_ANSWER", "DM_MSG_NEW"}).empty());

  // Both join the call room; its VOICE_STATE reaches only the two of them.
  LiveServer::send(*a, "VOICE_JOIN", {{"channel_id", "call:ab"}});
  ASSERT_TRUE(LiveServer::until(*a, "VOICE_JOINED"));
  LiveServer::send(*b, "VOICE_JOIN", {{"channel_id", "call:ab"}});
  ASSERT_TRUE(LiveServer::until(*b, "VOICE_JOINED"));
  EXPECT_TRUE(LiveServer::until(*a, "VOICE_STATE"));
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*c, 300ms), {"VOICE_STATE"}).empty());

  LiveServer::send(*b, "CALL_END", {{"dm_id", "ab"}});
  fa = through(*a, "CALL_END");
  fb = through(*b, "CALL_END");
  for (auto* fs : {&fa, &fb}) {
    EXPECT_EQ(last(*fs, "CALL_END"), (json::value{{"dm_id", "ab"}, {"reason", "ended"}}));
    // The frames stop at CALL_END, so this also proves that VOICE_LEFT came before it, exactly
    // once for each user.
    EXPECT_EQ(LiveServer::only(*fs, {"VOICE_LEFT"}).size(), 1u) << "the call room is emptied";
  }
  // The call's length in minutes and seconds; how long it was depends on the machine.
  const std::string ended = systemMessage(fa);
  EXPECT_TRUE(endedWithLength(ended)) << ended;
  EXPECT_EQ(history("ab"), "completed");
}

// Runs four calls in turn in "de". Each new offer gets through only if the previous call has left
// the registry; a leftover entry would answer it with CONFLICT.
TEST_F(Calls, CancelledDeclinedAndLostSession) {
  auto d = srv->connect("d");
  auto e = srv->connect("e");
  ASSERT_TRUE(d && e);
  subscribe(*d, "de");
  // Ended while ringing: cancelled.
  LiveServer::send(*d, "CALL_OFFER", {{"dm_id", "de"}});
  ASSERT_TRUE(LiveServer::until(*e, "CALL_OFFER"));
  LiveServer::send(*d, "CALL_END", {{"dm_id", "de"}});
  auto fe = through(*e, "CALL_END");
  // The frame says "ended" for a cancelled ring as well; only the system message and the history
  // row tell the two apart.
  EXPECT_EQ(last(fe, "CALL_END").at("reason"), "ended");
  auto fd = through(*d, "CALL_END");
  EXPECT_EQ(systemMessage(fd), "[call:cancelled]");
  EXPECT_EQ(history("de"), "cancelled");
  // Declined while ringing.
  LiveServer::send(*d, "CALL_OFFER", {{"dm_id", "de"}});
  ASSERT_TRUE(LiveServer::until(*e, "CALL_OFFER"));
  LiveServer::send(*e, "CALL_DECLINE", {{"dm_id", "de"}});
  fd = through(*d, "CALL_END");
  EXPECT_EQ(last(fd, "CALL_END").at("reason"), "declined");
  EXPECT_EQ(systemMessage(fd), "[call:declined]");
  EXPECT_EQ(history("de"), "declined");
  // Connected, then the callee's only session goes: after the grace the caller gets the end.
  LiveServer::send(*d, "CALL_OFFER", {{"dm_id", "de"}});
  ASSERT_TRUE(LiveServer::until(*e, "CALL_OFFER"));
  LiveServer::send(*e, "CALL_ANSWER", {{"dm_id", "de"}});
  ASSERT_TRUE(LiveServer::until(*d, "CALL_ANSWER"));
  // Destroys e's only client without sending CALL_END, so the server has to end the call by
  // itself.
  e.reset();
  fd = through(*d, "CALL_END", testutil::kPatience);  // the grace, then a limit that only catches a hang
  EXPECT_EQ(last(fd, "CALL_END").at("reason"), "ended") << "the call ends after the disconnect grace";
  EXPECT_EQ(history("de"), "completed");
  auto e2 = srv->connect("e");
  ASSERT_TRUE(e2);
  LiveServer::send(*d, "CALL_OFFER", {{"dm_id", "de"}});
  // Shows that the lost session's call was removed for both users, not just reported as ended to
  // d.
  EXPECT_TRUE(LiveServer::until(*e2, "CALL_OFFER")) << "a new call is accepted";
  LiveServer::send(*d, "CALL_END", {{"dm_id", "de"}});
  // Waits for the end so that no ringing call is left on the shared server.
  LiveServer::until(*d, "CALL_END");
}

// Nobody answers, so only the ring timer can end this call. The frame carries the reason
// "timeout", while the system message and the history both say missed.
TEST_F(Calls, UnansweredCallIsMissedAfterTheRingTime) {
  auto f = srv->connect("f");
  auto g = srv->connect("g");
  ASSERT_TRUE(f && g);
  subscribe(*f, "fg");
  LiveServer::send(*f, "CALL_OFFER", {{"dm_id", "fg"}, {"video", true}});
  ASSERT_TRUE(LiveServer::until(*g, "CALL_OFFER"));
  auto ff = through(*f, "CALL_END", 30s + testutil::kPatience);  // the ring time, then a hang-only limit
  EXPECT_EQ(last(ff, "CALL_END"), (json::value{{"dm_id", "fg"}, {"reason", "timeout"}}));
  // The callee must hear of the timeout too, or its client would go on ringing.
  EXPECT_TRUE(LiveServer::until(*g, "CALL_END"));
  EXPECT_EQ(systemMessage(ff), "[call:missed]");
  EXPECT_EQ(history("fg"), "missed");
}

}  // namespace
}  // namespace qirova::testfix
