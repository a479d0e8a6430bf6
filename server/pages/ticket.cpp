/*
 * Mints and checks page tickets: a JSON payload and its tag, each base64url-encoded and joined by
 * a tilde. Mint tags the text from EncodeClaims; Verify recomputes the tag over the decoded
 * payload before parsing it. User builds on Verify, then matches the page and checks the account
 * session. Callers pass in the current time in milliseconds.
 */
#include "pages/ticket.h"

#include <boost/json.hpp>

#include "auth/middleware.h"
#include "common/encoding.h"

namespace qirova::pages {
namespace json = boost::json;

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::unexpected<Error> invalid() { return std::unexpected(Error{std::string(kErrInvalidPageTicket), std::string(kErrInvalidPageTicket)}); }

// An absent member reads as 0, while a wrong type or a value above INT64_MAX gives nullopt, which
// Verify refuses.
std::optional<int64_t> intMember(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (!v) return int64_t(0);
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->get_uint64());
  return std::nullopt;
}

}  // namespace

// QQ decodes to the letter A with four zero bits left over; QR leaves 0001 and is refused, so a
// byte string has just one accepted spelling.
std::optional<std::string> DecodeBase64URLStrict(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string EncodeClaims(const TicketClaims& c) {
  std::string out = "{\"p\":" + json::serialize(json::string(c.page_id)) + ",\"u\":" +
                    json::serialize(json::string(c.user_id)) + ",\"i\":" + std::to_string(c.iat_ms);
  // Left out when false; Verify reads an absent member as false.
  if (c.coarse) out += ",\"c\":true";
  out += ",\"e\":" + std::to_string(c.exp_ms) + "}";
  return out;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key is derived from the secret and the ticket label, so changing either one invalidates
// tickets already handed out.
PageTickets::PageTickets(std::string_view signing_secret)
    : key_(std::make_unique<crypto::HmacSha256Key>(crypto::hmac_sha256(signing_secret, kPageTicketLabel))) {}

MintedTicket PageTickets::Mint(const std::string& page_id, const std::string& user_id, int64_t now_ms,
                               const auth::IssuedAt& issued) const {
  // The issue time comes from `issued`, not from the minting moment, because User later hands it
  // to the session check; only the expiry counts from now_ms.
  TicketClaims c{page_id, user_id, issued.unix_ms, !issued.fine,
                 now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(kPageTicketLifetime).count()};
  std::string payload = EncodeClaims(c);
  return {enc::base64url(payload) + "~" + enc::base64url(Tag(payload)), c.exp_ms};
}

std::optional<TicketClaims> PageTickets::Verify(std::string_view ticket, int64_t now_ms) const {
  size_t sep = ticket.find('~');
  if (sep == std::string_view::npos) return std::nullopt;
  auto payload = DecodeBase64URLStrict(ticket.substr(0, sep));
  auto tag = DecodeBase64URLStrict(ticket.substr(sep + 1));
  if (!payload || !tag) return std::nullopt;
  // Compared before parsing, so the JSON parser sees only payloads whose tag matched.
  if (!crypto::equal_ct(Tag(*payload), *tag)) return std::nullopt;
  json::parse_options opts;
  opts.max_depth = 4;
  json::error_code ec;
  json::value v = json::parse(*payload, ec, {}, opts);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  TicketClaims c;
  auto text = [&](std::string_view k, std::string& out) {
    auto* m = o.if_contains(k);
    if (!m) return true;
    if (!m->is_string()) return false;
    out = std::string(m->get_string());
    return true;
  };
  auto iat = intMember(o, "i"), exp = intMember(o, "e");
  if (!text("p", c.page_id) || !text("u", c.user_id) || !iat || !exp) return std::nullopt;
  if (auto* cv = o.if_contains("c")) {
    if (!cv->is_bool()) return std::nullopt;
    c.coarse = cv->get_bool();
  }
  c.iat_ms = *iat;
  c.exp_ms = *exp;
  // A ticket expiring at 1000 passes at 999 and is refused at 1000; a missing expiry reads as 0
  // and counts as expired.
  if (c.page_id.empty() || c.user_id.empty() || now_ms >= c.exp_ms) return std::nullopt;
  return c;
}

Result<std::string> PageTickets::User(db::Querier& q, std::string_view ticket, std::string_view page_id,
                                      int64_t now_ms) const {
  auto c = Verify(ticket, now_ms);
  // A ticket for another page gets the same error as a forged or expired one.
  if (!c || c->page_id != page_id) return invalid();
  if (auto st = auth::CheckAccountSession(q, c->user_id, auth::IssuedAt{c->iat_ms, !c->coarse}); !st)
    return std::unexpected(st.error());
  return c->user_id;
}

}  // namespace qirova::pages
