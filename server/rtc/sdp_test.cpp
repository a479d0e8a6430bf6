// Session descriptions: a browser-style answer, write/read round trip, malformed input.
#include <gtest/gtest.h>

#include "rtc/sdp.h"

using namespace rtc;

namespace {

// Covers the less common forms as well: an extmap id with a direction suffix, a "*" feedback line,
// two lines for one SSRC, a section without RTP, and an attribute the parser does not know
// (sctp-port). The ICE and fingerprint values stand in the first section alone, none at session
// level.
const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 123456789 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=msid-semantic: WMS stream1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:passwordpasswordpassword\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendonly\r\n"
    "a=msid:stream1 track-a\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=ssrc:1111 cname:xyz\r\n"
    "a=ssrc:1111 msid:stream1 track-a\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\n"
    "a=mid:1\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:* nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n";

}  // namespace

// Checks each parsed part against the text above, from session fields through to the data channel
// section.
TEST(Sdp, ParsesABrowserOffer) {
  auto d = sdp::parse(kBrowserOffer);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->session_id, 123456789u);
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_FALSE(d->ice_lite);
  // With no session-level value in the text, these four getters can get their results just from
  // media[0].
  EXPECT_EQ(d->ufrag(), "abcd");
  EXPECT_EQ(d->pwd(), "passwordpasswordpassword");
  EXPECT_EQ(d->fp(), "AA:BB:CC");
  EXPECT_EQ(d->setup_role(), "actpass");
  ASSERT_EQ(d->media.size(), 3u);
  const auto& a = d->media[0];
  EXPECT_EQ(a.kind, "audio");
  EXPECT_EQ(a.direction, sdp::Direction::SendOnly);
  EXPECT_TRUE(a.rtcp_mux);
  ASSERT_EQ(a.codecs.size(), 2u);
  EXPECT_EQ(a.codecs[0].name, "opus");
  EXPECT_EQ(a.codecs[0].channels, 2);
  EXPECT_EQ(a.codecs[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(a.codecs[0].feedback, (std::vector<sdp::Feedback>{{"transport-cc", ""}}));
  ASSERT_EQ(a.extmaps.size(), 2u);
  // The id came as "4/sendonly"; the suffix must not disturb the number.
  EXPECT_EQ(a.extmaps[1].id, 4);
  EXPECT_EQ(a.msid_stream, "stream1");
  EXPECT_EQ(a.msid_track, "track-a");
  // Both a=ssrc lines name 1111, which must be stored once.
  EXPECT_EQ(a.ssrcs, std::vector<uint32_t>{1111});
  EXPECT_EQ(a.cname, "xyz");
  const auto& v = d->media[1];
  ASSERT_EQ(v.codecs.size(), 2u);
  EXPECT_EQ(v.codecs[0].feedback.size(), 1u);  // "*" applies to every codec
  // Payload type 102 has "nack" from the "*" line plus its own "nack pli"; 96 has the first alone.
  EXPECT_EQ(v.codecs[1].feedback.size(), 2u);
  // The key is given in another letter case than in the fmtp line, so this also checks the
  // case-insensitive match.
  EXPECT_EQ(sdp::fmtp_value(v.codecs[1].fmtp, "Profile-Level-Id"), "42e01f");
  EXPECT_EQ(sdp::fmtp_value(v.codecs[1].fmtp, "absent"), "");
  EXPECT_EQ(v.candidates.size(), 1u);
  EXPECT_EQ(d->media[2].kind, "application");
  // The protocol holds no "RTP", so the format name is kept in fmts without becoming a codec.
  EXPECT_TRUE(d->media[2].codecs.empty());
  EXPECT_EQ(d->media[2].fmts, std::vector<std::string>{"webrtc-datachannel"});
}

// Changes a parsed description, writes it and parses the result, comparing chosen fields rather
// than the text, since write() has its own line order.
TEST(Sdp, WriteThenParseKeepsWhatMatters) {
  auto d = sdp::parse(kBrowserOffer);
  ASSERT_TRUE(d);
  d->ice_lite = true;
  d->media[0].ice_ufrag = "u";
  // Port 0 takes the short path in write(): m-line, connection line and mid. The section must
  // still be there afterwards, hence the count of 3 below.
  d->media[2].port = 0;
  auto text = sdp::write(*d);
  EXPECT_NE(text.find("a=ice-lite\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  auto again = sdp::parse(text);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->ice_lite);
  ASSERT_EQ(again->media.size(), 3u);
  EXPECT_EQ(again->media[0].codecs[0].fmtp, d->media[0].codecs[0].fmtp);
  EXPECT_EQ(again->media[1].codecs[1].feedback, d->media[1].codecs[1].feedback);
  EXPECT_EQ(again->media[0].msid_track, "track-a");
  EXPECT_EQ(again->media[0].ssrcs, d->media[0].ssrcs);
  EXPECT_EQ(again->media[2].port, 0);
}

// Each text must be refused; which error comes back is not checked.
TEST(Sdp, RejectsMalformedDescriptions) {
  std::string many = "v=0\r\n";
  // 5001 lines exceed the limit of 4096, yet at 5 bytes each they make 25005 bytes, well below the
  // size limit. The line count is therefore what rejects this text.
  for (int i = 0; i < 5000; ++i) many += "a=x\r\n";
  std::string big(sdp::kMaxSize + 1, 'a');
  struct Case { const char* name; std::string text; };
  // The short cases after the first begin with a valid v=0, so a missing version cannot be the
  // reason they fail. The numbers lie outside their ranges: 99999 is above port 65535, and 200 is
  // above payload type 127.
  std::vector<Case> cases = {
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"bad line", "v=0\r\nxyz\r\n"},
      {"m-line too short", "v=0\r\nm=audio 9\r\n"},
      {"m-line port", "v=0\r\nm=audio 99999 RTP/AVP 0\r\n"},
      {"payload type", "v=0\r\nm=audio 9 RTP/AVP 200\r\n"},
      {"rtpmap clock", "v=0\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/x\r\n"},
      {"too many lines", many},
      {"too large", big},
  };
  for (auto& c : cases) EXPECT_FALSE(sdp::parse(c.text)) << c.name;
}
