/*
 * Issues and reads relay logins that carry their own expiry, so that no list of them has to be
 * kept. MakeCredentials writes the expiry into the user name and has PasswordFor sign the whole
 * name; the same secret and name give the same password again. ParseUsername only takes a name
 * apart: it checks neither the password nor whether the expiry has passed.
 */
#include "turn/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>

namespace qirova::turn {
namespace {

std::string base64(const unsigned char* data, size_t n) {
  // Every started group of 3 bytes becomes 4 characters: 32 bytes make 11 groups, so 44.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
  out.resize(size_t(len));
  return out;
}

}  // namespace

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> GenerateSharedSecret() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return fail("random source failed");
  return base64(b, sizeof b);
}

std::string PasswordFor(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(username.data()),
       username.size(), mac, &n);
  return base64(mac, n);
}

Result<Credentials> MakeCredentials(std::string_view secret, std::chrono::seconds lifetime,
                                    std::string_view user_part, int64_t now_unix) {
  if (secret.empty()) return fail("TURN shared secret not set");
  Credentials c;
  c.username = std::to_string(now_unix + lifetime.count()) + ":" + std::string(user_part);
  c.password = PasswordFor(secret, c.username);
  return c;
}

std::optional<ParsedUsername> ParseUsername(std::string_view username) {
  size_t colon = username.find(':');
  std::string_view head = username.substr(0, colon);
  // At most 18 digits fit an int64_t, so the conversion below cannot overflow.
  if (head.empty() || head.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(head.data(), head.data() + head.size(), v);
  if (r.ec != std::errc() || r.ptr != head.data() + head.size() || v < 0) return std::nullopt;
  ParsedUsername p;
  p.expiry = v;
  // A view into the caller's buffer, valid only as long as that is.
  p.user_part = colon == std::string_view::npos ? std::string_view{} : username.substr(colon + 1);
  return p;
}

}  // namespace qirova::turn
