/*
 * Reads and writes STUN messages in a caller's buffer. Message::parse checks the header and walks
 * the attributes once, keeping a table of views plus the offsets of MESSAGE-INTEGRITY and
 * FINGERPRINT; the accessors search that table and decode on demand. The input buffer must
 * therefore outlive the Message. Builder appends in call order, integrity before fingerprint
 * because each covers the bytes in front of it, and finish writes the final length. Both
 * directions share the HMAC and CRC helpers.
 */
#include "rtc/stun.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

namespace rtc::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;

uint32_t crc32_of(Bytes b) {
  return uint32_t(::crc32(::crc32(0, nullptr, 0), b.data(), uInt(b.size())));
}

// HMAC-SHA1 over `prefix` where the header's length field is replaced by `len`.
void hmac_with_length(Bytes key, Bytes prefix, uint16_t len, uint8_t out[20]) {
  // The length goes into a copy of the header, so the caller's buffer stays as it is. The prefix
  // must hold at least the 20 header bytes, or the subtraction below wraps.
  uint8_t hdr[kHeaderSize];
  std::memcpy(hdr, prefix.data(), kHeaderSize);
  store16(hdr + 2, len);
  // Fetched once and kept for the whole process; only the context is made per call.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA1"), 0),
                         OSSL_PARAM_construct_end()};
  size_t outl = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, hdr, kHeaderSize);
  EVP_MAC_update(ctx, prefix.data() + kHeaderSize, prefix.size() - kHeaderSize);
  EVP_MAC_final(ctx, out, &outl, 20);
  EVP_MAC_CTX_free(ctx);
}

// The size must match the family byte: 8 bytes for IPv4, 20 for IPv6. With xored set, a port field
// of 0x2C84 becomes 0x2C84 ^ 0x2112 = 0x0D96, which is 3478.
std::optional<Address> decode_address(Bytes v, bool xored, const TxId& txid) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  Address a;
  a.port = load16(v.data() + 2);
  if (xored) a.port ^= uint16_t(kMagicCookie >> 16);
  uint8_t mask[16];
  // IPv4 uses only the first four mask bytes, the cookie; IPv6 also needs the transaction ID.
  store32(mask, kMagicCookie);
  std::memcpy(mask + 4, txid.data(), 12);
  if (family == 0x01) {
    if (v.size() != 8) return std::nullopt;
    for (int i = 0; i < 4; ++i) a.ip[i] = uint8_t(v[4 + i] ^ (xored ? mask[i] : 0));
  } else if (family == 0x02) {
    if (v.size() != 20) return std::nullopt;
    a.v6 = true;
    for (int i = 0; i < 16; ++i) a.ip[i] = uint8_t(v[4 + i] ^ (xored ? mask[i] : 0));
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

std::optional<Message> Message::parse(Bytes data) {
  if (data.size() < kHeaderSize || (data[0] & 0xC0) != 0) return std::nullopt;
  if (load32(data.data() + 4) != kMagicCookie) return std::nullopt;
  size_t len = load16(data.data() + 2);
  // The datagram must be exactly one message: a length field of 8 needs 28 bytes, and trailing
  // bytes are refused.
  if (len % 4 != 0 || len + kHeaderSize != data.size()) return std::nullopt;
  Message m;
  m.type_ = load16(data.data());
  std::memcpy(m.txid_.data(), data.data() + 8, 12);
  m.raw_ = data;
  size_t off = kHeaderSize;
  while (off < data.size()) {
    if (data.size() - off < 4) return std::nullopt;
    uint16_t t = load16(data.data() + off);
    size_t alen = load16(data.data() + off + 2);
    // Values are padded to four bytes, so a length of 5 takes up 8; the stored span keeps the true
    // length.
    size_t padded = (alen + 3) & ~size_t(3);
    if (data.size() - off - 4 < padded) return std::nullopt;
    if (m.fingerprint_off_ != 0) return std::nullopt;  // nothing may follow FINGERPRINT
    // FINGERPRINT is tested first so that one after MESSAGE-INTEGRITY is still recorded. Offset 0
    // can mean absent because attributes start at 20.
    if (t == kFingerprint) {
      if (alen != 4) return std::nullopt;
      m.fingerprint_off_ = off;
    } else if (m.integrity_off_ != 0) {
      // Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored.
      off += 4 + padded;
      continue;
    } else if (t == kMessageIntegrity) {
      if (alen != 20) return std::nullopt;
      m.integrity_off_ = off;
    }
    // A message with more than 32 stored attributes is refused whole; those skipped after
    // MESSAGE-INTEGRITY don't count.
    if (m.count_ == kMaxAttrs) return std::nullopt;
    m.attrs_[m.count_++] = Attr{t, data.subspan(off + 4, alen)};
    off += 4 + padded;
  }
  return m;
}

// With duplicates the first one wins.
const Attr* Message::find(uint16_t type) const {
  for (size_t i = 0; i < count_; ++i)
    if (attrs_[i].type == type) return &attrs_[i];
  return nullptr;
}

std::optional<std::string_view> Message::text(uint16_t type) const {
  const Attr* a = find(type);
  if (!a) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<uint32_t> Message::u32(uint16_t type) const {
  const Attr* a = find(type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return load32(a->value.data());
}

std::optional<Address> Message::xor_address(uint16_t type) const {
  const Attr* a = find(type);
  return a ? decode_address(a->value, true, txid_) : std::nullopt;
}

std::optional<Address> Message::plain_address(uint16_t type) const {
  const Attr* a = find(type);
  return a ? decode_address(a->value, false, txid_) : std::nullopt;
}

std::optional<std::pair<int, std::string_view>> Message::error_code() const {
  const Attr* a = find(kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Bytes 4 and 1 give 4 * 100 + 1 = 401.
  int code = (a->value[2] & 0x07) * 100 + a->value[3];
  auto reason = a->value.subspan(4);
  return std::pair{code, std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size())};
}

bool Message::check_integrity(Bytes key) const {
  if (integrity_off_ == 0) return false;
  uint8_t mac[20];
  // The length must run to the end of MESSAGE-INTEGRITY (24 bytes with its header) and no further:
  // at offset 60 it is 60 + 24 - 20 = 64. parse made sure that the 20 bytes compared below exist.
  hmac_with_length(key, raw_.first(integrity_off_), uint16_t(integrity_off_ + 24 - kHeaderSize), mac);
  return CRYPTO_memcmp(mac, raw_.data() + integrity_off_ + 4, 20) == 0;
}

bool Message::check_fingerprint() const {
  if (fingerprint_off_ == 0) return false;
  // The length field already covers FINGERPRINT, since it is the last attribute.
  uint32_t want = crc32_of(raw_.first(fingerprint_off_)) ^ kFingerprintXor;
  return load32(raw_.data() + fingerprint_off_ + 4) == want;
}

Builder::Builder(MutBytes out, uint16_t type, const TxId& txid) : w_(out), txid_(txid) {
  w_.u16(type);
  w_.u16(0);
  w_.u32(kMagicCookie);
  w_.bytes(txid);
}

void Builder::set_length(size_t body_len) {
  if (w_.ok()) store16(w_.at(2), uint16_t(body_len));
}

void Builder::attr(uint16_t type, Bytes value) {
  // A value too long for the 16-bit length field makes an impossible reservation instead of being
  // cut.
  if (value.size() > 0xFFFF) { w_.reserve(SIZE_MAX); return; }
  w_.u16(type);
  w_.u16(uint16_t(value.size()));
  w_.bytes(value);
  // A 5-byte value gets 3 zeros, an 8-byte one none; the length written above leaves them out.
  w_.zeros((4 - value.size() % 4) % 4);
}

void Builder::text(uint16_t type, std::string_view value) { attr(type, key_bytes(value)); }

void Builder::u32(uint16_t type, uint32_t value) {
  uint8_t b[4];
  store32(b, value);
  attr(type, b);
}

void Builder::u64(uint16_t type, uint64_t value) {
  uint8_t b[8];
  store32(b, uint32_t(value >> 32));
  store32(b + 4, uint32_t(value));
  attr(type, b);
}

void Builder::xor_address(uint16_t type, const Address& a) {
  uint8_t b[20] = {};
  b[1] = a.v6 ? 0x02 : 0x01;
  store16(b + 2, uint16_t(a.port ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  store32(mask, kMagicCookie);
  std::memcpy(mask + 4, txid_.data(), 12);
  size_t n = a.v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) b[4 + i] = uint8_t(a.ip[i] ^ mask[i]);
  attr(type, Bytes(b, 4 + n));
}

void Builder::error_code(int code, std::string_view reason) {
  uint8_t b[4 + 128] = {};
  // A reason over 128 bytes is cut to fit the local buffer.
  size_t rl = std::min<size_t>(reason.size(), 128);
  b[2] = uint8_t((code / 100) & 0x07);
  b[3] = uint8_t(code % 100);
  std::memcpy(b + 4, reason.data(), rl);
  attr(kErrorCode, Bytes(b, 4 + rl));
}

void Builder::integrity(Bytes key) {
  if (!w_.ok()) return;
  size_t off = w_.size();
  uint8_t mac[20];
  // Length as if MESSAGE-INTEGRITY were the last attribute.
  hmac_with_length(key, Bytes(w_.at(0), off), uint16_t(off + 24 - kHeaderSize), mac);
  attr(kMessageIntegrity, mac);
}

void Builder::fingerprint() {
  if (!w_.ok()) return;
  size_t off = w_.size();
  // The CRC covers the header, so the length must already include this 8-byte attribute: at offset
  // 84 it becomes 84 + 8 - 20 = 72.
  set_length(off + 8 - kHeaderSize);
  uint32_t crc = crc32_of(Bytes(w_.at(0), off)) ^ kFingerprintXor;
  u32(kFingerprint, crc);
}

size_t Builder::finish() {
  if (!w_.ok()) return 0;
  // After fingerprint this writes the same value again; without it, this is the only place the
  // length is set.
  set_length(w_.size() - kHeaderSize);
  return w_.size();
}

std::array<uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                      std::string_view password) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, username.data(), username.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, realm.data(), realm.size());
  EVP_DigestUpdate(ctx, ":", 1);
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

size_t build_error(MutBytes out, const TxId& txid, uint16_t type, int code, std::string_view reason) {
  Builder b(out, type, txid);
  b.error_code(code, reason);
  b.fingerprint();
  return b.finish();
}

TxId random_txid() {
  TxId t;
  RAND_bytes(t.data(), int(t.size()));
  return t;
}

}  // namespace rtc::stun
