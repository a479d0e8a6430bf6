#pragma once
// The gates after AuthMiddleware: every signed-in request is held against the
// account's current state (exists, not banned, token newer than the last credential
// change) and, for Gate, the legal documents it has signed.
#include <optional>
#include <string>

#include "common/timeutil.h"
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::legal {

struct AccountRow {
  std::string id;
  std::optional<time::TimePoint> banned_at;
  std::string ban_reason;
  std::optional<time::TimePoint> credentials_changed_at;
  std::optional<std::string> signed_eula_version;
  std::optional<std::string> signed_privacy_version;
};

// Reads the signed-in user's row (with the signed versions when asked); on failure it
// has answered (401 code-only, or 500) and stopped the chain.
std::optional<AccountRow> loadAccountRow(http::Ctx& ctx, db::Querier& q, bool with_signed_versions);
void abortUnauthorized(http::Ctx& ctx);
// Answers and stops the chain for a banned account or a stale token.
bool checkAccount(http::Ctx& ctx, const AccountRow& row);

// The consent refusal body (under "error") for the given missing documents.
boost::json::object ConsentRequiredError(const std::vector<std::string>& missing);
// The four document URLs shared by the refusal and /legal/me.
boost::json::object ConsentURLs();

http::HandlerFn Gate(db::Db& db);
http::HandlerFn AccountGate(db::Db& db);

}  // namespace qirova::legal
