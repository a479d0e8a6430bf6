#pragma once
// The one STUN codec (RFC 5389/8489): parse and build messages, XOR addresses,
// short- and long-term MESSAGE-INTEGRITY, FINGERPRINT and ERROR-CODE. Parsing never
// allocates; a parsed message points into the caller's buffer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/address.h"
#include "rtc/bytes.h"

namespace rtc::stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;

// Message types (method | class).
enum MsgType : uint16_t {
  kBindingRequest = 0x0001,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
  kBindingIndication = 0x0011,
};

enum AttrType : uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kUnknownAttributes = 0x000A,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kData = 0x0013,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kRequestedTransport = 0x0019,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kSoftware = 0x8022,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

using TxId = std::array<uint8_t, 12>;

struct Attr {
  uint16_t type = 0;
  Bytes value;
};

// True when the datagram's first byte puts it in the STUN range (RFC 7983: 0..3).
inline bool looks_like_stun(Bytes d) { return !d.empty() && d[0] <= 3; }

class Message {
 public:
  static constexpr size_t kMaxAttrs = 32;

  // Checks the header, the cookie, the length and every attribute's bounds.
  static std::optional<Message> parse(Bytes data);

  uint16_t type() const { return type_; }
  uint16_t method() const { return type_ & 0x3EEF; }
  const TxId& txid() const { return txid_; }
  Bytes raw() const { return raw_; }

  const Attr* find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type) != nullptr; }
  std::optional<std::string_view> text(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<Address> xor_address(uint16_t type) const;
  std::optional<Address> plain_address(uint16_t type) const;
  // ERROR-CODE as class*100+number, with its reason phrase.
  std::optional<std::pair<int, std::string_view>> error_code() const;
  size_t attr_count() const { return count_; }
  const Attr& attr(size_t i) const { return attrs_[i]; }

  bool has_integrity() const { return integrity_off_ != 0; }
  bool has_fingerprint() const { return fingerprint_off_ != 0; }
  // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY with the length adjusted.
  bool check_integrity(Bytes key) const;
  bool check_fingerprint() const;

 private:
  uint16_t type_ = 0;
  TxId txid_{};
  Bytes raw_;
  std::array<Attr, kMaxAttrs> attrs_{};
  size_t count_ = 0;
  size_t integrity_off_ = 0;    // offset of the MESSAGE-INTEGRITY attribute header
  size_t fingerprint_off_ = 0;  // offset of the FINGERPRINT attribute header
};

// Builds one message into a caller buffer. Add MESSAGE-INTEGRITY and then FINGERPRINT last.
class Builder {
 public:
  Builder(MutBytes out, uint16_t type, const TxId& txid);
  void attr(uint16_t type, Bytes value);
  void text(uint16_t type, std::string_view value);
  void u32(uint16_t type, uint32_t value);
  void u64(uint16_t type, uint64_t value);
  void flag(uint16_t type) { attr(type, {}); }
  void xor_address(uint16_t type, const Address& a);
  void error_code(int code, std::string_view reason);
  void integrity(Bytes key);
  void fingerprint();
  // Total size, or 0 when the buffer was too small.
  size_t finish();

 private:
  void set_length(size_t body_len);
  Writer w_;
  TxId txid_;
};

// The long-term credential key: MD5(username ":" realm ":" password).
std::array<uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                      std::string_view password);
inline Bytes key_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
TxId random_txid();
// An error answer to a request (ERROR-CODE and FINGERPRINT, no integrity); 0 when `out` is too small.
size_t build_error(MutBytes out, const TxId& txid, uint16_t type, int code, std::string_view reason);

}  // namespace rtc::stun
