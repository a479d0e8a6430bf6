// The shared engine (codec table, codec helpers, ICE servers) and the peer connection's
// negotiation: offers, answers to browser-style offers, track binding and refusals.
#include <gtest/gtest.h>

#include "rtc/browser_answer.h"
#include "rtc/engine.h"
#include "rtc/peer_connection.h"

using namespace rtc;

namespace {

// Keeps the order of the list, so a single comparison against expected numbers checks both which
// codecs are present and how they are ranked.
std::vector<int> pts(const std::vector<CodecParams>& v) {
  std::vector<int> out;
  for (auto& c : v) out.push_back(c.pt);
  return out;
}

// A browser offer: Opus at a payload type of its own, a video m-line with only a codec we do
// not register, a data channel; transport attributes at session level; setup as given.
std::string browser_offer(const std::string& setup) {
  // ICE credentials, fingerprint and setup role stand before the first m-line, so every section
  // has to inherit them. The audio section lists 109 (Opus) and the static type 0 (PCMU). Its msid
  // and ssrc lines describe the track the browser would send.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n"
         "a=ice-ufrag:brws\r\na=ice-pwd:browserpasswordbrowserpw\r\n"
         "a=fingerprint:sha-256 AA:BB:CC:DD\r\na=setup:" + setup + "\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 109 0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
         "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=extmap:6 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=msid:s1 t1\r\na=rtpmap:109 opus/48000/2\r\na=fmtp:109 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:0 PCMU/8000\r\na=ssrc:77 cname:c\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=mid:1\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:120 H265/90000\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=sctp-port:5000\r\n";
}

// Each test gets a mux of its own on loopback, and all the connections it builds with make() share
// that mux, as they would on a server with one media port.
class PcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, so tests running at the same time do not collide.
    auto m = UdpMux::open("127.0.0.1", 0);
    ASSERT_TRUE(m);
    mux = *m;
  }
  void TearDown() override { mux->stop(); }
  std::shared_ptr<PeerConnection> make() { return PeerConnection::create({mux, &Engine::standard(), {}, {}, {}}); }
  std::shared_ptr<UdpMux> mux;
};

}  // namespace

TEST(Engine, CodecTableAndHelpers) {
  const auto& e = Engine::standard();
  // The table's order is its order of preference. Opus (111) comes first and the seven video
  // codecs follow, which is why of_kind(Video) below has size 7.
  EXPECT_EQ(pts(e.codecs()), (std::vector<int>{111, 98, 100, 96, 45, 108, 102, 127}));
  EXPECT_EQ(e.codecs()[0].fmtp, "minptime=10;useinbandfec=1;maxaveragebitrate=128000");
  EXPECT_EQ(e.codecs()[0].feedback, (std::vector<sdp::Feedback>{{"transport-cc", ""}}));
  auto video = e.of_kind(MediaKind::Video);
  ASSERT_EQ(video.size(), 7u);
  for (auto& c : video) {
    EXPECT_EQ(c.feedback, (std::vector<sdp::Feedback>{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
    EXPECT_EQ(c.clock, 90000u);
  }
  EXPECT_EQ(pts(e.find_matching("video/h264")), (std::vector<int>{108, 102, 127}));
  // The second argument narrows by fmtp. VP9 is registered more than once, and profile-id=2
  // selects 100 alone.
  EXPECT_EQ(pts(e.find_matching("video/VP9", "profile-id=2")), std::vector<int>{100});
  EXPECT_TRUE(e.find_matching("video/none").empty());
  EXPECT_TRUE(e.find_matching("audio/opus").empty());  // the list is video only
  // The preferred codec's entries move to the front in their table order (108, 102, 127) and the
  // others follow in theirs (98, 100, 96, 45). Nothing is dropped, and audio stays out.
  EXPECT_EQ(pts(e.ordered_video_preferring("video/H264")), (std::vector<int>{108, 102, 127, 98, 100, 96, 45}));
  // An unknown name prefers nothing, so the list comes back in table order instead of empty.
  EXPECT_EQ(pts(e.ordered_video_preferring("video/none")), (std::vector<int>{98, 100, 96, 45, 108, 102, 127}));
  // Variants are told apart by their key fmtp parameters only.
  sdp::Codec h264{126, "H264", 90000, 0, "profile-level-id=42E01F;packetization-mode=1", {}};
  // The remote spells the profile 42E01F and uses type 126, which is not in the table. The match
  // therefore has to ignore letter case and the number, and compare the profile and packetization
  // mode.
  auto m = e.match(MediaKind::Video, h264);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pt, 126);  // the remote's payload type is kept
  EXPECT_NE(m->fmtp.find("42e01f"), std::string::npos);
  h264.fmtp = "profile-level-id=42e01f";  // packetization-mode 0
  EXPECT_FALSE(e.match(MediaKind::Video, h264));
  EXPECT_FALSE(e.match(MediaKind::Audio, sdp::Codec{0, "PCMU", 8000, 0, "", {}}));
}

TEST(Engine, IceServersFromTheEnvironment) {
  // The first four fields are the inputs. After them come the expected URLs in order, then the
  // expected TURN username and credential.
  struct Case { const char* stun; const char* turn; const char* user; const char* cred; std::vector<std::string> urls; std::string u, c; };
  // A bare STUN host gets port 19302, while "stun.example:3478" keeps its own. A TURN URL passes
  // through as written. Its credentials count only as a pair: with a secret but no user, both come
  // back empty.
  std::vector<Case> cases = {
      {"", "", "u", "c", {}, "", ""},
      {"127.0.0.1", "", "", "", {"stun:127.0.0.1:19302"}, "", ""},
      {"stun.example:3478", "", "", "", {"stun:stun.example:3478"}, "", ""},
      {"", "turn:t:3478", "", "secret", {"turn:t:3478"}, "", ""},
      {"h", "turn:t:3478", "alice", "secret", {"stun:h:19302", "turn:t:3478"}, "alice", "secret"},
  };
  for (auto& k : cases) {
    auto s = ice_servers_from(k.stun, k.turn, k.user, k.cred);
    std::vector<std::string> urls;
    for (auto& x : s) urls.push_back(x.urls[0]);
    EXPECT_EQ(urls, k.urls) << k.stun << " " << k.turn;
    // The TURN server is listed after the STUN one, so back() is the TURN entry whenever k.turn is
    // not empty. The credentials are compared in those rows alone.
    if (!s.empty() && *k.turn) {
      EXPECT_EQ(s.back().username, k.u);
      EXPECT_EQ(s.back().credential, k.c);
    }
  }
}

TEST_F(PcTest, AddTrackReusesANeverSentTransceiver) {
  auto pc = make();
  auto t0 = pc->add_transceiver(MediaKind::Audio, sdp::Direction::RecvOnly);
  auto opus = Engine::standard().codecs()[0];
  // The receive-only transceiver has not sent yet, so the track takes it over and its direction
  // widens from RecvOnly to SendRecv instead of a second audio section appearing.
  auto s1 = pc->add_track(std::make_shared<TrackLocal>("a1", "s", opus));
  EXPECT_EQ(t0->sender(), s1);
  EXPECT_EQ(t0->direction(), sdp::Direction::SendRecv);
  // The first transceiver now has a track, so this one gets a new transceiver. Nothing asked to
  // receive on it, hence SendOnly.
  auto s2 = pc->add_track(std::make_shared<TrackLocal>("a2", "s", opus));
  ASSERT_EQ(pc->transceivers().size(), 2u);
  EXPECT_EQ(pc->transceivers()[1]->direction(), sdp::Direction::SendOnly);
  // Removal takes back just the sending half: SendRecv returns to RecvOnly. A second removal of
  // the same sender is refused, and senders() then counts only the one for "a2".
  ASSERT_TRUE(pc->remove_track(s1));
  EXPECT_EQ(t0->direction(), sdp::Direction::RecvOnly);
  EXPECT_FALSE(pc->remove_track(s1));
  EXPECT_EQ(pc->senders().size(), 1u);
}

TEST_F(PcTest, OfferCarriesIceLiteMsidAndGatheringEndsAtOnce) {
  auto pc = make();
  std::vector<std::optional<std::string>> cands;
  PcHandlers h;
  // Installed before create_offer because gathering happens inside that call. The candidates are
  // checked right after it, without waiting.
  h.on_candidate = [&](std::optional<std::string> c) { cands.push_back(c); };
  pc->set_handlers(h);
  auto vp8 = Engine::standard().find_matching("video/VP8")[0];
  pc->add_track(std::make_shared<TrackLocal>("cam", "stream-x", vp8));
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer);
  auto d = sdp::parse(*offer);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ice_lite);
  EXPECT_EQ(d->setup_role(), "actpass");
  ASSERT_EQ(d->media.size(), 1u);
  EXPECT_EQ(d->media[0].msid_stream, "stream-x");
  EXPECT_EQ(d->media[0].msid_track, "cam");
  EXPECT_FALSE(d->media[0].cname.empty());
  ASSERT_EQ(d->media[0].extmaps.size(), 1u);
  EXPECT_EQ(d->media[0].extmaps[0].uri, kTwccUri);
  // The section offers all seven video codecs although the track is VP8, so an answerer may pick
  // one that the track cannot use. The second half of this test does so.
  EXPECT_EQ(d->media[0].codecs.size(), 7u);
  // One host candidate, then an empty optional that marks the end of gathering.
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_TRUE(cands[0] && cands[0]->starts_with("candidate:"));
  EXPECT_FALSE(cands[1]);
  EXPECT_EQ(pc->signaling_state(), "have-local-offer");
  // The answerer takes H264 only: the VP8 track cannot be bound.
  std::string answer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:x\r\na=ice-pwd:yyyyyyyyyyyyyyyyyyyyyyyy\r\n"
                       "a=fingerprint:sha-256 AA\r\na=setup:active\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\n"
                       "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:108 H264/90000\r\n"
                       "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  // The mismatch shows up when the answer is applied, as that is when senders bind to negotiated
  // codecs. The call fails and the track is left with no binding.
  auto st = pc->set_remote_description("answer", answer);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("codec is not supported by remote"), std::string::npos);
  EXPECT_EQ(pc->senders()[0]->track()->bound(), 0u);
}

TEST_F(PcTest, AnswersABrowserOffer) {
  // Both roles a browser may offer are tried: "actpass" leaves the choice to us and we answer
  // "passive", while "passive" forces us to be "active".
  for (std::string setup : {"actpass", "passive"}) {
    auto pc = make();
    ASSERT_TRUE(pc->set_remote_description("offer", browser_offer(setup)));
    EXPECT_EQ(pc->signaling_state(), "have-remote-offer");
    auto ans = pc->create_answer();
    ASSERT_TRUE(ans) << ans.error().message;
    auto d = sdp::parse(*ans);
    ASSERT_TRUE(d);
    // A refused section keeps its place with port 0, since an answer must have as many m-lines as
    // the offer, in the same order. The BUNDLE group then names just the accepted mid, "0".
    ASSERT_EQ(d->media.size(), 3u);
    EXPECT_TRUE(d->ice_lite);
    const auto& a = d->media[0];
    EXPECT_EQ(a.port, 9);
    EXPECT_EQ(a.setup, setup == "passive" ? "active" : "passive");
    EXPECT_EQ(a.direction, sdp::Direction::RecvOnly);
    ASSERT_EQ(a.codecs.size(), 1u);  // PCMU is not ours
    EXPECT_EQ(a.codecs[0].pt, 109);  // the offerer's payload type
    EXPECT_EQ(a.codecs[0].name, "opus");
    ASSERT_EQ(a.extmaps.size(), 1u);  // only transport-wide-cc, under the offerer's id
    EXPECT_EQ(a.extmaps[0].id, 5);
    EXPECT_FALSE(a.candidates.empty());
    EXPECT_EQ(d->media[1].port, 0);  // no common codec
    EXPECT_EQ(d->media[2].port, 0);  // data channel
    EXPECT_EQ(d->media[2].kind, "application");
    EXPECT_EQ(d->bundle, std::vector<std::string>{"0"});
    // create_answer also applies the answer locally, so the state is stable without a further
    // call.
    EXPECT_EQ(pc->signaling_state(), "stable");
    pc->close();
  }
}

TEST_F(PcTest, RefusesBadDescriptions) {
  auto pc = make();
  std::string offer = browser_offer("actpass");
  struct Case { const char* name; std::string type; std::string sdp; };
  // Cuts out the first line that starts with the given text, including its CRLF (the + 2). For
  // "a=rtcp-mux" that is the audio section's line, and the video section keeps its own.
  auto without = [&](const std::string& what) {
    std::string s = offer;
    auto p = s.find(what);
    s.erase(p, s.find("\r\n", p) + 2 - p);
    return s;
  };
  std::vector<Case> cases = {
      {"answer without an offer", "answer", offer},
      {"unknown type", "pranswer", offer},
      {"no fingerprint", "offer", without("a=fingerprint")},
      {"no rtcp-mux", "offer", without("a=rtcp-mux")},
      {"not SDP", "offer", "hello"},
  };
  // One connection goes through all the cases, so each refusal has to leave it in the stable
  // state, ready for the next. With no remote offer stored, create_answer must fail as well.
  for (auto& c : cases) EXPECT_FALSE(pc->set_remote_description(c.type, c.sdp)) << c.name;
  EXPECT_EQ(pc->signaling_state(), "stable");
  EXPECT_FALSE(pc->create_answer());
}

// A viewer's connection that ends is that viewer's business: its sender leaves the track and
// the track's writes keep succeeding for everybody else.
TEST_F(PcTest, AnEndedViewerLeavesTheTrack) {
  auto opus = Engine::standard().codecs()[0];
  auto track = std::make_shared<TrackLocal>("mic", "s", opus);
  auto cert = Certificate::process();
  // Goes through offer and answer only, with no ICE or DTLS. Applying the answer is enough to bind
  // the shared track to this viewer's sender.
  auto viewer = [&] {
    auto pc = make();
    pc->add_track(track);
    auto offer = sdp::parse(*pc->create_offer());
    std::string mid;
    BrowserSide side{"viewer01", "viewer-password-0123456789abcdef", cert->fingerprint(), 5, "s", "t", "c", 1, 1};
    EXPECT_TRUE(pc->set_remote_description("answer", browser_answer(*offer, side, "", mid)));
    return pc;
  };
  // A minimal RTP packet: version 2, payload type 111, sequence number 1, timestamp 1, SSRC 9,
  // then 20 zero bytes of payload.
  uint8_t pkt[32] = {0x80, 111, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9};
  auto a = viewer(), b = viewer();
  ASSERT_EQ(track->bound(), 2u);
  // Neither viewer has finished a handshake, yet the write succeeds: a viewer that is not ready
  // does not count as a failure of the track.
  EXPECT_TRUE(track->write(Bytes(pkt, sizeof pkt)));
  a.reset();  // destroyed without being closed
  EXPECT_EQ(track->bound(), 1u);
  EXPECT_TRUE(track->write(Bytes(pkt, sizeof pkt)));
  // Four bytes are less than the 12-byte RTP header, so this fails before any viewer matters.
  EXPECT_FALSE(track->write(Bytes(pkt, 4))) << "not RTP: the track's own failure";
  b->close();
  EXPECT_EQ(track->bound(), 0u);
}
