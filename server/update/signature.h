#pragma once
// Detached Ed25519 signatures of release files. The signed text binds the tag, the
// asset name, the size and the SHA-256, so a signature of one file never vouches
// for another.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::update {

inline constexpr size_t kSignatureFileLimit = 4096;

// "qirova-release-v1\n<tag>\n<asset>\n<size>\n<sha256 lower hex>\n"
std::string signed_release_text(std::string_view tag, std::string_view asset, int64_t size,
                                std::string_view sha256_hex);
// The 64 raw bytes from a signature file (base64, surrounding white space ignored).
Result<std::string> decode_signature_file(std::string_view body);
// True when `sig` verifies `msg` under one of the raw 32-byte keys.
bool verify_ed25519_any(std::string_view msg, std::string_view sig, const std::vector<std::string>& keys);

}  // namespace qirova::update
