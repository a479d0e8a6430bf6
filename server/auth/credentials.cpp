/*
 * Makes refresh tokens and hashes them in hex, two independent steps without shared state.
 */
#include "auth/credentials.h"

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::auth {

Result<std::string> GenerateRefreshToken() { return enc::hex(crypto::random_bytes(32)); }

std::string HashToken(std::string_view token) { return crypto::sha256_hex(token); }

}  // namespace qirova::auth
