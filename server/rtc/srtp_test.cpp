// Our SRTP against the reference library (libsrtp2), for every profile the server offers:
// the same packets protected by both must be the same bytes, each side must take what the
// other protected, and both must refuse the same replays, stale and tampered packets.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "rtc/rtcp.h"
#include "rtc/srtp.h"
#include "rtc/srtp_oracle.h"

using namespace rtc;

// Allocation counters: OpenSSL's through its memory hooks (set before it allocates anything),
// ours through the global operator new.
namespace {
std::atomic<uint64_t> g_allocs{0};
void* count_malloc(size_t n, const char*, int) { ++g_allocs; return std::malloc(n); }
void* count_realloc(void* p, size_t n, const char*, int) { ++g_allocs; return std::realloc(p, n); }
void count_free(void* p, const char*, int) { std::free(p); }
[[maybe_unused]] const bool g_hooked = CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free);
}  // namespace

// The replacements pair with each other; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct Profile {
  SrtpProfile p;
  size_t key_len;
  const char* name;
};
const Profile kProfiles[] = {{SrtpProfile::AeadAes128Gcm, 28, "AEAD_AES_128_GCM"},
                             {SrtpProfile::Aes128CmSha1_80, 30, "AES_CM_128_HMAC_SHA1_80"}};

using Buf = std::vector<uint8_t>;

Buf random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Buf b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Both libraries, both directions, on one key.
struct Pair {
  std::unique_ptr<SrtpContext> out, in;
  std::unique_ptr<LibSrtp> lib_out, lib_in;
  Pair(const Profile& pr, uint32_t seed) {
    Buf key = random_bytes(pr.key_len, seed);
    out = std::move(*SrtpContext::create(pr.p, key, SrtpContext::Direction::Outbound));
    in = std::move(*SrtpContext::create(pr.p, key, SrtpContext::Direction::Inbound));
    lib_out = std::move(*LibSrtp::create(pr.p, key, LibSrtp::Direction::Outbound));
    lib_in = std::move(*LibSrtp::create(pr.p, key, LibSrtp::Direction::Inbound));
  }
};

// A plain RTP packet: `cc` CSRCs, extension block 0 none, 1 one-byte, 2 two-byte elements.
Buf make_rtp(uint16_t seq, uint32_t ssrc, int cc, int ext, size_t payload, uint8_t fill) {
  Buf b;
  b.push_back(uint8_t(0x80 | (ext ? 0x10 : 0) | cc));
  b.push_back(uint8_t(96 | (seq & 1 ? 0x80 : 0)));
  b.push_back(uint8_t(seq >> 8));
  b.push_back(uint8_t(seq));
  for (uint32_t v : {seq * 960u, ssrc}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  }
  for (int i = 0; i < cc; ++i) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t((0xC0000000u + uint32_t(i)) >> s));
  }
  if (ext == 1) b.insert(b.end(), {0xBE, 0xDE, 0x00, 0x02, 0x10, 0xAA, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00});
  if (ext == 2) b.insert(b.end(), {0x10, 0x00, 0x00, 0x01, 0x05, 0x02, 0x0A, 0x0B});
  for (size_t i = 0; i < payload; ++i) b.push_back(uint8_t(fill + i));
  return b;
}

Buf make_rtcp(uint32_t ssrc, size_t extra_nacks) {
  uint8_t buf[1200];
  Writer w(buf);
  rtcp::write_rr(w, ssrc, {});
  std::vector<uint16_t> lost;
  for (size_t i = 0; i < extra_nacks; ++i) lost.push_back(uint16_t(i * 20));
  if (!lost.empty()) rtcp::write_nack(w, ssrc, 0x4242, lost);
  rtcp::write_pli(w, ssrc, 0x4242);
  return Buf(buf, buf + w.size());
}

// Protects with ours and the library; both must agree on the verdict and the bytes.
template <class Ctx>
std::optional<Buf> protect(Ctx& c, const Buf& plain, bool rtcp) {
  Buf b(plain.size() + kSrtpTrailer + 16);
  std::memcpy(b.data(), plain.data(), plain.size());
  size_t n = plain.size();
  if (!(rtcp ? c.protect_rtcp(b.data(), n, b.size()) : c.protect_rtp(b.data(), n, b.size()))) return std::nullopt;
  b.resize(n);
  return b;
}

template <class Ctx>
std::optional<Buf> unprotect(Ctx& c, Buf b, bool rtcp) {
  size_t n = b.size();
  if (!(rtcp ? c.unprotect_rtcp(b.data(), n) : c.unprotect_rtp(b.data(), n))) return std::nullopt;
  b.resize(n);
  return b;
}

// Sends `plain` through both senders and across to the other side's receiver.
void both_ways(Pair& p, const Buf& plain, bool rtcp, bool expect_taken) {
  auto ours = protect(*p.out, plain, rtcp);
  auto lib = protect(*p.lib_out, plain, rtcp);
  ASSERT_TRUE(ours && lib);
  ASSERT_EQ(*ours, *lib) << "protected bytes differ";
  auto a = unprotect(*p.lib_in, *ours, rtcp);  // ours -> the library
  auto b = unprotect(*p.in, *lib, rtcp);       // the library -> ours
  ASSERT_EQ(a.has_value(), expect_taken);
  ASSERT_EQ(b.has_value(), expect_taken);
  if (expect_taken) {
    EXPECT_EQ(*a, plain);
    EXPECT_EQ(*b, plain);
  }
}

}  // namespace

// Three SSRCs interleaved, every header shape, payloads from empty to MTU-sized; the sequence
// numbers jump and wrap until the rollover counter reaches 3, with retransmissions (the sender
// repeats the index, receivers refuse the repeat) along the way.
TEST(SrtpOracle, RtpSameBytesAndCrossUnprotectThroughRollovers) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(pr.name);
    Pair p(pr, 11);
    const uint32_t ssrcs[] = {0x11111111, 0xCAFEBABE, 7};
    uint16_t seq[] = {65000, 1, 40000};
    const size_t payloads[] = {0, 1, 17, 160, 1100, 1400};
    int wraps = 0;
    for (int i = 0; i < 1200 && !::testing::Test::HasFatalFailure(); ++i) {
      size_t k = size_t(i) % 3;
      uint16_t step = i % 31 == 5 ? 30000 : 1;
      uint16_t next = uint16_t(seq[k] + step);
      if (k == 0 && next < seq[k]) ++wraps;
      seq[k] = next;
      Buf plain = make_rtp(seq[k], ssrcs[k], i % 4 == 0 ? i % 16 : 0, i % 3, payloads[size_t(i) % 6], uint8_t(i));
      both_ways(p, plain, false, true);
      if (i % 41 == 7) both_ways(p, plain, false, false);  // a retransmission
    }
    EXPECT_GE(wraps, 3);
  }
}

// Across 300 compound packets of two senders (indices past 255), and the encryption flag off
// (authenticated only), which the reference library sends when told to.
TEST(SrtpOracle, RtcpSameBytesAndCrossUnprotect) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(pr.name);
    Pair p(pr, 12);
    for (int i = 0; i < 600 && !::testing::Test::HasFatalFailure(); ++i)
      both_ways(p, make_rtcp(i % 2 ? 0x01020304 : 0xFFFFFFF0, size_t(i % 9)), true, true);

    Buf key = random_bytes(pr.key_len, 13);
    auto plain_sender = std::move(*LibSrtp::create(pr.p, key, LibSrtp::Direction::Outbound, false));
    auto lib_in = std::move(*LibSrtp::create(pr.p, key, LibSrtp::Direction::Inbound, false));
    auto ours_in = std::move(*SrtpContext::create(pr.p, key, SrtpContext::Direction::Inbound));
    Buf plain = make_rtcp(5, 2);
    auto sent = protect(*plain_sender, plain, true);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->at(sent->size() - (pr.p == SrtpProfile::AeadAes128Gcm ? 4 : 14)) & 0x80, 0);
    ASSERT_TRUE(unprotect(*lib_in, *sent, true));
    // With AES-GCM the packet is authenticated whole and taken; with AES-CM only encrypted
    // SRTCP is taken (as the reference does under the server's policy).
    auto got = unprotect(*ours_in, *sent, true);
    EXPECT_EQ(got.has_value(), pr.p == SrtpProfile::AeadAes128Gcm);
    if (got) {
      EXPECT_EQ(*got, plain);
    }
  }
}

// The receiver's verdicts on an arrival order: new, repeated, late within the window, behind
// it; and late packets from before a wrap of the sequence number, which belong to the previous
// rollover count. Packets are protected in index order (rollover count << 16 | seq).
TEST(SrtpOracle, RtpReplayWindowAgreesWithTheReference) {
  struct Step { uint32_t index; bool taken; };
  const std::vector<std::vector<Step>> runs = {
      {{10, true}, {11, true}, {11, false}, {9, true}, {9, false}, {2000, true}, {900, false}, {977, true},
       {976, false}, {977, false}, {1999, true}, {2001, true}, {2000, false}},
      {{65530, true}, {65534, true}, {65536 + 3, true}, {65533, true}, {65534, false}, {65536 + 4, true},
       {65535, true}, {65536 + 3, false}, {65536 + 30000, true}, {65536 + 29999, true}, {65536 + 62000, true},
       {2 * 65536 + 5, true}, {65536 + 65000, true}, {2 * 65536 + 6, true}, {65536 + 62000, false}}};
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(pr.name);
    for (const auto& steps : runs) {
      Pair p(pr, 14);
      std::map<uint32_t, Buf> sent;
      for (const Step& s : steps) sent[s.index];
      for (auto& [index, wire] : sent) wire = *protect(*p.lib_out, make_rtp(uint16_t(index), 0xAB, 0, 1, 40, 1), false);
      for (const Step& s : steps) {
        SCOPED_TRACE(s.index);
        auto ours = unprotect(*p.in, sent[s.index], false);
        auto lib = unprotect(*p.lib_in, sent[s.index], false);
        EXPECT_EQ(ours.has_value(), s.taken);
        EXPECT_EQ(lib.has_value(), s.taken);
        if (ours && lib) {
          EXPECT_EQ(*ours, *lib);
        }
      }
    }
  }
}

// SRTCP indices: the 128-index window behind the newest.
TEST(SrtpOracle, RtcpReplayWindowAgreesWithTheReference) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(pr.name);
    Pair p(pr, 15);
    std::vector<Buf> sent(1);
    for (int i = 1; i <= 300; ++i) sent.push_back(*protect(*p.out, make_rtcp(0x77, 1), true));
    struct Step { int index; bool taken; };
    const std::vector<Step> steps = {{1, true},   {2, true},    {2, false},  {1, false},   {200, true},
                                     {73, true},  {72, false},  {73, false}, {150, true},  {150, false},
                                     {201, true}, {300, true},  {173, true}, {172, false}, {299, true}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.index);
      EXPECT_EQ(unprotect(*p.in, sent[size_t(s.index)], true).has_value(), s.taken);
      EXPECT_EQ(unprotect(*p.lib_in, sent[size_t(s.index)], true).has_value(), s.taken);
    }
  }
}

// Any changed byte is refused, and a refused packet leaves no trace: the original is then
// taken once.
TEST(SrtpOracle, TamperedPacketsAreRefused) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(pr.name);
    Pair p(pr, 16);
    for (bool rtcp : {false, true}) {
      SCOPED_TRACE(rtcp ? "rtcp" : "rtp");
      Buf plain = rtcp ? make_rtcp(0x99, 3) : make_rtp(500, 0x99, 2, 1, 120, 3);
      Buf wire = *protect(*p.out, plain, rtcp);
      for (size_t at = 0; at < wire.size(); ++at) {
        // The RTP version bits and the CSRC count and extension flag change the parse only.
        Buf bad = wire;
        bad[at] ^= at == 0 ? 0x01 : 0x40;
        EXPECT_FALSE(unprotect(*p.in, bad, rtcp)) << "byte " << at;
        EXPECT_FALSE(unprotect(*p.lib_in, bad, rtcp)) << "byte " << at;
      }
      EXPECT_EQ(unprotect(*p.in, wire, rtcp), plain);
      EXPECT_FALSE(unprotect(*p.in, wire, rtcp));
    }
  }
}

// Cut packets and headers whose CSRC count or extension length point past the end are refused
// by both senders and receivers; nothing reads past the buffer (the sanitizer build checks).
TEST(SrtpOracle, MalformedPacketsAreRefused) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(pr.name);
    Pair p(pr, 17);
    for (bool rtcp : {false, true}) {
      Buf plain = rtcp ? make_rtcp(0x55, 0) : make_rtp(77, 0x55, 1, 2, 30, 9);
      Buf wire = *protect(*p.out, plain, rtcp);
      for (size_t n = 0; n < wire.size(); ++n) {
        Buf cut(wire.begin(), wire.begin() + long(n));
        EXPECT_FALSE(unprotect(*p.in, cut, rtcp)) << n;
      }
    }
    Buf csrcs = make_rtp(5, 1, 15, 0, 20, 0);
    csrcs.resize(12 + 4 * 14);
    EXPECT_FALSE(protect(*p.out, csrcs, false));
    EXPECT_FALSE(unprotect(*p.in, csrcs, false));
    Buf ext = make_rtp(6, 1, 0, 1, 0, 0);
    ext[15] = 200;  // extension length in words, past the end
    EXPECT_FALSE(protect(*p.out, ext, false));
    EXPECT_FALSE(protect(*p.lib_out, ext, false));
    EXPECT_FALSE(unprotect(*p.in, ext, false));
    EXPECT_FALSE(protect(*p.out, Buf(11, 0x80), false));
    EXPECT_FALSE(protect(*p.out, Buf(7, 0x80), true));
  }
}

TEST(SrtpOracle, KeysOfTheWrongLengthOrProfileAreRefused) {
  using D = SrtpContext::Direction;
  EXPECT_FALSE(SrtpContext::create(SrtpProfile::AeadAes128Gcm, Buf(30), D::Inbound));
  EXPECT_FALSE(SrtpContext::create(SrtpProfile::Aes128CmSha1_80, Buf(28), D::Outbound));
  EXPECT_FALSE(SrtpContext::create(SrtpProfile::None, Buf(28), D::Outbound));
  EXPECT_FALSE(SrtpContext::create(SrtpProfile::AeadAes128Gcm, Buf(5), D::Inbound));
}

// More SSRCs than the table keeps: the newest still pass, and a receiver that gave up an old
// SSRC's state still takes its next packets.
TEST(SrtpOracle, SsrcsBeyondTheTableKeepWorking) {
  Pair p(kProfiles[0], 18);
  size_t many = SrtpContext::kMaxStreams + 40;
  for (uint32_t s = 1; s <= many; ++s) both_ways(p, make_rtp(3, s, 0, 0, 10, 1), false, true);
  both_ways(p, make_rtp(4, 1, 0, 0, 10, 1), false, true);
  Buf again = *protect(*p.out, make_rtp(3, uint32_t(many), 0, 0, 10, 1), false);
  EXPECT_FALSE(unprotect(*p.in, again, false));  // the newest SSRC's replay state is kept
}

// Once a stream exists, protecting and unprotecting allocate nothing, in OpenSSL or in ours.
TEST(SrtpOracle, NoAllocationPerPacket) {
  for (const auto& pr : kProfiles) {
    SCOPED_TRACE(pr.name);
    Pair p(pr, 19);
    Buf rtp_plain = make_rtp(1, 0x31, 1, 1, 1100, 4), rtcp_plain = make_rtcp(0x31, 2);
    std::vector<uint8_t> buf(1600 + kSrtpTrailer);
    auto round = [&](uint16_t seq) {
      Buf pl = make_rtp(seq, 0x31, 1, 1, 1100, 4);
      for (bool rtcp : {false, true}) {
        const Buf& src = rtcp ? rtcp_plain : pl;
        std::memcpy(buf.data(), src.data(), src.size());
        size_t n = src.size();
        uint64_t before = g_allocs.load();
        bool ok = rtcp ? p.out->protect_rtcp(buf.data(), n, buf.size()) : p.out->protect_rtp(buf.data(), n, buf.size());
        ok = ok && (rtcp ? p.in->unprotect_rtcp(buf.data(), n) : p.in->unprotect_rtp(buf.data(), n));
        uint64_t used = g_allocs.load() - before;
        EXPECT_TRUE(ok);
        if (seq > 1) {
          EXPECT_EQ(used, 0u) << (rtcp ? "rtcp" : "rtp");
        }
      }
    };
    for (uint16_t s = 1; s < 200; ++s) round(s);
  }
  // The counters do see both kinds of allocation.
  uint64_t before = g_allocs.load();
  EVP_CIPHER_CTX_free(EVP_CIPHER_CTX_new());
  EXPECT_GT(g_allocs.load(), before);
  before = g_allocs.load();
  auto boxed = std::make_unique<int>(1);
  EXPECT_GT(g_allocs.load(), before);
}
