#pragma once
// What the gateway's handshake reads of an account before a session may open: the
// stored status, the signed legal versions, the ban and the last credentials change.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::auth {

struct AccountGate {
  std::string status;
  std::string username;
  std::optional<std::string> eula, privacy;  // signed versions
  bool banned = false;
  std::optional<time::TimePoint> credentials_changed_at;
};

// nullopt: no such account.
Result<std::optional<AccountGate>> ReadAccountGate(db::Querier& q, std::string_view user_id);
// The account's username; nullopt when there is no such account.
Result<std::optional<std::string>> AccountUsername(db::Querier& q, std::string_view user_id);

}  // namespace qirova::auth
