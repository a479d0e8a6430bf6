#pragma once
// Mail routes: the public status, the administrator's settings and test mail, and
// the e-mail verification loop (follow the link, ask again signed out or signed in).
#include "auth/auth_handler.h"
#include "http/context.h"
#include "http/router.h"

namespace qirova::auth {

http::HandlerFn EmailStatusHandler(const AuthDeps& d);          // GET /email-status
http::HandlerFn GetEmailSettingsHandler(const AuthDeps& d);     // GET /admin/email-settings
http::HandlerFn UpdateEmailSettingsHandler(const AuthDeps& d);  // PUT /admin/email-settings
http::HandlerFn SendTestEmailHandler(const AuthDeps& d);        // POST /admin/email-test
http::HandlerFn VerifyEmailHandler(const AuthDeps& d);          // GET /auth/verify-email
http::HandlerFn ResendVerificationHandler(const AuthDeps& d);   // POST /auth/resend-verification
http::HandlerFn ResendMyVerificationHandler(const AuthDeps& d); // POST /users/me/resend-verification

// Spacing of new links made by the public resend, per account; tests may shorten it.
std::chrono::seconds& public_resend_interval();

// /email-status, /auth/verify-email and /auth/resend-verification on the public group.
void register_email_public_routes(http::Group& pub, const AuthDeps& d);
// /users/me/resend-verification on the signed-in group.
void register_my_verification_route(http::Group& signed_in, const AuthDeps& d);
// /admin/email-settings (GET, PUT) and /admin/email-test, each behind manage_security.
void register_email_admin_routes(http::Group& signed_in, const AuthDeps& d);

}  // namespace qirova::auth
