#pragma once
// Public session routes: registration, login, refresh, logout and the availability
// check, plus the shared step that starts a session for a just-checked account.
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/config.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "http/context.h"
#include "http/router.h"

namespace qirova::auth {

// Error codes of the session step; callers test the code.
inline constexpr std::string_view kErrPasswordChangedSinceCheck = "PASSWORD_CHANGED_SINCE_CHECK";
inline constexpr std::string_view kErrEmailNotVerified = "EMAIL_NOT_VERIFIED";
inline constexpr std::string_view kErrAccountBanned = "ACCOUNT_BANNED";
Error errPasswordChangedSinceCheck();  // "password changed since it was checked"
Error errEmailNotVerified();           // "email not verified"

struct SessionTokens {
  std::string access_token;
  std::string refresh_token;
};

struct AuthDeps {
  db::Db* db = nullptr;
  const config::Config* cfg = nullptr;
  // Sends the verification mail of e-mail registration (to, link token). Unset: the
  // send counts as failed, which is logged and the registration still answers.
  std::function<Status(const std::string& to, const std::string& link_token)> send_verification;
  // Per-address rate limit middleware for a bucket (name, limit per minute, escalating).
  // Unset: no limit.
  std::function<http::HandlerFn(std::string_view bucket, int limit, bool escalating)> ip_limit;
};

// Re-reads the account in one transaction: the password hash must still be the one
// checked, the account unbanned (reason in *ban_reason) and verified; then issues an
// access token and a refresh token in a new family.
Result<SessionTokens> mintSessionAfterCheck(db::Db& db, const config::Config& cfg, const db::User& checked,
                                            std::string* ban_reason = nullptr);

http::HandlerFn RegisterHandler(const AuthDeps& d);
http::HandlerFn LoginHandler(const AuthDeps& d);
http::HandlerFn RefreshHandler(const AuthDeps& d);
http::HandlerFn LogoutHandler(const AuthDeps& d);
http::HandlerFn CheckAvailabilityHandler(const AuthDeps& d);

// Registers /auth/register, /auth/login, /auth/check, /auth/refresh and /auth/logout
// on the public /api group.
void register_auth_routes(http::Group& api, const AuthDeps& d);

}  // namespace qirova::auth
