#pragma once
// Request authentication: the bearer-token middleware for signed-in routes, the
// optional variant for public routes that personalise, and the shared pieces that
// refuse tokens, report bans and check the account behind a token.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::auth {

// Verifies the token; a failure wraps the cause behind ErrInvalidToken
// ("invalid or expired token: <cause>", code INVALID_TOKEN).
Result<VerifiedToken> verifyToken(std::string_view token, std::string_view secret);

// Whether the account behind a verified token may still act: ErrTokenAccountGone,
// ErrTokenAccountBanned, ErrTokenPredatesCredentials, a lookup error, or success.
Status CheckAccountSession(db::Querier& q, std::string_view user_id, const IssuedAt& issued);

// verifyToken then CheckAccountSession; the first failure unchanged.
Result<std::string> SignedInUser(db::Querier& q, std::string_view token, std::string_view secret);

// Stores user_id and token_issued_at, or answers 401 and stops the chain.
http::HandlerFn AuthMiddleware(std::string secret);
// Never refuses an anonymous caller; stores user_id (only) for a good session.
http::HandlerFn OptionalAuth(db::Db& db, std::string secret);

// The request's token issue time; the zero time, not fine, when absent.
IssuedAt RequestTokenIssuedAt(const http::Ctx& ctx);
bool TokenPredatesCredentialsChange(const http::Ctx& ctx, std::optional<time::TimePoint> changed_at);

// 401 UNAUTHORIZED "Invalid or expired token"; stops the chain.
void RefuseToken(http::Ctx& ctx);
// The inner object of the BANNED body: code, message, details.reason.
boost::json::object BannedError(std::string_view reason);
// 403 with {"error": BannedError(reason)}; stops the chain.
void AbortBanned(http::Ctx& ctx, std::string_view reason);

}  // namespace qirova::auth
