#pragma once
// Password flows: change (directly, or confirmed through a mailed link) and the
// forgotten-password reset. Every flow ends in commitPasswordWrite (auth/links.h).
#include <chrono>

#include "auth/auth_handler.h"
#include "http/context.h"
#include "http/router.h"

namespace qirova::auth {

http::HandlerFn RequestPasswordChangeHandler(const AuthDeps& d);  // POST /users/me/password
http::HandlerFn ConfirmPasswordChangeHandler(const AuthDeps& d);  // GET /auth/verify-password-change
http::HandlerFn ForgotPasswordHandler(const AuthDeps& d);         // POST /auth/forgot-password
http::HandlerFn ResetPasswordHandler(const AuthDeps& d);          // POST /auth/reset-password

// Durations of the forgot-password limits; tests may shorten them.
struct ForgotTimings {
  std::chrono::seconds window{60};     // the server-wide window
  size_t window_requests = 5;          // accepted requests per window
  std::chrono::seconds cooldown{300};  // per account, from its newest reset link
};
ForgotTimings& forgot_timings();

// The server-wide window: (allowed, seconds until a place frees up).
std::pair<bool, int64_t> allowForgotPasswordRequest(std::chrono::steady_clock::time_point now);

// /auth/verify-password-change, /auth/forgot-password and /auth/reset-password (public).
void register_password_public_routes(http::Group& pub, const AuthDeps& d);
// /users/me/password (signed in).
void register_password_change_route(http::Group& signed_in, const AuthDeps& d);

}  // namespace qirova::auth
