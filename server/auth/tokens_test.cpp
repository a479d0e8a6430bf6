/*
 * Covers access tokens, refresh tokens and the comparison of a token's issue time with a
 * credentials change. Most token tests sign claims and parse them again with an explicit clock, so
 * expiry can be tested to the millisecond. The parsed issue time is either fine, from iat_ms, or
 * coarse, from iat in whole seconds, and the comparison depends on which it is.
 */
#include <gtest/gtest.h>

#include <set>

#include "auth/credentials.h"
#include "auth/jwt.h"
#include "common/crypto.h"
#include "common/encoding.h"

using namespace qirova;
using namespace qirova::auth;

namespace {
const std::string kSecret = "test-secret-0123456789abcdef0123456789abcdef";

time::TimePoint at_ms(int64_t ms) { return time::from_unix_millis(ms); }

// Returns the decoded text between the first and the last dot: for "a.bc.d" the dots are at 1 and
// 4, so two characters from position 2 are taken.
std::string payload_of(const std::string& tok) {
  auto a = tok.find('.'), b = tok.rfind('.');
  return *enc::unbase64url(tok.substr(a + 1, b - a - 1));
}
}  // namespace

TEST(AccessToken, IssuesHs256WithClaimsInOrder) {
  // The extra 400 ms show which claims keep them: iat is cut to 1800000000 and iat_ms is not. The
  // lifetime is in minutes, so exp is 1800000000 + 60 * 60 = 1800003600.
  auto now = at_ms(1'800'000'000'400);
  auto tok = GenerateAccessTokenAt("u-1", kSecret, 60, now);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->substr(0, tok->find('.')), enc::base64url(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(tok->find('='), std::string::npos);
  EXPECT_EQ(payload_of(*tok), R"({"sub":"u-1","exp":1800003600,"iat":1800000000,"iat_ms":1800000000400})");

  auto v = ParseTokenIssuedAtAt(*tok, kSecret, now);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->user_id, "u-1");
  EXPECT_EQ(v->issued_at.unix_ms, 1'800'000'000'400);
  EXPECT_TRUE(v->issued_at.fine);
}

TEST(AccessToken, ExpiryIsExactWithoutLeeway) {
  auto now = at_ms(1'800'000'000'000);
  // One minute puts exp at 1800000060. The last millisecond before it is accepted, and the exact
  // second is already too late.
  auto tok = *GenerateAccessTokenAt("u", kSecret, 1, now);
  EXPECT_TRUE(ParseTokenIssuedAtAt(tok, kSecret, at_ms(1'800'000'059'999)));
  EXPECT_FALSE(ParseTokenIssuedAtAt(tok, kSecret, at_ms(1'800'000'060'000)));
}

TEST(AccessToken, RefusesForeignAlgorithmsAndTampering) {
  auto now = time::now();
  // Without iat_ms the parser has only whole seconds, so the issue time below is coarse and equals
  // iat * 1000.
  AccessClaims c;
  c.sub = "u";
  c.exp = time::unix_seconds(now) + 60;
  c.iat = time::unix_seconds(now);

  // HMAC family under the same secret verifies.
  for (auto alg : {"HS256", "HS384", "HS512"}) {
    auto t = SignClaims(c, alg, kSecret);
    ASSERT_TRUE(t);
    auto v = ParseTokenIssuedAtAt(*t, kSecret, now);
    ASSERT_TRUE(v) << alg << ": " << v.error().message;
    EXPECT_FALSE(v->issued_at.fine);
    EXPECT_EQ(v->issued_at.unix_ms, c.iat * 1000);
  }
  std::string good = *SignClaims(c, "HS256", kSecret);
  // Starts with the dot and holds payload and signature, so another header can be put in front.
  std::string body = good.substr(good.find('.'));
  std::string sig = good.substr(good.rfind('.') + 1);
  std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);

  struct Case { const char* name; std::string token; };
  std::vector<Case> cases = {
      {"wrong secret", *SignClaims(c, "HS256", "other-secret")},
      {"alg none", enc::base64url(R"({"alg":"none","typ":"JWT"})") + body},
      {"alg RS256", enc::base64url(R"({"alg":"RS256","typ":"JWT"})") + body},
      {"two segments", good.substr(0, good.rfind('.'))},
      {"four segments", good + ".x"},
      {"padded signature", good + "="},
      {"flipped payload", good.substr(0, good.find('.') + 1) + enc::base64url(R"({"sub":"admin","exp":99999999999})") +
                              "." + sig},
      {"not json", enc::base64url("{") + "." + payload + "." + sig},
      {"empty", ""},
  };
  for (auto& k : cases) EXPECT_FALSE(ParseTokenIssuedAtAt(k.token, kSecret, now)) << k.name;

  AccessClaims future = c;
  // A token that is not valid yet is refused even though its signature and expiry are good.
  future.nbf = time::unix_seconds(now) + 30;
  EXPECT_FALSE(ParseTokenIssuedAtAt(*SignClaims(future, "HS256", kSecret), kSecret, now));
  AccessClaims bad_sub = c;
  std::string t = *SignClaims(bad_sub, "HS256", kSecret);
  EXPECT_TRUE(ParseTokenIssuedAtAt(t, kSecret, now));
}

TEST(AccessToken, IssuedAtFallsBackToIatThenZero) {
  auto now = time::now();
  // With neither iat nor iat_ms the issue time becomes the zero time, which the comparison treats
  // as older than a change.
  AccessClaims c;
  c.sub = "u";
  c.exp = time::unix_seconds(now) + 60;
  auto v = ParseTokenIssuedAtAt(*SignClaims(c, "HS256", kSecret), kSecret, now);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->issued_at.unix_ms, kZeroTimeMs);
  EXPECT_FALSE(v->issued_at.fine);
}

TEST(CredentialsChange, FineAndCoarseComparison) {
  // 12:00:00.000 of some day in Unix milliseconds.
  const int64_t noon = 1'800'000'000'000;
  struct Case { int64_t issued; bool fine; std::optional<int64_t> change; bool older; };
  // Fine times compare by millisecond, and an equal stamp is not older. Coarse ones compare by
  // second: a token of second 0 survives a change at 900 ms, because it may have been issued after
  // it, but not one at 1000 ms. Without a recorded change no token is older.
  std::vector<Case> cases = {
      {noon + 400, true, noon + 401, true},
      {noon + 401, true, noon + 401, false},
      {noon + 402, true, noon + 401, false},
      {noon, false, noon + 900, false},
      {noon, false, noon + 1000, true},
      {noon + 400, true, std::nullopt, false},
      {kZeroTimeMs, false, noon, true},
  };
  for (auto& k : cases) {
    std::optional<time::TimePoint> ch;
    if (k.change) ch = at_ms(*k.change);
    EXPECT_EQ(IssuedBeforeCredentialsChange(IssuedAt{k.issued, k.fine}, ch), k.older)
        << k.issued << " fine=" << k.fine;
  }
  // A change stamp with sub-millisecond digits is cut down to the millisecond.
  auto ch = at_ms(noon + 401) + std::chrono::microseconds(700);
  // Compared uncut, 401 would be less than 401.7 and a token issued in the same millisecond would
  // be refused.
  EXPECT_FALSE(IssuedBeforeCredentialsChange(IssuedAt{noon + 401, true}, ch));
}

TEST(RefreshToken, FormAndDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = GenerateRefreshToken();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto h = HashToken(*t);
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(h, *t);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
  // A fixed SHA-256 value pins the digest: stored hashes would no longer match if the function
  // changed.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AccessToken, MacMatchesReferenceAcrossSecrets) {
  // The cached keyed contexts must follow a change of secret.
  AccessClaims c;
  c.sub = "u";
  // The first secret returns after the second, so a context kept from either earlier round would
  // give a wrong MAC.
  for (auto* secret : {"first-secret", "second-secret", "first-secret"}) {
    for (auto alg : {"HS256", "HS384", "HS512"}) {
      auto t = *SignClaims(c, alg, secret);
      std::string signing = t.substr(0, t.rfind('.'));
      std::string want = std::string(alg) == "HS256"   ? crypto::hmac_sha256(secret, signing)
                         : std::string(alg) == "HS384" ? crypto::hmac_sha384(secret, signing)
                                                       : crypto::hmac_sha512(secret, signing);
      EXPECT_EQ(t.substr(t.rfind('.') + 1), enc::base64url(want)) << alg << " " << secret;
      EXPECT_TRUE(ParseTokenIssuedAt(t, secret));
      // Checking with a foreign secret between correct ones also forces a switch of key on the
      // verifying side.
      EXPECT_FALSE(ParseTokenIssuedAt(t, "third-secret"));
    }
  }
}
