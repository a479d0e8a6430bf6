#pragma once
// Access tokens: compact JWS (HS256 when issuing; the HMAC family when verifying)
// whose claims carry the user id and the issue time to the millisecond.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/timeutil.h"

namespace qirova::auth {

// Error codes of refused tokens; callers test the code (it survives wrapping).
inline constexpr std::string_view kErrInvalidToken = "INVALID_TOKEN";
inline constexpr std::string_view kErrTokenAccountBanned = "TOKEN_ACCOUNT_BANNED";
inline constexpr std::string_view kErrTokenPredatesCredentials = "TOKEN_PREDATES_CREDENTIALS";
inline constexpr std::string_view kErrTokenAccountGone = "TOKEN_ACCOUNT_GONE";

Error ErrInvalidToken();               // "invalid or expired token"
Error ErrTokenAccountBanned();         // "the token's account is banned"
Error ErrTokenPredatesCredentials();   // "the token was issued before the account's last password change"
Error ErrTokenAccountGone();           // "the token's account no longer exists"
inline bool is_error(const Error& e, std::string_view code) { return e.code == code; }

// The claim set, in the order the members are written. Empty / zero members are left out.
struct AccessClaims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  int64_t exp = 0;
  int64_t nbf = 0;
  int64_t iat = 0;
  std::string jti;
  int64_t iat_ms = 0;

  // The registered-claim questions a JWT library asks.
  const std::vector<std::string>& GetAudience() const { return aud; }
  int64_t GetExpirationTime() const { return exp; }
  int64_t GetIssuedAt() const { return iat; }
  const std::string& GetIssuer() const { return iss; }
  int64_t GetNotBefore() const { return nbf; }
  const std::string& GetSubject() const { return sub; }
};

// Unix milliseconds of the zero time (year 1), what a token without issue time counts as.
inline constexpr int64_t kZeroTimeMs = -62135596800000LL;

struct IssuedAt {
  int64_t unix_ms = kZeroTimeMs;  // the issue time
  bool fine = false;              // true when it came from iat_ms
};

struct VerifiedToken {
  std::string user_id;
  IssuedAt issued_at;
};

Result<std::string> GenerateAccessToken(std::string_view user_id, std::string_view secret, int minutes);
Result<std::string> GenerateAccessTokenAt(std::string_view user_id, std::string_view secret, int minutes,
                                          time::TimePoint now);

// Verifies the signature (HS256/384/512 under the secret) and exp/nbf without leeway.
Result<VerifiedToken> ParseTokenIssuedAt(std::string_view token, std::string_view secret);
Result<VerifiedToken> ParseTokenIssuedAtAt(std::string_view token, std::string_view secret, time::TimePoint now);

// Whether a token issued at `t` is older than the account's last credential change.
bool IssuedBeforeCredentialsChange(const IssuedAt& t, std::optional<time::TimePoint> changed_at);

// Signs an arbitrary claim set with the named HMAC algorithm (tests and tools).
Result<std::string> SignClaims(const AccessClaims& c, std::string_view alg, std::string_view secret);

}  // namespace qirova::auth
