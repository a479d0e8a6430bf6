// SRTP (RFC 3711) and its AES-GCM form (RFC 7714) over OpenSSL's cipher calls. Session keys
// come from the AES-CM key derivation with a key derivation rate of 0 (what DTLS-SRTP uses).
// Index estimation and the replay windows behave as the reference library's do, so a packet
// protected here is byte for byte what it would protect for the same keys, SSRC and index.
//
// HMAC-SHA1 runs on the low-level SHA-1 state: the inner and outer pads are absorbed once and
// the state is copied per packet, where OpenSSL 3.0's digest-context copy would allocate.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "rtc/srtp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace rtc {

struct SrtpContext::Keys {
  EVP_CIPHER_CTX* cipher = nullptr;  // AES-128-GCM or AES-128-CTR, keyed once
  uint8_t salt[14] = {};             // GCM uses the first 12
  SHA_CTX inner{}, outer{};          // HMAC-SHA1 with the pads absorbed (CM only)
  ~Keys() {
    if (cipher) EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(salt, sizeof salt);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

namespace {

constexpr size_t kGcmTag = 16;
constexpr size_t kHmacTag = 10;  // HMAC-SHA1-80, for SRTP and SRTCP alike
constexpr size_t kRtpWindow = 1024;
constexpr size_t kRtcpWindow = 128;
constexpr uint32_t kSrtcpE = 0x80000000u;

enum Label : uint8_t { kRtpKey = 0, kRtpAuth = 1, kRtpSalt = 2, kRtcpKey = 3, kRtcpAuth = 4, kRtcpSalt = 5 };

// The AES-CM PRF: keystream under the master key from (master salt || 0x0000) with the label
// at byte 7.
bool derive(const uint8_t* master_key, const uint8_t* master_salt14, uint8_t label, uint8_t* out, size_t n) {
  uint8_t iv[16] = {};
  std::memcpy(iv, master_salt14, 14);
  iv[7] ^= label;
  uint8_t zeros[32] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  bool ok = c && n <= sizeof zeros && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, master_key, iv) == 1 &&
            EVP_EncryptUpdate(c, out, &outl, zeros, int(n)) == 1 && size_t(outl) == n;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

void hmac_pads(const uint8_t* key, size_t len, SHA_CTX& inner, SHA_CTX& outer) {
  uint8_t ipad[64], opad[64];
  for (size_t i = 0; i < 64; ++i) {
    uint8_t b = i < len ? key[i] : 0;
    ipad[i] = b ^ 0x36;
    opad[i] = b ^ 0x5c;
  }
  SHA1_Init(&inner);
  SHA1_Update(&inner, ipad, sizeof ipad);
  SHA1_Init(&outer);
  SHA1_Update(&outer, opad, sizeof opad);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
}

// The truncated HMAC of `data` followed by `extra`.
void hmac80(const SHA_CTX& inner, const SHA_CTX& outer, const uint8_t* data, size_t len, const uint8_t* extra,
            size_t extra_len, uint8_t* out) {
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA_CTX c = inner;
  SHA1_Update(&c, data, len);
  if (extra_len) SHA1_Update(&c, extra, extra_len);
  SHA1_Final(d, &c);
  c = outer;
  SHA1_Update(&c, d, sizeof d);
  SHA1_Final(d, &c);
  std::memcpy(out, d, kHmacTag);
}

// AES-GCM in place with the context's key: `aad` then `aad2` authenticated, `data` encrypted
// or decrypted, the tag written to or checked against `tag`.
bool gcm(EVP_CIPHER_CTX* c, bool encrypt, const uint8_t* iv, const uint8_t* aad, size_t aad_len, const uint8_t* aad2,
         size_t aad2_len, uint8_t* data, size_t len, uint8_t* tag) {
  int outl = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0) != 1) return false;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kGcmTag), tag) != 1) return false;
  if (aad_len && EVP_CipherUpdate(c, nullptr, &outl, aad, int(aad_len)) != 1) return false;
  if (aad2_len && EVP_CipherUpdate(c, nullptr, &outl, aad2, int(aad2_len)) != 1) return false;
  if (len && EVP_CipherUpdate(c, data, &outl, data, int(len)) != 1) return false;
  if (EVP_CipherFinal_ex(c, data + len, &outl) != 1) return false;  // a wrong tag fails here
  if (encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kGcmTag), tag) != 1) return false;
  return true;
}

bool ctr(EVP_CIPHER_CTX* c, const uint8_t* iv, uint8_t* data, size_t len) {
  int outl = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1) return false;
  return len == 0 || EVP_EncryptUpdate(c, data, &outl, data, int(len)) == 1;
}

// The 1024-bit RTP window as 16 words: bit i = index top - i.
bool bit(const std::array<uint64_t, 16>& w, size_t i) { return (w[i / 64] >> (i % 64)) & 1; }
void set_bit(std::array<uint64_t, 16>& w, size_t i) { w[i / 64] |= uint64_t(1) << (i % 64); }
// Moves every bit `n` places towards the high end (older), dropping what falls off.
void age(std::array<uint64_t, 16>& w, uint64_t n) {
  if (n >= kRtpWindow) {
    w.fill(0);
    return;
  }
  size_t words = size_t(n / 64), bits = size_t(n % 64);
  for (size_t i = w.size(); i-- > 0;) {
    uint64_t v = i >= words ? w[i - words] << bits : 0;
    if (bits && i > words) v |= w[i - words - 1] >> (64 - bits);
    w[i] = v;
  }
}

}  // namespace

size_t srtp_header_length(const uint8_t* buf, size_t len) {
  if (len < 12) return 0;
  size_t n = 12 + 4 * size_t(buf[0] & 0x0F);
  if (buf[0] & 0x10) {
    if (len < n + 4) return 0;
    n += 4 + 4 * size_t(load16(buf + n + 2));
  }
  return n <= len ? n : 0;
}

Result<std::unique_ptr<SrtpContext>> SrtpContext::create(SrtpProfile profile, Bytes key_salt, Direction dir) {
  bool aead;
  size_t salt_len;
  if (profile == SrtpProfile::AeadAes128Gcm) {
    aead = true;
    salt_len = 12;
  } else if (profile == SrtpProfile::Aes128CmSha1_80) {
    aead = false;
    salt_len = 14;
  } else {
    return fail("no SRTP profile");
  }
  if (key_salt.size() != 16 + salt_len) return fail("SRTP key has the wrong length");
  const uint8_t* master_key = key_salt.data();
  uint8_t master_salt[14] = {};  // a 12-byte salt is padded with zeros
  std::memcpy(master_salt, key_salt.data() + 16, salt_len);

  auto ctx = std::unique_ptr<SrtpContext>(new SrtpContext());
  ctx->aead_ = aead;
  ctx->outbound_ = dir == Direction::Outbound;
  ctx->tag_len_ = aead ? kGcmTag : kHmacTag;
  ctx->streams_.reserve(8);
  bool ok = true;
  for (bool rtcp : {false, true}) {
    auto k = std::make_unique<Keys>();
    uint8_t key[16], auth[20];
    ok = ok && derive(master_key, master_salt, rtcp ? kRtcpKey : kRtpKey, key, sizeof key) &&
         derive(master_key, master_salt, rtcp ? kRtcpSalt : kRtpSalt, k->salt, salt_len);
    if (ok && !aead) {
      ok = derive(master_key, master_salt, rtcp ? kRtcpAuth : kRtpAuth, auth, sizeof auth);
      if (ok) hmac_pads(auth, sizeof auth, k->inner, k->outer);
    }
    k->cipher = EVP_CIPHER_CTX_new();
    ok = ok && k->cipher &&
         EVP_CipherInit_ex(k->cipher, aead ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr, key, nullptr,
                           aead ? (ctx->outbound_ ? 1 : 0) : 1) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(auth, sizeof auth);
    (rtcp ? ctx->rtcp_ : ctx->rtp_) = std::move(k);
  }
  OPENSSL_cleanse(master_salt, sizeof master_salt);
  if (!ok) return fail("SRTP keys could not be set up");
  return ctx;
}

SrtpContext::~SrtpContext() = default;

SrtpContext::Stream* SrtpContext::find(uint32_t ssrc) {
  Stream* s = nullptr;
  if (last_ < streams_.size() && streams_[last_].ssrc == ssrc) {
    s = &streams_[last_];
  } else {
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i].ssrc != ssrc) continue;
      last_ = i;
      s = &streams_[i];
      break;
    }
  }
  if (s) s->last_use = ++clock_;
  return s;
}

// A new SSRC's state; past kMaxStreams the one used longest ago gives its place up.
SrtpContext::Stream* SrtpContext::add(uint32_t ssrc) {
  if (streams_.size() < kMaxStreams) {
    streams_.emplace_back();
    last_ = streams_.size() - 1;
  } else {
    auto it = std::min_element(streams_.begin(), streams_.end(),
                               [](const Stream& a, const Stream& b) { return a.last_use < b.last_use; });
    *it = Stream{};
    last_ = size_t(it - streams_.begin());
  }
  Stream* s = &streams_[last_];
  s->ssrc = ssrc;
  s->last_use = ++clock_;
  return s;
}

// The packet index the sequence number most likely stands for, and its distance from the
// highest index seen (positive: newer). While the highest index is within the first half of
// the sequence space the rollover counter is taken as 0, never as one below it.
bool SrtpContext::rtp_index(Stream* s, uint16_t seq, uint64_t& index, int64_t& delta) const {
  uint64_t top = s ? s->rtp_top : 0;
  if (top <= 32768) {
    index = seq;
    delta = int64_t(seq) - int64_t(top);
  } else {
    uint32_t roc = uint32_t(top >> 16);
    int32_t local = int32_t(top & 0xFFFF), diff = int32_t(seq) - local;
    if (local < 32768 && diff > 32768) {
      --roc;
      diff -= 65536;
    } else if (local >= 32768 && local - 32768 > int32_t(seq)) {
      ++roc;
      diff += 65536;
    }
    index = uint64_t(roc) << 16 | seq;
    delta = diff;
  }
  if (!s || delta > 0) return true;                        // new, or ahead of the window
  if (delta <= -int64_t(kRtpWindow)) return false;         // behind the window
  return !bit(s->rtp_seen, size_t(-delta));                // inside: refused if seen
}

namespace {

void note_rtp(std::array<uint64_t, 16>& seen, uint64_t& top, int64_t delta) {
  if (delta > 0) {
    top += uint64_t(delta);
    age(seen, uint64_t(delta));
    set_bit(seen, 0);
  } else {
    set_bit(seen, size_t(-delta));
  }
}

// IVs: GCM (12 bytes) = salt ^ (0 0 | SSRC | ROC | SEQ), SRTCP: (0 0 | SSRC | 0 0 | index);
// CM (16 bytes) = (salt | 0 0) ^ (0 0 0 0 | SSRC | 48-bit index | 0 0).
void gcm_iv(const uint8_t* salt, uint32_t ssrc, uint32_t hi, uint16_t lo, bool rtcp, uint8_t* iv) {
  std::memset(iv, 0, 12);
  store32(iv + 2, ssrc);
  if (rtcp) {
    store32(iv + 8, hi);
  } else {
    store32(iv + 6, hi);
    store16(iv + 10, lo);
  }
  for (size_t i = 0; i < 12; ++i) iv[i] ^= salt[i];
}

void cm_iv(const uint8_t* salt, uint32_t ssrc, uint64_t index48, uint8_t* iv) {
  std::memset(iv, 0, 16);
  store32(iv + 4, ssrc);
  store16(iv + 8, uint16_t(index48 >> 32));
  store32(iv + 10, uint32_t(index48));
  for (size_t i = 0; i < 14; ++i) iv[i] ^= salt[i];
}

}  // namespace

bool SrtpContext::protect_rtp(uint8_t* buf, size_t& len, size_t cap) {
  size_t hdr = srtp_header_length(buf, len);
  if (!outbound_ || hdr == 0 || cap < len + tag_len_) return false;
  uint32_t ssrc = load32(buf + 8);
  Stream* s = find(ssrc);
  if (!s) s = add(ssrc);
  uint64_t index;
  int64_t delta;
  bool fresh = rtp_index(s, load16(buf + 2), index, delta);
  // A repeat of an index in the window is allowed (a retransmission); one behind it is not.
  if (!fresh && delta <= -int64_t(kRtpWindow)) return false;
  if (fresh) note_rtp(s->rtp_seen, s->rtp_top, delta);
  uint32_t roc = uint32_t(index >> 16);
  if (aead_) {
    uint8_t iv[12];
    gcm_iv(rtp_->salt, ssrc, roc, uint16_t(index), false, iv);
    if (!gcm(rtp_->cipher, true, iv, buf, hdr, nullptr, 0, buf + hdr, len - hdr, buf + len)) return false;
  } else {
    uint8_t iv[16], roc_be[4];
    cm_iv(rtp_->salt, ssrc, index, iv);
    if (!ctr(rtp_->cipher, iv, buf + hdr, len - hdr)) return false;
    store32(roc_be, roc);
    hmac80(rtp_->inner, rtp_->outer, buf, len, roc_be, 4, buf + len);
  }
  len += tag_len_;
  return true;
}

bool SrtpContext::unprotect_rtp(uint8_t* buf, size_t& len) {
  size_t hdr = srtp_header_length(buf, len);
  if (outbound_ || hdr == 0 || len - hdr < tag_len_) return false;
  uint32_t ssrc = load32(buf + 8);
  Stream* s = find(ssrc);
  uint64_t index;
  int64_t delta;
  if (!rtp_index(s, load16(buf + 2), index, delta)) return false;
  uint32_t roc = uint32_t(index >> 16);
  size_t body = len - tag_len_;
  if (aead_) {
    uint8_t iv[12];
    gcm_iv(rtp_->salt, ssrc, roc, uint16_t(index), false, iv);
    if (!gcm(rtp_->cipher, false, iv, buf, hdr, nullptr, 0, buf + hdr, body - hdr, buf + body)) return false;
  } else {
    uint8_t iv[16], roc_be[4], tag[kHmacTag];
    store32(roc_be, roc);
    hmac80(rtp_->inner, rtp_->outer, buf, body, roc_be, 4, tag);
    if (CRYPTO_memcmp(tag, buf + body, kHmacTag) != 0) return false;
    cm_iv(rtp_->salt, ssrc, index, iv);
    if (!ctr(rtp_->cipher, iv, buf + hdr, body - hdr)) return false;
  }
  // Only a packet that passed may make state for its SSRC.
  if (!s) s = add(ssrc);
  note_rtp(s->rtp_seen, s->rtp_top, delta);
  len = body;
  return true;
}

bool SrtpContext::protect_rtcp(uint8_t* buf, size_t& len, size_t cap) {
  if (!outbound_ || len < 8 || cap < len + 4 + tag_len_) return false;
  uint32_t ssrc = load32(buf + 4);
  Stream* s = find(ssrc);
  if (!s) s = add(ssrc);
  if (s->rtcp_index >= 0x7FFFFFFFu) return false;  // the index space is spent
  uint32_t index = ++s->rtcp_index;
  uint8_t trailer[4];
  store32(trailer, kSrtcpE | index);
  if (aead_) {
    // Header, payload, tag, then E and the index.
    uint8_t iv[12];
    gcm_iv(rtcp_->salt, ssrc, index, 0, true, iv);
    if (!gcm(rtcp_->cipher, true, iv, buf, 8, trailer, 4, buf + 8, len - 8, buf + len)) return false;
    std::memcpy(buf + len + kGcmTag, trailer, 4);
  } else {
    // Header, payload, E and the index, then the tag over all of that.
    uint8_t iv[16];
    cm_iv(rtcp_->salt, ssrc, index, iv);
    if (!ctr(rtcp_->cipher, iv, buf + 8, len - 8)) return false;
    std::memcpy(buf + len, trailer, 4);
    hmac80(rtcp_->inner, rtcp_->outer, buf, len + 4, nullptr, 0, buf + len + 4);
  }
  len += 4 + tag_len_;
  return true;
}

namespace {

// The SRTCP window: bit i = index start + i.
bool rtcp_fresh(uint32_t start, const std::array<uint64_t, 2>& seen, uint32_t index) {
  if (index >= uint64_t(start) + kRtcpWindow) return true;
  if (index < start) return false;
  uint32_t i = index - start;
  return !((seen[i / 64] >> (i % 64)) & 1);
}

void note_rtcp(uint32_t& start, std::array<uint64_t, 2>& seen, uint32_t index) {
  uint32_t d = index - start;
  if (d >= kRtcpWindow) {
    uint32_t shift = d - (kRtcpWindow - 1);
    if (shift >= kRtcpWindow) {
      seen = {0, 0};
    } else if (shift >= 64) {
      seen = {seen[1] >> (shift - 64), 0};
    } else if (shift > 0) {
      seen = {seen[0] >> shift | seen[1] << (64 - shift), seen[1] >> shift};
    }
    start += shift;
    d = kRtcpWindow - 1;
  }
  seen[d / 64] |= uint64_t(1) << (d % 64);
}

}  // namespace

bool SrtpContext::unprotect_rtcp(uint8_t* buf, size_t& len) {
  if (outbound_ || len < 8 + 4 + tag_len_) return false;
  uint32_t ssrc = load32(buf + 4);
  Stream* s = find(ssrc);
  size_t body;
  uint8_t* trailer;
  if (aead_) {
    body = len - kGcmTag - 4;
    trailer = buf + len - 4;
  } else {
    body = len - 4 - kHmacTag;
    trailer = buf + body;
  }
  uint32_t t = load32(trailer), index = t & 0x7FFFFFFFu;
  bool encrypted = (t & kSrtcpE) != 0;
  if (!rtcp_fresh(s ? s->rtcp_index : 0, s ? s->rtcp_seen : std::array<uint64_t, 2>{}, index)) return false;
  if (aead_) {
    // Without E the packet is only authenticated: all of it is associated data.
    uint8_t iv[12];
    gcm_iv(rtcp_->salt, ssrc, index, 0, true, iv);
    size_t aad = encrypted ? 8 : body;
    if (!gcm(rtcp_->cipher, false, iv, buf, aad, trailer, 4, buf + aad, body - aad, buf + body)) return false;
  } else {
    // Every packet we take is encrypted.
    uint8_t tag[kHmacTag], iv[16];
    if (!encrypted) return false;
    hmac80(rtcp_->inner, rtcp_->outer, buf, body + 4, nullptr, 0, tag);
    if (CRYPTO_memcmp(tag, buf + body + 4, kHmacTag) != 0) return false;
    cm_iv(rtcp_->salt, ssrc, index, iv);
    if (!ctr(rtcp_->cipher, iv, buf + 8, body - 8)) return false;
  }
  if (!s) s = add(ssrc);
  note_rtcp(s->rtcp_index, s->rtcp_seen, index);
  len = body;
  return true;
}

}  // namespace rtc
