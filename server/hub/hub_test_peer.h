#pragma once
// The directory's side, written for tests from the shared constants: it reads the key
// text, derives the probe key and key id, signs probes and checks answers.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "hub/protocol.h"

namespace qirova::hub::probe_peer {

struct Peer {
  std::string secret, probe_key, key_id;

  // nullopt when the text is not a well-formed key (prefix, alphabet, checksum).
  static std::optional<Peer> from_key(const std::string& text) {
    static const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    if (text.size() != 63 || text.compare(0, kKeyPrefix.size(), kKeyPrefix) != 0) return std::nullopt;
    std::string body = text.substr(7, 52), sum = text.substr(59);
    std::string secret;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
      auto v = alphabet.find(c);
      if (v == std::string::npos) return std::nullopt;
      acc = (acc << 5) | uint32_t(v);
      bits += 5;
      if (bits >= 8) {
        secret += char((acc >> (bits - 8)) & 0xFF);
        bits -= 8;
      }
    }
    if (secret.size() != 32) return std::nullopt;
    std::string d = crypto::sha256(std::string(kChecksumLabel) + secret);
    uint32_t v = (uint32_t(uint8_t(d[0])) << 12) | (uint32_t(uint8_t(d[1])) << 4) | (uint32_t(uint8_t(d[2])) >> 4);
    std::string want(4, '0');
    for (int i = 3; i >= 0; --i, v >>= 5) want[size_t(i)] = alphabet[v & 31];
    if (want != sum) return std::nullopt;
    Peer p;
    p.secret = secret;
    p.probe_key = crypto::hmac_sha256(secret, kProbeLabel);
    p.key_id = crypto::sha256_hex(std::string(kKeyIDLabel) + p.probe_key).substr(0, 16);
    return p;
  }

  // The seven headers of a probe signed with this key (`key_id` may be overridden).
  std::vector<std::pair<std::string, std::string>> probe(int64_t ts, const std::string& nonce,
                                                         const std::string& state = "listed",
                                                         const std::string& origin = "https://dir.example",
                                                         std::optional<std::string> key = std::nullopt) const {
    std::string kid = key.value_or(key_id);
    std::string input = std::string(kRequestLabel) + kid + "|" + origin + "|" + std::to_string(ts) + "|" + nonce + "|" + state;
    return {{"X-QiroHub-Version", "1"},     {"X-QiroHub-Key-Id", kid},
            {"X-QiroHub-Ts", std::to_string(ts)}, {"X-QiroHub-Nonce", nonce},
            {"X-QiroHub-Origin", origin},   {"X-QiroHub-State", state},
            {"X-QiroHub-Mac", enc::base64url(crypto::hmac_sha256(probe_key, input))}};
  }

  bool answer_ok(const std::string& nonce, const std::string& body, const std::string& mac,
                 const std::string& origin = "https://dir.example") const {
    std::string input = std::string(kResponseLabel) + key_id + "|" + origin + "|" + nonce + "|" + crypto::sha256_hex(body);
    return enc::base64url(crypto::hmac_sha256(probe_key, input)) == mac;
  }
};

// 32 lower-case hex digits from a counter.
inline std::string nonce(uint64_t n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", 0xabcdull, static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace qirova::hub::probe_peer
