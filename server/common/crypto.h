#pragma once
// Secure randomness, digests and MACs (OpenSSL underneath).
#include <string>
#include <string_view>

namespace qirova::crypto {

std::string random_bytes(size_t n);
// Lower-case UUID version 4: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hmac_sha384(std::string_view key, std::string_view data);
std::string hmac_sha512(std::string_view key, std::string_view data);
// Constant-time comparison (length is not secret).
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace qirova::crypto
