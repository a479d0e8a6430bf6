#pragma once
// Refresh tokens: 32 random bytes as 64 lower-case hex characters. Only their
// SHA-256 digest is ever stored.
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::auth {

Result<std::string> GenerateRefreshToken();
// SHA-256 of the token's text as 64 lower-case hex characters.
std::string HashToken(std::string_view token);

}  // namespace qirova::auth
