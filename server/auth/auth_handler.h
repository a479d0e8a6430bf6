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

class Mail;

struct AuthDeps {
  db::Db* db = nullptr;
  const config::Config* cfg = nullptr;
  // Mail settings and the mail queue. Unset: no provider, nothing is mailed.
  Mail* mail = nullptr;
  // Route permission middleware for a key (signed-in admin routes). Unset: none.
  std::function<http::HandlerFn(std::string_view key)> require_permission;
  // Per-address rate limit middleware for a bucket (name, limit per minute, escalating).
  // Unset: no limit.
  std::function<http::HandlerFn(std::string_view bucket, int limit, bool escalating)> ip_limit;
};

// Re-reads the account in one transaction: the password hash must still be the one
// checked, the account unbanned (reason in *ban_reason) and verified; then issues an
// access token and a refresh token in a new family.
Result<SessionTokens> mintSessionAfterCheck(db::Db& db, const config::Config& cfg, const db::User& checked,
                                            std::string* ban_reason = nullptr);

// Reads a JSON object body whose named members are texts (absent or null read as
// empty); false when the body is not such an object.
bool read_text_fields(const http::Ctx& ctx, std::initializer_list<std::pair<const char*, std::string*>> fields);

// Queues the verification mail; a failed send is logged with fail_msg (and the
// request id) from the queue thread. Without a mail service nothing happens.
void queue_verification_mail(Mail* mail, const http::Ctx& ctx, std::string to, std::string token,
                             std::string fail_msg);
// The same for callers without a request context; `request_id` tags the failure record.
void queue_verification_mail(Mail* mail, std::string request_id, std::string to, std::string token,
                             std::string fail_msg);

http::HandlerFn RegisterHandler(const AuthDeps& d);
http::HandlerFn LoginHandler(const AuthDeps& d);
http::HandlerFn RefreshHandler(const AuthDeps& d);
http::HandlerFn LogoutHandler(const AuthDeps& d);
http::HandlerFn CheckAvailabilityHandler(const AuthDeps& d);

// Registers /auth/register, /auth/login, /auth/check, /auth/refresh and /auth/logout
// on the public /api group.
void register_auth_routes(http::Group& api, const AuthDeps& d);

}  // namespace qirova::auth
