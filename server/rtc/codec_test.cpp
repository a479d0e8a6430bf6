// Wire codecs: STUN (with the RFC 5769 sample), RTP and RTCP round trips and malformed input.
#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/stun.h"

using namespace rtc;

namespace {

std::vector<uint8_t> hex(const char* s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (; *s; ++s) {
    int v = (*s >= '0' && *s <= '9') ? *s - '0' : (*s >= 'a' && *s <= 'f') ? *s - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) hi = v; else { out.push_back(uint8_t(hi << 4 | v)); hi = -1; }
  }
  return out;
}

// A Binding request with short-term integrity and fingerprint, the RFC 5769 layout; its
// MESSAGE-INTEGRITY and FINGERPRINT were computed with an independent HMAC/CRC implementation.
const char* kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573"
    "7420766563746f72002400046e0001ff80290008932ff9b151263b3600060009"
    "6576746a3a68367659202020 00080014f35a80a6f1a6120af59457ce8c507348"
    "d0aadcd180280004b0c2f593";

}  // namespace

TEST(Stun, ParsesAndVerifiesASampleRequest) {
  auto raw = hex(kSampleRequest);
  auto m = stun::Message::parse(raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type(), stun::kBindingRequest);
  EXPECT_EQ(m->text(stun::kUsername).value(), "evtj:h6vY");
  EXPECT_EQ(m->u32(stun::kPriority).value(), 0x6e0001ffu);
  EXPECT_TRUE(m->check_integrity(stun::key_bytes("VOkJxbRl1RmTxUk/WvJxBt")));
  EXPECT_FALSE(m->check_integrity(stun::key_bytes("VOkJxbRl1RmTxUk/WvJxBu")));
  EXPECT_TRUE(m->check_fingerprint());
  raw[30] ^= 1;  // a changed SOFTWARE byte breaks both checks
  auto bad = stun::Message::parse(raw);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->check_integrity(stun::key_bytes("VOkJxbRl1RmTxUk/WvJxBt")));
  EXPECT_FALSE(bad->check_fingerprint());
}

TEST(Stun, BuildsAResponseThatParsesBack) {
  for (bool v6 : {false, true}) {
    Address a;
    ASSERT_TRUE(Address::parse_ip(v6 ? "2001:db8::1234" : "192.0.2.7", a));
    a.port = 50123;
    auto tx = stun::random_txid();
    std::array<uint8_t, 256> buf{};
    stun::Builder b(buf, stun::kBindingSuccess, tx);
    b.xor_address(stun::kXorMappedAddress, a);
    b.integrity(stun::key_bytes("secret-password-of-24chars"));
    b.fingerprint();
    size_t n = b.finish();
    ASSERT_GT(n, 0u);
    auto m = stun::Message::parse(Bytes(buf.data(), n));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->txid(), tx);
    EXPECT_EQ(m->xor_address(stun::kXorMappedAddress).value(), a);
    EXPECT_TRUE(m->check_integrity(stun::key_bytes("secret-password-of-24chars")));
    EXPECT_TRUE(m->check_fingerprint());
  }
}

TEST(Stun, ErrorCodeAndLongTermKey) {
  std::array<uint8_t, 128> buf{};
  auto key = stun::long_term_key("user", "realm", "pass");
  stun::Builder b(buf, stun::kBindingError, stun::random_txid());
  b.error_code(401, "Unauthorized");
  b.text(stun::kRealm, "realm");
  b.integrity(key);
  size_t n = b.finish();
  auto m = stun::Message::parse(Bytes(buf.data(), n));
  ASSERT_TRUE(m);
  auto ec = m->error_code();
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->first, 401);
  EXPECT_EQ(ec->second, "Unauthorized");
  EXPECT_TRUE(m->check_integrity(key));
  EXPECT_FALSE(m->has_fingerprint());
  // A builder whose buffer is too small reports 0 rather than a cut message.
  std::array<uint8_t, 24> tiny{};
  stun::Builder t(tiny, stun::kBindingRequest, stun::random_txid());
  t.text(stun::kUsername, "a-long-user-name");
  EXPECT_EQ(t.finish(), 0u);
}

TEST(Stun, RejectsMalformedMessages) {
  auto good = hex(kSampleRequest);
  struct Case { const char* name; std::vector<uint8_t> bytes; };
  std::vector<Case> cases;
  cases.push_back({"short", std::vector<uint8_t>(good.begin(), good.begin() + 19)});
  auto c = good; c[4] = 0; cases.push_back({"cookie", c});
  c = good; c[3] = 0x5c; cases.push_back({"length mismatch", c});
  c = good; c[3] = 0x57; cases.push_back({"length not word aligned", c});
  c = good; c[0] = 0xC0; cases.push_back({"top bits", c});
  c = good; c[22] = 0xFF; cases.push_back({"attribute overruns", c});
  c = good; c.insert(c.end(), {0x00, 0x06, 0x00, 0x00}); c[3] += 4; cases.push_back({"after fingerprint", c});
  for (auto& k : cases) EXPECT_FALSE(stun::Message::parse(k.bytes)) << k.name;
  EXPECT_FALSE(stun::looks_like_stun(hex("80")));
  EXPECT_TRUE(stun::looks_like_stun(hex("01")));
}

TEST(Rtp, RoundTripsOneAndTwoByteExtensions) {
  uint8_t v1[2] = {0x12, 0x34}, v2[1] = {0x55}, big[20] = {};
  std::array<uint8_t, 300> buf{};
  uint8_t payload[] = {1, 2, 3, 4, 5};
  struct Case { std::vector<rtp::Extension> ext; uint16_t profile; };
  std::vector<Case> cases = {
      {{}, 0},
      {{{3, Bytes(v1)}, {5, Bytes(v2)}}, 0xBEDE},
      {{{3, Bytes(v1)}, {20, Bytes(big)}}, 0x1000},
  };
  for (auto& k : cases) {
    rtp::Header h{true, 111, 65535, 123456, 0xdeadbeef};
    size_t n = rtp::build(buf, h, k.ext, payload);
    ASSERT_GT(n, 0u);
    auto p = rtp::parse(Bytes(buf.data(), n));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->payload_type, 111);
    EXPECT_EQ(p->seq, 65535);
    EXPECT_EQ(p->timestamp, 123456u);
    EXPECT_EQ(p->ssrc, 0xdeadbeefu);
    EXPECT_EQ(p->ext_profile, k.profile);
    ASSERT_EQ(p->ext_count, k.ext.size());
    for (size_t i = 0; i < k.ext.size(); ++i) {
      EXPECT_EQ(p->ext[i].id, k.ext[i].id);
      EXPECT_TRUE(std::equal(p->ext[i].value.begin(), p->ext[i].value.end(), k.ext[i].value.begin(), k.ext[i].value.end()));
    }
    EXPECT_EQ(p->payload.size(), 5u);
    EXPECT_EQ(p->payload[4], 5);
  }
  auto p = rtp::parse(Bytes(buf.data(), rtp::build(buf, {}, cases[1].ext, payload)));
  EXPECT_EQ(rtp::twcc_seq(*p, 3).value(), 0x1234);
  EXPECT_FALSE(rtp::twcc_seq(*p, 4));
}

TEST(Rtp, AOneByteElementWithIdZeroEndsTheBlockAndTheRebuildParses) {
  // Found by the fuzzer: id 0 with a length was kept as an element, and the rebuilt
  // packet (two-byte form, id 0 read there as padding) failed to parse.
  auto in = hex("90 00 0300 016f00e8 00001234 bede0001 01ffffff ff000000 102a00ff 003a75f6");
  auto p = rtp::parse(in);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ext_count, 0u);
  std::array<uint8_t, 300> buf{};
  rtp::Header h{p->marker, p->payload_type, p->seq, p->timestamp, p->ssrc};
  size_t n = rtp::build(buf, h, std::span(p->ext.data(), p->ext_count), p->payload);
  ASSERT_GT(n, 0u);
  auto again = rtp::parse(Bytes(buf.data(), n));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload.size(), p->payload.size());
}

TEST(Rtp, PaddingCsrcAndMalformed) {
  // Version 2, padding, 1 CSRC; 2 payload bytes then 3 bytes of padding.
  auto ok = hex("a1 00 0001 00000002 00000003 00000004 aabb 000003");
  auto p = rtp::parse(ok);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->csrc_count, 1);
  EXPECT_EQ(p->csrc[0], 4u);
  EXPECT_EQ(p->payload.size(), 2u);
  std::vector<std::vector<uint8_t>> bad = {
      hex("80 00 0001 00000002"),                                     // short
      hex("40 00 0001 00000002 00000003"),                            // version 1
      hex("a0 00 0001 00000002 00000003 ff"),                         // padding past the payload
      hex("a0 00 0001 00000002 00000003 00"),                         // zero padding count
      hex("82 00 0001 00000002 00000003 00000004"),                   // CSRC missing
      hex("90 00 0001 00000002 00000003 bede0002 10aa"),              // extension block short
      hex("90 00 0001 00000002 00000003 bede0001 3f000000"),          // element longer than block
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(rtp::parse(bad[i])) << i;
}

TEST(Rtcp, CompoundReportsSdesAndBye) {
  std::array<uint8_t, 512> buf{};
  Writer w(buf);
  rtcp::SenderInfo si{0x11111111, 0x0102030405060708ULL, 9000, 10, 1000};
  rtcp::ReportBlock rb{0x22222222, 12, -3, 70000, 5, 6, 7};
  rtcp::write_sr(w, si, std::span(&rb, 1));
  rtcp::write_sdes_cname(w, 0x11111111, "cname-x");
  uint32_t bye[] = {0x11111111, 0x33333333};
  rtcp::write_bye(w, bye);
  rtcp::write_rr(w, 0x44444444, {});
  ASSERT_TRUE(w.ok());
  Bytes all(buf.data(), w.size());
  ASSERT_TRUE(rtcp::valid_compound(all));
  rtcp::Reader r(all);
  auto v = r.next();
  auto rep = rtcp::parse_report(*v);
  ASSERT_TRUE(rep && rep->sender);
  EXPECT_EQ(rep->sender->ntp, si.ntp);
  EXPECT_EQ(rep->sender->octets, 1000u);
  ASSERT_EQ(rep->block_count, 1u);
  EXPECT_EQ(rep->blocks[0].cumulative_lost, -3);
  EXPECT_EQ(rep->blocks[0].highest_seq, 70000u);
  std::string cname;
  ASSERT_TRUE(rtcp::parse_sdes(*r.next(), [&](uint32_t, uint8_t t, std::string_view s) { if (t == 1) cname = s; }));
  EXPECT_EQ(cname, "cname-x");
  std::vector<uint32_t> gone;
  ASSERT_TRUE(rtcp::parse_bye(*r.next(), [&](uint32_t s) { gone.push_back(s); }));
  EXPECT_EQ(gone, std::vector<uint32_t>(std::begin(bye), std::end(bye)));
  auto rr = rtcp::parse_report(*r.next());
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->ssrc, 0x44444444u);
  EXPECT_FALSE(rr->sender);
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.error());
}

TEST(Rtcp, FeedbackRoundTrips) {
  std::array<uint8_t, 512> buf{};
  Writer w(buf);
  uint16_t lost[] = {65534, 65535, 0, 5, 17, 40};
  rtcp::write_nack(w, 1, 2, lost);
  rtcp::write_pli(w, 1, 2);
  rtcp::write_fir(w, 1, 9, 7);
  uint32_t ss[] = {2, 3};
  rtcp::write_remb(w, 1, 2500000, ss);
  rtcp::Reader r(Bytes(buf.data(), w.size()));
  auto v = r.next();
  ASSERT_EQ(v->type, rtcp::kRTPFB);
  ASSERT_EQ(v->count, rtcp::kNack);
  std::vector<uint16_t> got;
  ASSERT_TRUE(rtcp::parse_nack(*rtcp::parse_feedback(*v), [&](uint16_t s) { got.push_back(s); }));
  EXPECT_EQ(got, std::vector<uint16_t>(std::begin(lost), std::end(lost)));
  v = r.next();
  EXPECT_EQ(v->count, rtcp::kPli);
  EXPECT_EQ(rtcp::parse_feedback(*v)->media_ssrc, 2u);
  v = r.next();
  ASSERT_EQ(v->count, rtcp::kFir);
  uint32_t fir_ssrc = 0;
  uint8_t fir_seq = 0;
  ASSERT_TRUE(rtcp::parse_fir(*rtcp::parse_feedback(*v), [&](uint32_t s, uint8_t q) { fir_ssrc = s; fir_seq = q; }));
  EXPECT_EQ(fir_ssrc, 9u);
  EXPECT_EQ(fir_seq, 7);
  auto remb = rtcp::parse_remb(*rtcp::parse_feedback(*r.next()));
  ASSERT_TRUE(remb);
  EXPECT_NEAR(double(remb->bitrate), 2500000.0, 2500000.0 / 100000);
  EXPECT_EQ(remb->ssrc_count, 2u);
}

TEST(Rtcp, TransportCcRoundTripWithLossAndLargeDeltas) {
  std::vector<rtcp::TwccArrival> arr = {
      {65530, 1000000}, {65531, 1000250}, {65533, 1010000}, {0, 1012000}, {1, 900000 /* reordered earlier */},
      {2, 1500000}};
  std::array<uint8_t, 512> buf{};
  Writer w(buf);
  size_t covered = rtcp::write_twcc(w, 7, 8, 3, arr);
  EXPECT_EQ(covered, arr.size());
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w.size() % 4, 0u);
  rtcp::Reader r(Bytes(buf.data(), w.size()));
  auto v = r.next();
  ASSERT_TRUE(v);
  EXPECT_FALSE(r.next());
  struct Got { uint16_t seq; bool rx; int32_t d; };
  std::vector<Got> got;
  auto fb = rtcp::parse_feedback(*v);
  auto h = rtcp::parse_twcc(*fb, [&](uint16_t s, bool rx, int32_t d) { got.push_back({s, rx, d}); });
  ASSERT_TRUE(h);
  EXPECT_EQ(h->base_seq, 65530);
  EXPECT_EQ(h->fb_count, 3);
  ASSERT_EQ(got.size(), 9u);  // 65530..2, with 65532, 65534, 65535 lost
  int64_t t = int64_t(h->reference_time) * 64000;
  std::vector<int64_t> arrivals;
  for (auto& g : got) if (g.rx) { t += g.d * 250; arrivals.push_back(t); }
  ASSERT_EQ(arrivals.size(), arr.size());
  for (size_t i = 0; i < arr.size(); ++i) EXPECT_NEAR(double(arrivals[i]), double(arr[i].arrival_us), 250 * (i + 1));
  EXPECT_FALSE(got[2].rx);
}

// Transport-wide feedback built by hand: every kind of status chunk (run length, one-bit and
// two-bit vectors, the last cut short by the status count) with its receive deltas, and the
// lists that must be refused (a zero run, a reserved symbol, chunks or deltas missing).
TEST(Rtcp, TransportCcStatusChunksOfEveryKind) {
  struct Arrival {
    uint16_t seq;
    bool rx;
    int32_t delta;
    bool operator==(const Arrival&) const = default;
  };
  // FCI after the base sequence: status count, then chunks and deltas as hex.
  auto parse = [](uint16_t base, uint16_t count, const char* rest, std::vector<Arrival>& got) {
    std::vector<uint8_t> fci = {uint8_t(base >> 8), uint8_t(base), uint8_t(count >> 8), uint8_t(count), 0, 0, 1, 9};
    for (uint8_t b : hex(rest)) fci.push_back(b);
    while (fci.size() % 4) fci.push_back(0);
    std::vector<uint8_t> pkt = {0x8f, 205, 0, uint8_t(2 + fci.size() / 4), 0, 0, 0, 1, 0, 0, 0, 2};
    pkt.insert(pkt.end(), fci.begin(), fci.end());
    rtcp::Reader r(pkt);
    auto v = r.next();
    EXPECT_TRUE(v);
    auto fb = rtcp::parse_feedback(*v);
    EXPECT_TRUE(fb);
    return rtcp::parse_twcc(*fb, [&](uint16_t s, bool rx, int32_t d) { got.push_back({s, rx, d}); }).has_value();
  };
  struct Case {
    uint16_t base, count;
    const char* rest;
    std::vector<Arrival> want;
  };
  const Case good[] = {
      // Two small deltas by run length, then a two-bit vector: large, lost, small (cut at 5).
      {100, 5, "2002 e100 04 08 fff0 10", {{100, true, 4}, {101, true, 8}, {102, true, -16}, {103, false, 0}, {104, true, 16}}},
      // A one-bit vector across the sequence wrap: received, lost, received.
      {65535, 3, "a800 01 02", {{65535, true, 1}, {0, false, 0}, {1, true, 2}}},
      // A run of losses needs no deltas.
      {7, 4, "0004", {{7, false, 0}, {8, false, 0}, {9, false, 0}, {10, false, 0}}},
  };
  for (const auto& c : good) {
    std::vector<Arrival> got;
    EXPECT_TRUE(parse(c.base, c.count, c.rest, got)) << c.rest;
    EXPECT_EQ(got, c.want) << c.rest;
  }
  const std::pair<uint16_t, const char*> bad[] = {
      {2, "2000 04"},  // a run of zero statuses
      {2, "6002 04"},  // a reserved symbol
      {2, "4002"},     // two large deltas promised, two bytes there
      {1, ""},         // no chunk at all
  };
  for (const auto& [count, rest] : bad) {
    std::vector<Arrival> got;
    EXPECT_FALSE(parse(1, count, rest, got)) << rest;
  }
}

TEST(Rtcp, RejectsMalformedPackets) {
  std::vector<std::vector<uint8_t>> bad = {
      hex("81c9"),                       // short header
      hex("81c90002 00000001"),          // length past the end
      hex("41c90001 00000001"),          // version
      hex("a1c90001 00000000"),          // padding count zero
      hex("a1c90001 00000009"),          // padding past the body
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(rtcp::valid_compound(bad[i])) << i;
  // A well-formed header whose body is too short for its report count.
  auto rr = hex("81c90001 00000001");
  rtcp::Reader r(rr);
  auto v = r.next();
  ASSERT_TRUE(v);
  EXPECT_FALSE(rtcp::parse_report(*v));
  // TWCC whose chunks promise more deltas than the packet holds.
  auto tw = hex("8fcd0005 00000001 00000002 00000004 00000000 e5550000");
  rtcp::Reader r2(tw);
  auto fb = rtcp::parse_feedback(*r2.next());
  EXPECT_FALSE(rtcp::parse_twcc(*fb, [](uint16_t, bool, int32_t) {}));
}
