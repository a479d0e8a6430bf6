/*
 * Makes and checks argon2id password hashes and applies the rule for new passwords. Hashing draws
 * a random salt, derives a key and writes both, with their cost parameters, into one text;
 * checking splits that text, derives a key again with the stored parameters and compares the two.
 * Because the parameters travel with the hash, old rows stay checkable when the constants for new
 * hashes change, as long as they keep within the kMaxCheck bounds. The password rule walks the
 * text with a small UTF-8 decoder, so it counts code points.
 */
#include "auth/password.h"

#include <argon2.h>
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "auth/unicode_tables.h"
#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::auth {
namespace {

// Drops the padding, which this hash format leaves out: a 16-byte salt becomes 22 characters and a
// 32-byte key 43.
std::string b64_nopad(std::string_view bytes) {
  std::string s = enc::base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> unb64_nopad(std::string_view s) {
  // Padding is refused before decoding, to match what b64_nopad writes.
  if (s.find('=') != std::string_view::npos) return std::nullopt;
  return enc::unbase64(s);
}

// Reads "<prefix><uint>" pieces like scanf's "%d" would, returning how far it got.
bool read_uint(std::string_view& s, std::string_view prefix, uint32_t& out) {
  // On success s starts just after the number, so calls can be chained: "m=65536,t=1,p=4" becomes
  // ",t=1,p=4", then ",p=4", then empty. A number too large for 32 bits fails, and by then the
  // prefix is already consumed.
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  const char* b = s.data();
  const char* e = s.data() + s.size();
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec != std::errc()) return false;
  s.remove_prefix(size_t(p - b));
  return true;
}

Result<std::string> derive(std::string_view password, std::string_view salt, uint32_t t, uint32_t m, uint32_t p,
                           size_t keylen) {
  std::string key(keylen, '\0');
  int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                             key.size());
  if (rc != ARGON2_OK) return fail(std::string("argon2id: ") + argon2_error_message(rc));
  return key;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  std::string salt = crypto::random_bytes(kArgonSaltLen);
  auto key = derive(password, salt, kArgonPasses, kArgonMemoryKiB, kArgonLanes, kArgonKeyLen);
  if (!key) return fail(key.error());
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", int(ARGON2_VERSION_13), kArgonMemoryKiB, kArgonPasses,
                     kArgonLanes, b64_nopad(salt), b64_nopad(*key));
}

Result<bool> CheckPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t d = stored.find('$', start);
    f.push_back(stored.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  // The leading '$' makes the first field empty, so the six are: empty, name, version, parameters,
  // salt, key.
  if (f.size() != 6) return fail("invalid hash format");

  uint32_t m = 0, t = 0, p = 0, v = 0;
  std::string_view params = f[3];
  if (!read_uint(params, "m=", m) || !read_uint(params, ",t=", t) || !read_uint(params, ",p=", p))
    return fail("invalid hash parameters");
  std::string_view ver = f[2];
  if (!read_uint(ver, "v=", v)) return fail("invalid hash version");

  auto salt = unb64_nopad(f[4]);
  if (!salt) return fail("invalid hash salt encoding");
  auto want = unb64_nopad(f[5]);
  if (!want) return fail("invalid hash key encoding");

  // Refuse parameters argon2id cannot (or should not) run with, as a failed match.
  if (t < 1 || t > kMaxCheckPasses) return fail("hash parameters out of range: passes");
  if (p < 1 || p > kMaxCheckLanes) return fail("hash parameters out of range: lanes");
  // argon2 needs 8 KiB per lane, so 4 lanes need an m of at least 32. The lane bound above has to
  // come first, as it keeps 8 * p from overflowing.
  if (m > kMaxCheckMemoryKiB || m < 8 * p) return fail("hash parameters out of range: memory");
  if (want->size() < ARGON2_MIN_OUTLEN || want->size() > kMaxCheckKeyLen) return fail("hash key length out of range");
  if (salt->size() < ARGON2_MIN_SALT_LENGTH) return fail("hash salt too short");

  auto got = derive(password, *salt, t, m, p, want->size());
  if (!got) return fail(got.error());
  return crypto::equal_ct(*got, *want);
}

namespace {
// Decodes one UTF-8 code point; a broken sequence yields U+FFFD and consumes one byte.
char32_t next_cp(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) { i += 1; return c; }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    char32_t cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    // Overlong forms (below 0x800) and surrogates fall through to the one-byte step at the end.
    // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) { i += 3; return cp; }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) { i += 4; return cp; }
  }
  i += 1;
  return 0xFFFD;
}
}  // namespace

bool isValidPassword(std::string_view password) {
  size_t count = 0;
  bool letter = false, digit = false;
  for (size_t i = 0; i < password.size();) {
    // next_cp moves i by at least one byte, so the loop ends even on broken UTF-8, where a
    // rejected byte counts as one code point.
    char32_t cp = next_cp(password, i);
    ++count;
    if (unicode::is_letter(cp)) letter = true;
    if (unicode::is_decimal_digit(cp)) digit = true;
  }
  // The length is in code points: "é1234" has 6 bytes but only 5 code points and fails.
  return count >= 6 && letter && digit;
}

const std::string& DummyPasswordHash() {
  // Written with the same parameters as every new hash, so checking against it costs
  // exactly what a real check costs. It guards no account.
  static const std::string h =
      "$argon2id$v=19$m=65536,t=1,p=4$1kDDFjupEfhGLmodLprLBg$3o3jcvzHZU8CEwUVK43yWsBW/pBFuTwpgB+VYWGZa+c";
  return h;
}

}  // namespace qirova::auth
