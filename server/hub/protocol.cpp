/*
 * Turns a probe's headers into a checked Request, verifies its MAC with the probe key, and builds
 * the JSON answers and the MAC that goes with them. ParseRequest passes each header through
 * single() and a syntax check, which is what lets the MAC inputs join fields with '|' unescaped:
 * no accepted field can contain it. The response MAC covers a hash of the body, so the body must
 * be final before RespMAC runs. The timestamp and nonce are checked for form only.
 */
#include "hub/protocol.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::hub {
namespace json = boost::json;
namespace {

bool hex_lower(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "^[1-9][0-9]{0,11}$"
bool valid_ts(std::string_view s) {
  // Twelve digits at most keep the value well inside int64_t, and refusing a leading zero leaves
  // each number a single spelling.
  if (s.empty() || s.size() > 12 || s[0] < '1' || s[0] > '9') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "^[a-z0-9_:]{1,64}$"
bool valid_state(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':')) return false;
  return true;
}

// "^[A-Za-z0-9_-]{43}$" and canonical (the spare bits of the last character are zero).
bool valid_mac(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  // 43 characters carry 258 bits for a 256-bit MAC. Encoding the decoded bytes again writes the
  // two spare bits as zero, so a text with either of them set differs from its re-encoding and is
  // refused.
  auto raw = enc::unbase64url(s);
  return raw && raw->size() == 32 && enc::base64url(*raw) == s;
}

// The usual encoder's output with <, >, &, U+2028 and U+2029 escaped: those bytes
// occur only inside strings, so replacing them in the whole text is safe.
std::string encode(const json::object& o) {
  std::string raw = json::serialize(o);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The two characters are E2 80 A8 and E2 80 A9 in UTF-8; this skips two of the three bytes
      // and the loop's own step the other.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

json::value text_or_null(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

std::optional<std::string_view> single(const http::Headers& h, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : h.items()) {
    if (!str::iequals(k, name)) continue;
    // A second copy makes the header count as missing even when both values agree, so no copy has
    // to win over the other.
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

bool validOrigin(std::string_view s) {
  if (s.empty() || s.size() > 300) return false;
  // Printable ASCII without the space; 0x7C is '|', the separator of the MAC inputs.
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E || c == 0x7C) return false;
  return true;
}

std::optional<Request> ParseRequest(const http::Headers& h) {
  Request r;
  auto version = single(h, "X-QiroHub-Version");
  if (!version || *version != "1") return std::nullopt;
  auto key = single(h, "X-QiroHub-Key-Id");
  if (!key || !hex_lower(*key, 16)) return std::nullopt;
  r.key_id = *key;
  auto ts = single(h, "X-QiroHub-Ts");
  if (!ts || !valid_ts(*ts)) return std::nullopt;
  auto n = str::to_int(*ts);
  if (!n) return std::nullopt;
  r.ts = *n;
  r.ts_raw = *ts;
  auto nonce = single(h, "X-QiroHub-Nonce");
  if (!nonce || !hex_lower(*nonce, 32)) return std::nullopt;
  r.nonce = *nonce;
  auto origin = single(h, "X-QiroHub-Origin");
  if (!origin || !validOrigin(*origin)) return std::nullopt;
  r.origin = *origin;
  auto state = single(h, "X-QiroHub-State");
  if (!state || !valid_state(*state)) return std::nullopt;
  r.state = *state;
  auto m = single(h, "X-QiroHub-Mac");
  if (!m || !valid_mac(*m)) return std::nullopt;
  r.mac = *m;
  return r;
}

std::string mac(std::string_view key, std::string_view text) { return crypto::hmac_sha256(key, text); }

std::string ReqMACInput(const Request& r) {
  // No separator follows the label: label and key id have fixed lengths (14 and 16), so the input
  // still splits one way only, as in qirohub-req-v10123456789abcdef|origin|1700000000|nonce|state.
  std::string s(kRequestLabel);
  s += r.key_id;
  for (const std::string* v : {&r.origin, &r.ts_raw, &r.nonce, &r.state}) {
    s += '|';
    s += *v;
  }
  return s;
}

namespace {
bool same_mac(const Request& r, const std::string& want) {
  // mac() yields raw bytes while the header holds base64url, so the header is decoded first; text
  // that does not decode counts as a mismatch.
  auto got = enc::unbase64url(r.mac);
  return got && got->size() == want.size() && crypto::equal_ct(*got, want);
}
}  // namespace

bool VerifyReqMAC(std::string_view probe_key, const Request& r) { return same_mac(r, mac(probe_key, ReqMACInput(r))); }
bool VerifyReqMAC(const crypto::HmacSha256Key& probe_key, const Request& r) {
  return same_mac(r, probe_key.mac(ReqMACInput(r)));
}

std::string RespMACInput(const Request& r, std::string_view body) {
  // A label of its own keeps a response MAC from passing as a request MAC, and the nonce ties the
  // answer to one probe. The body enters as its SHA-256 in hex, so its size does not lengthen the
  // input.
  std::string s(kResponseLabel);
  s += r.key_id;
  s += '|';
  s += r.origin;
  s += '|';
  s += r.nonce;
  s += '|';
  s += crypto::sha256_hex(body);
  return s;
}

std::string RespMAC(std::string_view probe_key, const Request& r, std::string_view body) {
  return enc::base64url(mac(probe_key, RespMACInput(r, body)));
}
std::string RespMAC(const crypto::HmacSha256Key& probe_key, const Request& r, std::string_view body) {
  return enc::base64url(probe_key.mac(RespMACInput(r, body)));
}

Result<std::string> MarshalOK(std::string_view key_id, int64_t server_time, std::string_view seen_host,
                              const Server& s) {
  // A Boost.JSON object keeps insertion order, so the order of these assignments is the order on
  // the wire.
  json::object card;
  card["name"] = s.name;
  card["description"] = s.description;
  card["icon_path"] = text_or_null(s.icon_path);
  card["registration_mode"] = s.registration_mode;
  card["members"] = text_or_null(s.members);
  card["online"] = text_or_null(s.online);
  card["app_version"] = s.app_version;
  card["protocol"] = s.protocol;
  json::object o;
  o["qirohub"] = 1;
  o["state"] = "ok";
  o["key_id"] = key_id;
  o["server_time"] = server_time;
  o["hub_versions"] = json::array{1};
  if (!seen_host.empty() && seen_host.size() <= 300) o["seen_host"] = seen_host;
  o["server"] = std::move(card);
  return encode(o);
}

std::string MarshalClockSkew(std::string_view key_id, int64_t server_time) {
  return encode(json::object{{"qirohub", 1}, {"state", "clock_skew"}, {"key_id", key_id}, {"server_time", server_time}});
}

std::string MarshalKeyMismatch(std::string_view key_id) {
  return encode(json::object{{"qirohub", 1}, {"state", "key_mismatch"}, {"key_id", key_id}});
}

bool ValidDescription(std::string_view s) {
  // Must come first: the loop below trusts the lead byte for the length and reads the following
  // bytes without a bounds test.
  if (!str::valid_utf8(s)) return false;
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // Each continuation byte adds six bits: E2 80 AE starts as 2, becomes 0x80, then 0x202E, which
    // the last test below refuses.
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (++count > 200) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    // Bidirectional embeddings, overrides and isolates, which can reorder the text as it is
    // displayed.
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return false;
  }
  return true;
}

}  // namespace qirova::hub
