#pragma once
// Page view tickets: a signed, self-contained text that proves for 30 minutes which
// user asked for which page. base64url(claims JSON) "~" base64url(HMAC-SHA256 tag),
// the tag keyed by a key derived once from the token-signing secret. Tickets are not
// stored and cannot be revoked; every use re-checks the account.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "common/crypto.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::pages {

inline constexpr std::string_view kErrInvalidPageTicket = "invalid page ticket";
inline constexpr std::chrono::minutes kPageTicketLifetime{30};
// The fixed 24-byte label the ticket key is derived over.
inline constexpr std::string_view kPageTicketLabel = "qirova-page-ticket-key-1";

struct TicketClaims {
  std::string page_id, user_id;
  int64_t iat_ms = 0;
  bool coarse = false;
  int64_t exp_ms = 0;
};

struct MintedTicket {
  std::string ticket;
  int64_t exp_ms = 0;
};

// Strict unpadded base64url: no "=", no other characters, zero trailing bits.
std::optional<std::string> DecodeBase64URLStrict(std::string_view text);
// The claims' compact JSON, members in the order p, u, i, (c), e.
std::string EncodeClaims(const TicketClaims& c);

class PageTickets {
 public:
  explicit PageTickets(std::string_view signing_secret);
  MintedTicket Mint(const std::string& page_id, const std::string& user_id, int64_t now_ms,
                    const auth::IssuedAt& issued) const;
  // The claims of a well-formed, authentic, unexpired ticket; else nullopt.
  std::optional<TicketClaims> Verify(std::string_view ticket, int64_t now_ms) const;
  // The ticket's user for `page_id`: kErrInvalidPageTicket (code and message), or the
  // account check's error unchanged.
  Result<std::string> User(db::Querier& q, std::string_view ticket, std::string_view page_id, int64_t now_ms) const;
  std::string Tag(std::string_view payload) const { return key_->mac(payload); }

 private:
  std::unique_ptr<crypto::HmacSha256Key> key_;
};

int64_t NowUnixMs();

}  // namespace qirova::pages
