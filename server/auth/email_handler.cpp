/*
 * Serves the mail settings, the test mail and the e-mail verification loop through functions that
 * return handlers. Both resend handlers find an unverified account, pass a limit, make a link with
 * make_link and hand it to queue_verification_mail; the verify handler later takes the token
 * through check_link and marks the account verified. The settings and test handlers use d.mail
 * unchecked, which holds because their routes are registered only when a mail service is set.
 * Public resends also share one in-memory spacing table.
 */
#include "auth/email_handler.h"

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "audit/audit.h"
#include "auth/links.h"
#include "auth/mail.h"
#include "auth/mail_limits.h"
#include "common/encoding.h"
#include "db/record.h"
#include "http/outbound_slots.h"
#include "http/redact.h"

namespace qirova::auth {
namespace json = boost::json;

namespace {

constexpr std::string_view kNeutralResend = "If your email is registered, a new verification link has been sent.";
// Stands in for a stored password in the settings answer. It must stay asterisks only, or the
// update handler would save it as a real password when a form sends it back.
constexpr std::string_view kMaskedPass = "********";

void internal_error(http::Ctx& ctx) { ctx.error(500, "INTERNAL_ERROR", "Internal server error"); }

// Empty text gives false and needs its own test by the caller. "****" counts as masked, "**a*"
// does not.
bool only_asterisks(std::string_view s) {
  return !s.empty() && s.find_first_not_of('*') == std::string_view::npos;
}

// The last new link of the public resend per account, in memory; entries older than
// the interval are dropped whenever one is taken.
class ResendSpacing {
 public:
  // Claims the account's turn and tells whether a new link may be made. With an interval of 60 s,
  // a take at 0 s succeeds, one at 59 s is refused without moving the stored time, and one at 60 s
  // succeeds again.
  bool take(const std::string& user_id) {
    // Sweep, lookup and insert share one lock, so two simultaneous requests for an account cannot
    // both succeed.
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    auto interval = public_resend_interval();
    // This must run before the lookup, which tests presence alone: an expired entry still in the
    // map would refuse the account.
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= interval; });
    if (last_.contains(user_id)) return false;
    last_[user_id] = now;
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

ResendSpacing& resend_spacing() {
  static ResendSpacing s;
  return s;
}

}  // namespace

// Entries store the time they were taken, not an expiry, so a changed interval also applies to
// those already in the table.
std::chrono::seconds& public_resend_interval() {
  static std::chrono::seconds s{60};
  return s;
}

// The closure copies AuthDeps, but that copy holds plain pointers: the database and mail service
// must outlive the routes.
http::HandlerFn EmailStatusHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    ctx.json(200, json::object{{"email_configured", d.mail && d.mail->configured()}});
  };
}

http::HandlerFn GetEmailSettingsHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    json::object out;
    // Only a non-empty password is masked; an empty one stays empty, which shows that none is
    // stored.
    for (auto& [k, v] : d.mail->stored_settings())
      out[k] = (k == kEmailPassKey && !v.empty()) ? std::string(kMaskedPass) : v;
    ctx.json(200, json::object{{"settings", std::move(out)}});
  };
}

http::HandlerFn UpdateEmailSettingsHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string provider, host, port, user, pass, from, from_name, base_url;
    if (!read_text_fields(ctx, {{"provider", &provider}, {"smtp_host", &host}, {"smtp_port", &port},
                                {"user", &user}, {"pass", &pass}, {"from", &from}, {"from_name", &from_name},
                                {"base_url", &base_url}}))
      return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    // Members left out of the body arrive here as empty texts and are passed on as such; the
    // password alone has a rule for keeping the old value.
    email::Settings values = {{"email_provider", str::lower(provider)}, {"email_smtp_host", host},
                              {"email_smtp_port", port},               {"email_user", user},
                              {"email_pass", pass},                    {"email_from", from},
                              {"email_from_name", from_name},          {"email_base_url", base_url}};
    // An empty or masked password (asterisks only) leaves the stored one alone.
    const bool keep_pass = pass.empty() || only_asterisks(pass);
    // Saving comes before the audit entry, so a failed save leaves none. The result of the audit
    // write itself is ignored.
    if (auto st = d.mail->save_settings(values, keep_pass); !st) {
      http::LogWithReq(&ctx, log::Level::Error, "[email] save settings error",
                       log::Attr{"err", json::value(st.error().message)});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to save email settings");
    }
    (void)audit::write_audit_log(*d.db, ctx.user_id, "update_email_settings", "setting", "email",
                                 "provider: " + provider, ctx.client_ip);
    ctx.json(200, json::object{{"message", "Email settings updated"}});
  };
}

http::HandlerFn SendTestEmailHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string to;
    if (!read_text_fields(ctx, {{"to", &to}}) || to.empty())
      return ctx.error(400, "BAD_REQUEST", "Recipient email (to) is required");
    // The one mail that is sent within its request: the administrator waits for the result.
    auto sender = d.mail->sender();
    Branding b = d.mail->branding();
    Status st = email::SendTestEmail(*sender, to, b.name, b.icon);
    // A failed send still answers 200, with success false and the error text, because the request
    // itself worked and the administrator needs the reason. It writes no audit entry.
    if (!st) {
      http::LogWithReq(&ctx, log::Level::Error, "[email] test email failed",
                       log::Attr{"err", json::value(st.error().message)});
      return ctx.json(200, json::object{{"success", false}, {"error", st.error().message}});
    }
    (void)audit::write_audit_log(*d.db, ctx.user_id, "send_test_email", "email", to, "Test email sent",
                                 ctx.client_ip);
    ctx.json(200, json::object{{"success", true}, {"message", "Test email sent"}});
  };
}

http::HandlerFn VerifyEmailHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string token = ctx.query("token").value_or("");
    if (token.empty()) return ctx.error(400, "BAD_REQUEST", "Missing verification token");
    CheckedLink c = check_link(*d.db, &ctx, token, kLinkVerify);
    switch (c.state) {
      case LinkState::Internal: return internal_error(ctx);
      case LinkState::Invalid:
        return ctx.error(400, "INVALID_TOKEN", "Invalid or expired verification link");
      case LinkState::Expired:
        return ctx.error(400, "TOKEN_EXPIRED", "Verification link has expired. Please register again.");
      case LinkState::Ok: break;
    }
    // The account is marked before the link is deleted: if this update fails, the link is still
    // there for another try.
    auto n = d.db->exec("UPDATE users SET verified = 1 WHERE id = ?", c.link.user_id);
    if (!n) {
      http::LogWithReq(&ctx, log::Level::Error, "[auth] verify user error",
                       log::Attr{"err", json::value(n.error().message)});
      return internal_error(ctx);
    }
    (void)d.db->exec("DELETE FROM email_verification_tokens WHERE id = ?", c.link.id);
    // No row had this id, so the account is gone; the answer matches that of an invalid link.
    if (*n == 0) return ctx.error(400, "INVALID_TOKEN", "Invalid or expired verification link");
    http::LogWithReq(&ctx, log::Level::Info, "[auth] email verified", log::Attr{"user_id", json::value(c.link.user_id)});
    ctx.json(200, json::object{{"verified", true}, {"message", "Email verified successfully. You can now log in."}});
  };
}

http::HandlerFn ResendVerificationHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string email;
    if (!read_text_fields(ctx, {{"email", &email}}) || email.empty())
      return ctx.error(400, "BAD_REQUEST", "Email is required");
    const std::string norm(str::trim(str::lower(email)));
    // One wording covers an unknown address, a verified one, a failed lookup, a refused turn and a
    // queued mail, so the text does not reveal which it was.
    auto neutral = [&] { ctx.json(200, json::object{{"message", kNeutralResend}}); };
    auto user = db::select_one<db::User>(*d.db, "WHERE email = ? AND verified = 0 ORDER BY id LIMIT 1", norm);
    if (!user || !*user) return neutral();
    const db::User& u = **user;
    // Tested before the spacing, so a request that cannot be mailed does not use up the account's
    // turn.
    if (!d.mail || !d.mail->configured()) {
      // Nothing can be mailed: no link is made, the operator sees that a mail was wanted.
      email::log_console_mail(email::verification_subject(d.mail ? d.mail->branding().name : "Qirova"), norm);
      return neutral();
    }
    // The turn is taken before the link is made, so refused requests create no links. It stays
    // taken even if make_link then fails.
    if (!resend_spacing().take(u.id)) return neutral();
    auto link = make_link(*d.db, u.id, kLinkVerify);
    if (!link) {
      http::LogWithReq(&ctx, log::Level::Error, "[auth] create token error",
                       log::Attr{"err", json::value(link.error().message)});
      return internal_error(ctx);
    }
    queue_verification_mail(d.mail, ctx, norm, *link, "[auth] resend verification email error");
    neutral();
  };
}

http::HandlerFn ResendMyVerificationHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    auto user = db::find<db::User>(*d.db, ctx.user_id);
    // A failed lookup and a missing row both end as 404.
    if (!user || !*user) return ctx.error(404, "NOT_FOUND", "User not found");
    const db::User& u = **user;
    if (u.email.empty()) return ctx.error(400, "BAD_REQUEST", "No email set");
    // A null verified column counts as verified, in line with the public resend, whose "verified =
    // 0" does not match null either.
    if (u.verified.value_or(true)) return ctx.error(400, "ALREADY_VERIFIED", "Email is already verified");
    if (!d.mail || !d.mail->configured())
      return ctx.error(400, "EMAIL_NOT_CONFIGURED", "Email is not configured on this server");
    // On refusal the handler stops without an answer of its own and before a link is made.
    if (!admit_account_mail(ctx, u.id, u.email)) return;
    auto link = make_link(*d.db, u.id, kLinkVerify);
    if (!link) return internal_error(ctx);
    queue_verification_mail(d.mail, ctx, u.email, *link, "[auth] resend my verification email error");
    ctx.json(200, json::object{{"message", "Verification email sent."}});
  };
}

void register_email_public_routes(http::Group& pub, const AuthDeps& d) {
  pub.get("/email-status", EmailStatusHandler(d));
  pub.get("/auth/verify-email", VerifyEmailHandler(d));
  pub.post("/auth/resend-verification", ResendVerificationHandler(d));
}

// The handler finds its account by ctx.user_id, so it belongs on a group that sets it.
void register_my_verification_route(http::Group& signed_in, const AuthDeps& d) {
  signed_in.post("/users/me/resend-verification", ResendMyVerificationHandler(d));
}

void register_email_admin_routes(http::Group& signed_in, const AuthDeps& d) {
  // Without a mail service these routes must not exist, since their handlers dereference d.mail
  // without a test.
  if (!d.mail) return;
  // The order of the list matters: the permission check is placed ahead of the outbound slot, and
  // the handler comes last.
  auto gated = [&](http::HandlerFn h, bool outbound = false) {
    std::vector<http::HandlerFn> fns;
    if (d.require_permission) fns.push_back(d.require_permission("manage_security"));
    if (outbound) fns.push_back(http::OutboundSlot());
    fns.push_back(std::move(h));
    return fns;
  };
  signed_in.handle("GET", "/admin/email-settings", gated(GetEmailSettingsHandler(d)));
  signed_in.handle("PUT", "/admin/email-settings", gated(UpdateEmailSettingsHandler(d)));
  signed_in.handle("POST", "/admin/email-test", gated(SendTestEmailHandler(d), /*outbound=*/true));
}

}  // namespace qirova::auth
