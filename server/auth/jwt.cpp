/*
 * Signs and verifies access tokens as JWTs with an HMAC. Signing writes the claims as JSON, joins
 * them to the header and appends the MAC of that text; verifying splits the token, checks
 * algorithm and signature, and only then reads the claims and tests the times. Both directions go
 * through mac, which copies a keyed context cached per thread, so no lock is needed. A verified
 * token yields the user id and, if present, the issue time; comparing that with a password change
 * is a separate call to IssuedBeforeCredentialsChange.
 */
#include "auth/jwt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::auth {
namespace json = boost::json;

Error ErrInvalidToken() { return Error{std::string(kErrInvalidToken), "invalid or expired token"}; }
Error ErrTokenAccountBanned() { return Error{std::string(kErrTokenAccountBanned), "the token's account is banned"}; }
Error ErrTokenPredatesCredentials() {
  return Error{std::string(kErrTokenPredatesCredentials),
               "the token was issued before the account's last password change"};
}
Error ErrTokenAccountGone() { return Error{std::string(kErrTokenAccountGone), "the token's account no longer exists"}; }

namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: every token we issue starts with it.
const std::string& hs256_header_b64() {
  static const std::string h = enc::base64url(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

// A keyed HMAC context per thread, algorithm and secret: copying a keyed context is
// much cheaper than keying a new one, and every request verifies a token.
struct KeyedMac {
  // Kept beside the context to notice a changed secret, as a keyed context cannot be compared with
  // a key.
  std::string secret;
  EVP_MAC_CTX* ctx = nullptr;
  ~KeyedMac() { EVP_MAC_CTX_free(ctx); }
};

// Slot and digest must be passed as a fixed pair, because the cache hit compares only the secret.
// Each slot holds one secret; another one replaces it. The cache keeps ownership of the returned
// context, so callers must neither free nor use it up. Null means that keying failed.
EVP_MAC_CTX* keyed_ctx(int slot, const char* digest, std::string_view key) {
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local KeyedMac cache[3];
  KeyedMac& k = cache[slot];
  if (k.ctx && k.secret == key) return k.ctx;
  EVP_MAC_CTX_free(k.ctx);
  // Cleared before the steps that can fail; otherwise the next call or the thread's end would meet
  // a freed pointer.
  k.ctx = nullptr;
  if (!hmac) return nullptr;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  if (!c || EVP_MAC_init(c, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
    EVP_MAC_CTX_free(c);
    return nullptr;
  }
  // Stored only after a successful init, so a cached context is always ready to copy.
  k.ctx = c;
  k.secret = std::string(key);
  return c;
}

// Returns the raw MAC bytes, 32 for HS256, or nothing for an algorithm outside the three listed or
// a failed library call.
std::optional<std::string> mac(std::string_view alg, std::string_view key, std::string_view data) {
  int slot;
  const char* digest;
  if (alg == "HS256") slot = 0, digest = "SHA256";
  else if (alg == "HS384") slot = 1, digest = "SHA384";
  else if (alg == "HS512") slot = 2, digest = "SHA512";
  else return std::nullopt;
  EVP_MAC_CTX* base = keyed_ctx(slot, digest, key);
  // Work is done on a copy because update and final change the context, and the cached one must
  // stay freshly keyed.
  EVP_MAC_CTX* c = base ? EVP_MAC_CTX_dup(base) : nullptr;
  if (!c) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  bool ok = EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(c, out, &n, sizeof out) == 1;
  EVP_MAC_CTX_free(c);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), n);
}

// The value is quoted and escaped by the serializer, but the key is written as it stands and must
// need no escaping.
void put_string(std::string& out, std::string_view key, std::string_view v, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
  out += json::serialize(json::string_view(v.data(), v.size()));
}
void put_int(std::string& out, std::string_view key, int64_t v, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(v);
}

// Empty texts and zero numbers are left out, and the order of members is fixed by the code. With
// sub "7", iat 1000, exp 1900 and iat_ms 1000000 the result is
// {"sub":"7","exp":1900,"iat":1000,"iat_ms":1000000}. A single audience is written as a text,
// several as an array.
std::string claims_json(const AccessClaims& c) {
  std::string out = "{";
  bool first = true;
  if (!c.iss.empty()) put_string(out, "iss", c.iss, first);
  if (!c.sub.empty()) put_string(out, "sub", c.sub, first);
  if (c.aud.size() == 1) {
    put_string(out, "aud", c.aud[0], first);
  } else if (!c.aud.empty()) {
    if (!first) out += ',';
    first = false;
    json::array a;
    for (auto& s : c.aud) a.emplace_back(s);
    out += "\"aud\":" + json::serialize(a);
  }
  if (c.exp) put_int(out, "exp", c.exp, first);
  if (c.nbf) put_int(out, "nbf", c.nbf, first);
  if (c.iat) put_int(out, "iat", c.iat, first);
  if (!c.jti.empty()) put_string(out, "jti", c.jti, first);
  if (c.iat_ms) put_int(out, "iat_ms", c.iat_ms, first);
  out += '}';
  return out;
}

// A NumericDate: any JSON number, in seconds.
std::optional<double> numeric_date(const json::value& v) {
  if (v.is_int64()) return double(v.get_int64());
  if (v.is_uint64()) return double(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// The code is left empty; only the message tells which step refused the token.
Error invalid(std::string msg) { return Error{"", std::move(msg)}; }

std::optional<std::string> decode_segment(std::string_view seg) {
  // The compact form never carries padding.
  if (seg.find('=') != std::string_view::npos) return std::nullopt;
  return enc::unbase64url(seg);
}

}  // namespace

// The MAC covers the encoded header, the dot and the encoded claims exactly as sent. An
// unsupported algorithm gets a header but then fails in mac, so no token comes out.
Result<std::string> SignClaims(const AccessClaims& c, std::string_view alg, std::string_view secret) {
  std::string head = (alg == "HS256") ? hs256_header_b64()
                                      : enc::base64url(std::string(R"({"alg":")") + std::string(alg) +
                                                       R"(","typ":"JWT"})");
  std::string signing = head + "." + enc::base64url(claims_json(c));
  auto sig = mac(alg, secret, signing);
  if (!sig) return fail("signing method " + std::string(alg) + " is unavailable");
  return signing + "." + enc::base64url(*sig);
}

Result<std::string> GenerateAccessTokenAt(std::string_view user_id, std::string_view secret, int minutes,
                                          time::TimePoint now) {
  AccessClaims c;
  c.sub = std::string(user_id);
  c.iat = time::unix_seconds(now);
  c.exp = time::unix_seconds(now + std::chrono::minutes(minutes));
  // The millisecond stamp lets a token be ordered against a password change within the same
  // second, which iat alone cannot do.
  c.iat_ms = time::unix_millis(now);
  return SignClaims(c, "HS256", secret);
}

Result<std::string> GenerateAccessToken(std::string_view user_id, std::string_view secret, int minutes) {
  return GenerateAccessTokenAt(user_id, secret, minutes, time::now());
}

namespace {

// The header's algorithm; the fast path is the header we issue.
Result<std::string> token_algorithm(std::string_view h64) {
  // Compares encoded text, which spares a decode and a parse; an equivalent header written
  // differently takes the slower path below.
  if (h64 == hs256_header_b64()) return std::string("HS256");
  auto hraw = decode_segment(h64);
  if (!hraw) return fail(invalid("token is malformed: could not base64 decode header"));
  boost::system::error_code ec;
  json::value hv = json::parse(*hraw, ec);
  if (ec || !hv.is_object()) return fail(invalid("token is malformed: could not JSON decode header"));
  auto* a = hv.as_object().if_contains("alg");
  // A missing or non-text alg becomes an empty name, which the caller refuses as an unexpected
  // method.
  return a && a->is_string() ? std::string(a->get_string()) : std::string();
}

struct TokenClaims {
  std::string sub;
  // Optional, because a date of 0 differs from an absent one: exp 0 has expired, while no exp sets
  // no limit.
  std::optional<double> exp, nbf, iat;
  int64_t iat_ms = 0;
};

// Claim types: a claim of the wrong type refuses the token.
Result<TokenClaims> read_claims(const json::object& o) {
  TokenClaims c;
  if (auto* v = o.if_contains("sub")) {
    if (!v->is_string()) return fail(invalid("token has invalid claims: sub"));
    c.sub = std::string(v->get_string());
  }
  // These two are checked for type and then dropped. Unlike the dates below, a null here is
  // refused.
  for (const char* k : {"iss", "jti"}) {
    if (auto* v = o.if_contains(k); v && !v->is_string()) return fail(invalid(std::string("token has invalid claims: ") + k));
  }
  // Only the form is checked: a text or an array of texts, which may be empty.
  if (auto* v = o.if_contains("aud")) {
    bool ok = v->is_string();
    if (v->is_array()) {
      ok = true;
      for (auto& e : v->get_array()) ok = ok && e.is_string();
    }
    if (!ok) return fail(invalid("token has invalid claims: aud"));
  }
  for (auto [k, dst] : {std::pair{"exp", &c.exp}, std::pair{"nbf", &c.nbf}, std::pair{"iat", &c.iat}}) {
    if (auto* v = o.if_contains(k); v && !v->is_null()) {
      *dst = numeric_date(*v);
      if (!*dst) return fail(invalid(std::string("token has invalid claims: ") + k));
    }
  }
  // Must be an integer: 1.5 is refused, and so is a value above the int64 range, which would turn
  // negative in the cast.
  if (auto* v = o.if_contains("iat_ms"); v && !v->is_null()) {
    if (v->is_int64()) c.iat_ms = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) c.iat_ms = int64_t(v->get_uint64());
    else return fail(invalid("token has invalid claims: iat_ms"));
  }
  return c;
}

// Time checks without leeway.
Status check_token_times(const TokenClaims& c, time::TimePoint now) {
  const double now_s = double(time::unix_millis(now)) / 1000.0;
  // Whole-second dates are compared in integer milliseconds to avoid rounding; only fractional
  // dates use now_s. With exp 1900, a now of 1899999 ms passes and 1900000 ms is expired.
  const int64_t now_ms = time::unix_millis(now);
  if (c.exp) {
    // Valid only while now is strictly before exp.
    bool before = std::floor(*c.exp) == *c.exp ? now_ms < int64_t(*c.exp) * 1000 : now_s < *c.exp;
    if (!before) return fail(invalid("token has invalid claims: token is expired"));
  }
  if (c.nbf) {
    // The boundary falls the other way from exp: at exactly nbf the token is already valid.
    bool early = std::floor(*c.nbf) == *c.nbf ? now_ms < int64_t(*c.nbf) * 1000 : now_s < *c.nbf;
    if (early) return fail(invalid("token has invalid claims: token is not valid yet"));
  }
  return {};
}

}  // namespace

Result<VerifiedToken> ParseTokenIssuedAtAt(std::string_view token, std::string_view secret, time::TimePoint now) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return fail(invalid("token contains an invalid number of segments"));
  size_t d2 = token.find('.', d1 + 1);
  // Exactly two dots are required. In "aa.bbb.cc" d1 is 2 and d2 is 6, which gives parts of 2, 3
  // and 2 characters.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return fail(invalid("token contains an invalid number of segments"));
  std::string_view h64 = token.substr(0, d1), p64 = token.substr(d1 + 1, d2 - d1 - 1), s64 = token.substr(d2 + 1);

  auto alg = token_algorithm(h64);
  if (!alg) return std::unexpected(alg.error());
  auto praw = decode_segment(p64);
  if (!praw) return fail(invalid("token is malformed: could not base64 decode claim"));
  boost::system::error_code ec;
  json::value pv = json::parse(*praw, ec);
  if (ec || !pv.is_object()) return fail(invalid("token is malformed: could not JSON decode claim"));

  // Key choice: only the HMAC family under our secret.
  if (*alg != "HS256" && *alg != "HS384" && *alg != "HS512")
    return fail(invalid("token is unverifiable: unexpected signing method: " + *alg));
  auto sig = decode_segment(s64);
  if (!sig) return fail(invalid("token signature is invalid: could not base64 decode signature"));
  // The MAC is taken over the received text up to the second dot, not over re-encoded JSON, whose
  // spacing or member order could differ.
  auto want = mac(*alg, secret, token.substr(0, d2));
  if (!want || !crypto::equal_ct(*want, *sig)) return fail(invalid("token signature is invalid: signature is invalid"));

  // Claims are read only after the signature matched, so a forged token fails before its claims or
  // times are looked at.
  auto claims = read_claims(pv.as_object());
  if (!claims) return std::unexpected(claims.error());
  if (auto st = check_token_times(*claims, now); !st) return std::unexpected(st.error());

  VerifiedToken out;
  out.user_id = std::move(claims->sub);
  // The millisecond stamp wins if positive. Otherwise an iat of 1000.7 becomes 1000000 and is
  // marked coarse; with neither, issued_at keeps its default.
  if (claims->iat_ms > 0) {
    out.issued_at = IssuedAt{claims->iat_ms, true};
  } else if (claims->iat && *claims->iat != 0) {
    out.issued_at = IssuedAt{int64_t(std::floor(*claims->iat)) * 1000, false};
  }
  return out;
}

Result<VerifiedToken> ParseTokenIssuedAt(std::string_view token, std::string_view secret) {
  return ParseTokenIssuedAtAt(token, secret, time::now());
}

// True means the token is older than the password change. Without a recorded change no token
// counts as older, and an equal time does not either.
bool IssuedBeforeCredentialsChange(const IssuedAt& t, std::optional<time::TimePoint> changed_at) {
  if (!changed_at) return false;
  int64_t change_ms = time::unix_millis(*changed_at);  // cut down to the millisecond
  if (t.fine) return t.unix_ms < change_ms;
  // Coarse issue times only know the second: compare against the stamp's second.
  int64_t change_s_ms = (change_ms >= 0 ? change_ms / 1000 : (change_ms - 999) / 1000) * 1000;
  // For a change at 1000400 ms the limit is 1000000, so a coarse token of that same second still
  // passes and one at 999000 does not. Subtracting 999 rounds negative times down: -1 gives -1000,
  // not 0.
  return t.unix_ms < change_s_ms;
}

}  // namespace qirova::auth
