/*
 * Serves the password routes: a signed-in change, its confirmation through a mailed link, and the
 * forgotten-password request and reset. A change checks the current password, then either writes
 * the new hash at once or parks it in a link for the confirm route to apply. A forgotten-password
 * request gets an answer that does not depend on the account, while a job on the mail queue makes
 * and sends the link that the reset route redeems. New hashes are computed before a transaction
 * opens, so the old hash or the link they rest on is checked again inside it.
 */
#include "auth/password_handler.h"

#include <boost/json.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "auth/credentials.h"
#include "auth/links.h"
#include "auth/mail.h"
#include "auth/mail_limits.h"
#include "auth/password.h"
#include "common/encoding.h"
#include "db/record.h"
#include "http/redact.h"

namespace qirova::auth {
namespace json = boost::json;

namespace {

constexpr std::string_view kRuleMessage = "Password must be at least 6 characters with letters and numbers";
// Worded as a condition because it is sent before the account is even looked up.
constexpr std::string_view kForgotAnswer =
    "If the username and e-mail match an account, a password reset link has been sent.";

void internal_error(http::Ctx& ctx) { ctx.error(500, "INTERNAL_ERROR", "Internal server error"); }

// Per-account locks of the forgot-password flow, made on first use and kept.
std::mutex& forgot_lock_for(const std::string& user_id) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  // mu guards the map alone and is released on return, so waiting for one account's lock does not
  // hold up the others. Entries are never erased, which keeps the returned reference valid.
  std::lock_guard lk(mu);
  auto& m = locks[user_id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The trimmed texts equal but for letter case.
bool same_address(std::string_view a, std::string_view b) {
  return str::lower(str::trim(a)) == str::lower(str::trim(b));
}

// The forgot-password work after the answer: lookup, match, cooldown, link and mail,
// all silent towards the caller. Runs on a mail queue thread.
void forgot_password_job(db::Db& db, Mail& mail, const std::string& username, const std::string& address,
                         const std::string& req_id) {
  auto rid = [&] { return log::Attr{"req_id", json::value(req_id)}; };
  auto found = db::select_one<db::User>(db, "WHERE username = ? LIMIT 1", username);
  if (!found) {
    log::error("[auth] forgot-password user lookup error", {rid(), {"err", json::value(found.error().message)}});
    return;
  }
  // An unknown username ends the job without a log line; only failures of the database or the mail
  // are logged.
  if (!*found) return;
  const db::User& u = **found;
  // The mail goes to this stored address, not to the one typed in, which serves only for the
  // comparison. The copy is trimmed because the column may hold surrounding spaces.
  const std::string stored(str::trim(u.email));
  if (stored.empty() || !same_address(stored, address)) return;

  // Held to the end of the job, across the send and the possible rollback. A second job for the
  // same account therefore waits and then sees either the new link, and stops at the cooldown, or
  // no link, and may try again. Without it two jobs could both pass the cooldown check and send
  // two mails.
  std::lock_guard account(forgot_lock_for(u.id));
  auto last = newest_link(db, u.id, kLinkPasswordReset);
  if (!last) {
    log::error("[auth] forgot-password last-token lookup error", {rid(), {"err", json::value(last.error().message)}});
    return;
  }
  if (*last) {
    auto age = time::now() - (*last)->created_at;
    // With the default of 300 seconds, a link 120 seconds old stops the job and one exactly 300
    // seconds old does not. A negative age, from a clock that was set back, does not block, or the
    // account could be locked out for as long as the clock is behind.
    if (age >= std::chrono::seconds(0) && age < forgot_timings().cooldown) return;
  }
  auto token = make_link(db, u.id, kLinkPasswordReset);
  if (!token) {
    log::error("[auth] create password reset token error", {rid(), {"err", json::value(token.error().message)}});
    return;
  }
  auto sender = mail.sender();
  Branding b = mail.branding();
  Status sent = sender->SendPasswordReset(stored, *token, b.name, b.icon);
  if (!sent) {
    log::error("[auth] send password reset email error", {rid(), {"err", json::value(sent.error().message)}});
    // Without its mail the link is useless; removing it lifts the cooldown as well.
    if (auto d = db.exec("DELETE FROM email_verification_tokens WHERE token = ?", HashToken(*token)); !d)
      log::error("[auth] forgot-password rollback delete error", {rid(), {"err", json::value(d.error().message)}});
  }
}

}  // namespace

// Hands out the one shared instance by reference, so a changed value applies from the next window
// or cooldown check on.
ForgotTimings& forgot_timings() {
  static ForgotTimings t;
  return t;
}

std::pair<bool, int64_t> allowForgotPasswordRequest(std::chrono::steady_clock::time_point now) {
  static std::mutex mu;
  static std::deque<std::chrono::steady_clock::time_point> accepted;
  const auto& t = forgot_timings();
  // Pruning, counting and adding happen under one lock; otherwise two requests could both take the
  // last place.
  std::lock_guard lk(mu);
  while (!accepted.empty() && accepted.front() <= now - t.window) accepted.pop_front();
  // Refused requests are not recorded, so repeated tries do not push the wait further out.
  if (accepted.size() >= t.window_requests) {
    auto left = accepted.front() + t.window - now;
    // Rounds up to whole seconds so that a caller who waits as told is not early. With places
    // taken at 0, 10, 20, 30 and 40 s and a call at 45.5 s, 14.5 s are left: (14500 + 999) / 1000
    // = 15. Less than a millisecond left would give 0, which the next line raises to 1.
    int64_t secs = (std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 999) / 1000;
    return {false, std::max<int64_t>(secs, 1)};
  }
  accepted.push_back(now);
  return {true, 0};
}

http::HandlerFn RequestPasswordChangeHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    std::string current, next;
    if (!read_text_fields(ctx, {{"current_password", &current}, {"new_password", &next}}))
      return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    // The cheap rule runs before the account lookup and the two argon2 runs below.
    if (!isValidPassword(next)) return ctx.error(400, "BAD_REQUEST", kRuleMessage);
    auto found = db::find<db::User>(db, ctx.user_id);
    if (!found || !*found) return ctx.error(404, "NOT_FOUND", "User not found");
    const db::User& u = **found;
    auto ok = CheckPassword(current, u.password_hash);
    // An unusable stored hash gets the same answer as a wrong password.
    if (!ok || !*ok) return ctx.error(403, "FORBIDDEN", "Current password is incorrect");
    // Hashing is slow on purpose, so it is done before a transaction is opened. The password may
    // change in the meantime, which is why both branches below hand on or compare the hash that
    // was checked.
    auto hash = HashPassword(next);
    if (!hash) return ctx.error(500, "INTERNAL_ERROR", "Failed to hash password");
    // All four conditions must hold for the mailed route; without a mail object, an address or a
    // working configuration the change is written directly.
    const bool by_mail = d.mail && d.mail->password_change_verify_enabled() && !u.email.empty() && d.mail->configured();

    if (by_mail) {
      // A refusal ends the request here, before a link is made.
      if (!admit_account_mail(ctx, u.id, u.email)) return;
      std::string token;
      auto st = db.transaction([&](db::Tx& tx) -> Status {
        auto fresh = tx.scalar_text("SELECT password_hash FROM users WHERE id = ?", u.id);
        if (!fresh) return fail(fresh.error());
        // Reads the hash again inside the transaction that makes the link. A missing row means the
        // account went; a different hash means the password given above is no longer the current
        // one.
        if (!*fresh || **fresh != u.password_hash) return fail(errPasswordChangedSinceCheck());
        // The new hash is stored with the link, so the confirm route needs only the token and
        // never sees the password.
        auto t = make_link(tx, u.id, kLinkPasswordChange, *hash);
        if (!t) return fail(t.error());
        token = std::move(*t);
        return {};
      });
      if (!st) {
        if (st.error().code == kErrPasswordChangedSinceCheck) {
          http::LogWithReq(&ctx, log::Level::Warn,
                           "[auth] verified password change refused: the password changed (or the account went) "
                           "after it was checked",
                           log::Attr{"user_id", json::value(u.id)});
          // The same answer as for a wrong password; the log line alone tells the two apart.
          return ctx.error(403, "FORBIDDEN", "Current password is incorrect");
        }
        return internal_error(ctx);
      }
      // Queued only after the transaction succeeded, so no mail carries a token whose row was
      // rolled back. The callbacks take copies because they can run after this request is over.
      d.mail->queue_mail(
          "password change",
          [to = u.email, token](email::Sender& s, const Branding& b) {
            return s.SendPasswordChange(to, token, b.name, b.icon);
          },
          [uid = u.id, rid = ctx.request_id](const Error& e) {
            log::error("[auth] send password change email error",
                       {{"req_id", json::value(rid)}, {"user_id", json::value(uid)}, {"err", json::value(e.message)}});
          });
      return ctx.json(200, json::object{{"pending", true},
                                        {"message",
                                         "Confirmation email sent. Check your inbox to confirm the password change."}});
    }

    // The direct counterpart of the check above: the old hash goes along as the expected one, and
    // a mismatch comes back as kErrPasswordChangedSinceCheck.
    auto st = commitPasswordWrite(db, ctx, u.id, "direct", [&](db::Tx& tx) {
      return setPasswordHash(tx, u.id, *hash, std::string_view(u.password_hash));
    });
    if (!st) {
      if (st.error().code == kErrPasswordChangedSinceCheck) {
        http::LogWithReq(&ctx, log::Level::Warn,
                         "[auth] direct password change refused: the password changed (or the account went) after "
                         "it was checked",
                         log::Attr{"user_id", json::value(u.id)});
        return ctx.error(403, "FORBIDDEN", "Current password is incorrect");
      }
      http::LogWithReq(&ctx, log::Level::Error, "[auth] direct password change failed",
                       log::Attr{"user_id", json::value(u.id)}, log::Attr{"err", json::value(st.error().message)});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to change password");
    }
    ctx.json(200, json::object{{"message", "Password changed"}});
  };
}

http::HandlerFn ConfirmPasswordChangeHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string token = ctx.query("token").value_or("");
    if (token.empty()) return ctx.error(400, "BAD_REQUEST", "Missing token");
    CheckedLink c = check_link(*d.db, &ctx, token, kLinkPasswordChange);
    switch (c.state) {
      case LinkState::Internal: return internal_error(ctx);
      case LinkState::Invalid: return ctx.error(400, "INVALID_TOKEN", "Invalid or expired token");
      case LinkState::Expired:
        return ctx.error(400, "TOKEN_EXPIRED", "Token has expired. Please request the password change again.");
      case LinkState::Ok: break;
    }
    // A link without a parked hash has nothing to apply. It is deleted, and the answer is the same
    // whether or not the delete works.
    if (c.link.pending_password_hash.empty()) {
      (void)d.db->exec("DELETE FROM email_verification_tokens WHERE id = ?", c.link.id);
      return ctx.error(400, "INVALID_TOKEN", "Invalid token");
    }
    // applyPendingPasswordChange: claim the link and write its hash together.
    auto st = commitPasswordWrite(*d.db, ctx, c.link.user_id, "confirm", [&](db::Tx& tx) -> Result<int64_t> {
      // Claim and write share one transaction, so a failed write does not use up the link. If two
      // requests with the same token both pass check_link, the one that finds the row gone gets
      // kErrTokenNoLongerExists and a 400.
      if (auto claim = claimToken(tx, c.link); !claim) return fail(claim.error());
      // No old hash is expected here; the claimed link is what permits the write.
      return setPasswordHash(tx, c.link.user_id, c.link.pending_password_hash, std::nullopt);
    });
    if (!st) {
      if (st.error().code == kErrTokenNoLongerExists)
        return ctx.error(400, "INVALID_TOKEN", "Invalid or expired token");
      http::LogWithReq(&ctx, log::Level::Error, "[auth] apply password change error",
                       log::Attr{"user_id", json::value(c.link.user_id)},
                       log::Attr{"err", json::value(st.error().message)});
      return internal_error(ctx);
    }
    http::LogWithReq(&ctx, log::Level::Info, "[auth] password change confirmed",
                     log::Attr{"user_id", json::value(c.link.user_id)});
    ctx.json(200, json::object{{"confirmed", true}, {"message", "Password changed successfully."}});
  };
}

http::HandlerFn ForgotPasswordHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string username, address;
    bool bound = read_text_fields(ctx, {{"username", &username}, {"email", &address}});
    // Trimmed before the emptiness test, so a field of spaces counts as missing.
    username = std::string(str::trim(username));
    address = std::string(str::trim(address));
    if (!bound || username.empty() || address.empty())
      return ctx.error(400, "BAD_REQUEST", "Username and email are required");
    // Comes after the body check, so a malformed request takes no place in the window. It comes
    // before the mail check, so a request answered with 503 does take one.
    auto [allowed, retry] = allowForgotPasswordRequest(std::chrono::steady_clock::now());
    if (!allowed)
      return ctx.error(429, "SERVICE_BUSY", "Too many requests, please try again later",
                       json::object{{"retry_after_seconds", retry}});
    if (!d.mail || !d.mail->configured() || !d.mail->queue())
      return ctx.error(503, "EMAIL_NOT_CONFIGURED", "Email service is not configured on this server");
    // Every account question is answered after the answer, on a mail thread: the
    // caller learns nothing from the answer or its timing.
    db::Db* db = d.db;
    Mail* mail = d.mail;
    // The job copies the texts and the request id, since ctx may be gone when it runs. The
    // database and the mail object are held by plain pointer and must outlive the queue's jobs.
    mail->queue()->Enqueue("password reset", [db, mail, username, address, rid = ctx.request_id] {
      forgot_password_job(*db, *mail, username, address, rid);
    });
    ctx.json(200, json::object{{"message", kForgotAnswer}});
  };
}

http::HandlerFn ResetPasswordHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string token, next;
    if (!read_text_fields(ctx, {{"token", &token}, {"new_password", &next}}) || token.empty() || next.empty())
      return ctx.error(400, "BAD_REQUEST", "Token and new password are required");
    // The rule comes first: a refused password never touches the link.
    if (!isValidPassword(next)) return ctx.error(400, "BAD_REQUEST", kRuleMessage);
    CheckedLink c = check_link(*d.db, &ctx, token, kLinkPasswordReset);
    switch (c.state) {
      case LinkState::Internal: return internal_error(ctx);
      case LinkState::Invalid: return ctx.error(400, "INVALID_TOKEN", "Invalid or expired reset link");
      case LinkState::Expired:
        return ctx.error(400, "TOKEN_EXPIRED", "Reset link has expired. Please request a new one.");
      case LinkState::Ok: break;
    }
    // Placed after the link check so that a bad token does not cost an argon2 run, and before the
    // transaction so that none stays open during it.
    auto hash = HashPassword(next);
    if (!hash) return ctx.error(500, "INTERNAL_ERROR", "Failed to hash password");
    auto st = commitPasswordWrite(*d.db, ctx, c.link.user_id, "reset", [&](db::Tx& tx) -> Result<int64_t> {
      // Claims the link again inside the transaction, because another request may have used it
      // while the hash was being computed.
      if (auto claim = claimToken(tx, c.link); !claim) return fail(claim.error());
      return setPasswordHash(tx, c.link.user_id, *hash, std::nullopt);
    });
    if (!st) {
      if (st.error().code == kErrTokenNoLongerExists)
        return ctx.error(400, "INVALID_TOKEN", "Invalid or expired reset link");
      http::LogWithReq(&ctx, log::Level::Error, "[auth] reset password error",
                       log::Attr{"user_id", json::value(c.link.user_id)},
                       log::Attr{"err", json::value(st.error().message)});
      return internal_error(ctx);
    }
    http::LogWithReq(&ctx, log::Level::Info, "[auth] password reset", log::Attr{"user_id", json::value(c.link.user_id)});
    ctx.json(200, json::object{{"message", "Password has been reset successfully. You can now log in."}});
  };
}

void register_password_public_routes(http::Group& pub, const AuthDeps& d) {
  pub.get("/auth/verify-password-change", ConfirmPasswordChangeHandler(d));
  std::vector<http::HandlerFn> forgot;
  // The limiter is optional and has to stand ahead of the handler, so that a request it stops
  // never takes a place in the server-wide window.
  if (d.ip_limit) forgot.push_back(d.ip_limit("forgot-password", 3, true));
  forgot.push_back(ForgotPasswordHandler(d));
  pub.handle("POST", "/auth/forgot-password", std::move(forgot));
  pub.post("/auth/reset-password", ResetPasswordHandler(d));
}

// The group must set ctx.user_id before this handler runs, as that is how the handler finds the
// account.
void register_password_change_route(http::Group& signed_in, const AuthDeps& d) {
  signed_in.post("/users/me/password", RequestPasswordChangeHandler(d));
}

}  // namespace qirova::auth
