#pragma once
// Secure randomness, digests and MACs (OpenSSL underneath).
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qirova::crypto {

std::string random_bytes(size_t n);
// Four bytes of CSPRNG output from a per-thread buffer refilled in bulk: for values made at
// request rate (request ids), where one generator call each would cost more than the request.
// A forked child never sees its parent's buffered bytes.
uint32_t random_u32();
// Lower-case UUID version 4: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hmac_sha384(std::string_view key, std::string_view data);
std::string hmac_sha512(std::string_view key, std::string_view data);
// HMAC-SHA256 under one key, with the key's pad blocks hashed once: for a key that
// signs or checks many messages. mac() is safe to call from several threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  std::string mac(std::string_view data) const;  // raw 32 bytes

 private:
  evp_md_ctx_st* inner_;
  evp_md_ctx_st* outer_;
};

// Constant-time comparison (length is not secret).
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace qirova::crypto
