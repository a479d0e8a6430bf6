#pragma once
// One-time mail links and the password write. A link row stores only the SHA-256
// digest of the mailed token; a lookup matches digest and kind together. Every
// password change, confirmation and reset ends in commitPasswordWrite.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/timeutil.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::auth {

inline constexpr std::string_view kLinkVerify = "verify";
inline constexpr std::string_view kLinkPasswordChange = "password_change";
inline constexpr std::string_view kLinkPasswordReset = "password_reset";

// Lifetimes of the three kinds; tests may shorten them.
struct LinkTimings {
  std::chrono::seconds verify{24 * 3600};
  std::chrono::seconds password_change{3600};
  std::chrono::seconds password_reset{3600};
  std::chrono::seconds lifetime(std::string_view kind) const;
};
LinkTimings& link_timings();

inline constexpr std::string_view kErrTokenNoLongerExists = "TOKEN_NO_LONGER_EXISTS";
Error errTokenNoLongerExists();  // "token no longer exists"

// Deletes the account's links of that kind, makes a token and inserts its row.
// Returns the token for the mail (never stored).
Result<std::string> make_link(db::Querier& q, std::string_view user_id, std::string_view kind,
                              std::string_view pending_hash = "");

// The newest link of that kind of the account, if any.
Result<std::optional<db::EmailVerificationToken>> newest_link(db::Querier& q, std::string_view user_id,
                                                              std::string_view kind);

// The checks every link route makes, in order: lookup by digest and kind, the
// account still there (an orphaned link is deleted), not expired (an expired link is
// deleted; the exact expiry moment still passes).
enum class LinkState { Ok, Invalid, Expired, Internal };
struct CheckedLink {
  LinkState state = LinkState::Invalid;
  db::EmailVerificationToken link;
};
CheckedLink check_link(db::Db& db, const http::Ctx* ctx, std::string_view token, std::string_view kind);

// Deletes the link row (id and kind) inside tx; errTokenNoLongerExists when it was gone.
Status claimToken(db::Tx& tx, const db::EmailVerificationToken& link);

// The stamp of a credential change: now cut to the millisecond plus 1 ms, once the
// wall clock has reached it (waiting at most about 10 ms).
time::TimePoint stampNextMillisecond();

// Writes the hash (conditionally on the expected one), stamps the change, drops the
// account's change and reset links and every refresh token. Returns the number of
// live sessions ended.
Result<int64_t> setPasswordHash(db::Tx& tx, std::string_view user_id, std::string_view new_hash,
                                std::optional<std::string_view> expected);

// Runs the write step in one transaction; after the commit logs "[auth] password
// write ended sessions" and closes every gateway session of the user (4419).
using PasswordWriteStep = std::function<Result<int64_t>(db::Tx&)>;
Status commitPasswordWrite(db::Db& db, const http::Ctx& ctx, std::string_view user_id, std::string_view via,
                           const PasswordWriteStep& step);

}  // namespace qirova::auth
