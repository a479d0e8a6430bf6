#pragma once
// The authority's JSON answers, read from outside bytes: size and nesting are capped
// before parsing, every field is type-checked, lists and texts are bounded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::acme {

inline constexpr size_t kMaxMessageBytes = 64 * 1024;

struct Directory {
  std::string new_nonce, new_account, new_order;
};

struct Problem {
  std::string type;    // "urn:ietf:params:acme:error:badNonce", ...
  std::string detail;  // bounded, for logs
};

struct Order {
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once valid
  std::optional<Problem> error;
};

struct Challenge {
  std::string type, url, token, status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;
  std::string identifier;  // the DNS name
  std::vector<Challenge> challenges;
};

Result<Directory> parse_directory(std::string_view body);
Result<Order> parse_order(std::string_view body);
Result<Authorization> parse_authorization(std::string_view body);
// nullopt when the body is no problem document.
std::optional<Problem> parse_problem(std::string_view body);
// An account answer's status ("valid", ...).
Result<std::string> parse_account_status(std::string_view body);

// Retry-After as delay seconds (HTTP dates are not used by authorities we know of:
// anything else is ignored). Capped at one day.
std::optional<long> parse_retry_after(std::string_view value);

}  // namespace qirova::acme
