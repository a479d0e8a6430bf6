#pragma once
// Time-limited relay credentials derived from the shared secret: the user name is
// "<expiry unix seconds>:<user part>", the password Base64(HMAC-SHA1(secret, user name)).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::turn {

struct Credentials {
  std::string username;
  std::string password;
};

// 32 random bytes in standard Base64 (44 characters).
Result<std::string> GenerateSharedSecret();

// Credentials valid until now + lifetime for `user_part`.
Result<Credentials> MakeCredentials(std::string_view secret, std::chrono::seconds lifetime,
                                    std::string_view user_part, int64_t now_unix);

// The password of a user name under `secret`.
std::string PasswordFor(std::string_view secret, std::string_view username);

struct ParsedUsername {
  int64_t expiry = 0;
  std::string_view user_part;
};
// Splits at the first ':'; nullopt when the part before it is not a decimal number.
std::optional<ParsedUsername> ParseUsername(std::string_view username);

int64_t unix_now();

}  // namespace qirova::turn
