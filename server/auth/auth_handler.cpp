/*
 * Handles registering, logging in, refreshing, logging out and checking whether names are free,
 * over the users, invite_codes and refresh_tokens tables. A handler reads its fields, does the
 * cheap checks and the password hashing first, then makes its writes in one database transaction,
 * and turns the result into JSON only once that is over. A session is a signed access token plus a
 * refresh token whose hash is stored in a row; rows that descend from one login or registration
 * share a family id. Refreshing uses up the presented row and adds another to its family, and
 * presenting a used row again revokes the family.
 */
#include "auth/auth_handler.h"

#include <boost/json.hpp>

#include "auth/credentials.h"
#include "auth/jwt.h"
#include "auth/links.h"
#include "auth/mail.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "db/record.h"
#include "email/message.h"
#include "http/redact.h"

namespace qirova::auth {
namespace json = boost::json;

Error errPasswordChangedSinceCheck() {
  return Error{std::string(kErrPasswordChangedSinceCheck), "password changed since it was checked"};
}
Error errEmailNotVerified() { return Error{std::string(kErrEmailNotVerified), "email not verified"}; }

// Fills the listed strings from a JSON object body. A null body, a missing key or a null value
// leaves the destination as it was, so callers start with empty strings and test for emptiness
// themselves. A value that is not a string returns false, but fields earlier in the list may be
// written by then: with username "a" and password 5, username is already set. Do not use the
// destinations after false.
bool read_text_fields(const http::Ctx& ctx, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  auto body = ctx.body_json();
  if (!body) return false;
  if (body->is_null()) return true;
  if (!body->is_object()) return false;
  const json::object& o = body->as_object();
  for (auto& [key, dst] : fields) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return false;
    *dst = std::string(v->get_string());
  }
  return true;
}

// Takes a copy of the request id, so the queued callbacks hold nothing that refers to ctx.
void queue_verification_mail(Mail* mail, const http::Ctx& ctx, std::string to, std::string token,
                             std::string fail_msg) {
  queue_verification_mail(mail, ctx.request_id, std::move(to), std::move(token), std::move(fail_msg));
}

void queue_verification_mail(Mail* mail, std::string request_id, std::string to, std::string token,
                             std::string fail_msg) {
  // A null mail means nothing is queued and nothing is logged.
  if (!mail) return;
  // Both callbacks own their strings, because they may run after this function has returned. The
  // first one sends; the second receives the error and logs it with the request id, which ties the
  // failure to its request.
  mail->queue_mail(
      "verification",
      [to, token](email::Sender& s, const Branding& b) { return s.SendVerification(to, token, b.name, b.icon); },
      [msg = std::move(fail_msg), rid = std::move(request_id)](const Error& e) {
        log::error(msg, {{"req_id", json::value(rid)}, {"error", json::value(e.message)}});
      });
}

namespace {

// Both limits are compared with str::utf8_length, not with the byte size, and the error texts in
// RegisterHandler repeat the 20, so change them together.
constexpr size_t kMaxUsernameChars = 20;
constexpr size_t kMaxNicknameChars = 20;

// Error codes that stay inside the registration transaction.
constexpr std::string_view kErrEmailTaken = "EMAIL_TAKEN";
// Used up and expired stay apart here but reach the client as the same INVITE_EXPIRED code, told
// apart by the message alone.
constexpr std::string_view kErrInviteUsedUp = "INVITE_USED_UP";
constexpr std::string_view kErrInviteExpired = "INVITE_EXPIRED";
constexpr std::string_view kErrInviteGone = "INVALID_INVITE";
constexpr std::string_view kErrEmailNotConfigured = "EMAIL_NOT_CONFIGURED";

// The access token goes out under two keys, token and access_token, with the same value. The me
// object is built from the caller's User in memory, so a role changed in the database must be
// copied into that object first, as storeNewUser does for an owner.
json::object auth_response(const SessionTokens& t, const db::User& u) {
  return json::object{
      {"token", t.access_token},
      {"access_token", t.access_token},
      {"refresh_token", t.refresh_token},
      {"me", json::object{{"id", u.id},
                          {"username", u.username},
                          {"nickname", u.nickname},
                          {"avatar_url", nullptr},
                          {"role", u.role}}},
  };
}

// Stores the token's hash, never the token itself, so lookups must hash the presented text with
// HashToken too. The caller picks the family: a new id starts a session, the old row's id
// continues one. Expiry counts from now, so each rotation gets the full term again; 30 configured
// days give 24 * 30 = 720 hours.
Status insert_refresh_row(db::Tx& tx, const config::Config& cfg, std::string_view user_id,
                          std::string_view refresh_token, std::string family_id) {
  db::RefreshToken row;
  row.id = crypto::uuid_v4();
  row.user_id = std::string(user_id);
  row.token_hash = HashToken(refresh_token);
  row.family_id = std::move(family_id);
  row.expires_at = time::now() + std::chrono::hours(24 * cfg.refresh_token_expiry_days);
  return db::insert(tx, row);
}

// The result is one of open, invite, email or closed, so callers can compare it without handling
// unknown words.
std::string registration_mode(db::Db& db) {
  auto v = db::get_server_setting(db, "registration_mode");
  if (!v || !*v) return "open";
  const std::string& m = **v;
  if (m == "invite" || m == "email" || m == "closed") return m;
  return "open";
}

// The invite's use is taken here, inside the account's transaction: the count can
// never pass max_uses, and a registration that fails takes nothing.
Status take_invite_use(db::Tx& tx, const std::string& code) {
  // The row is read first only to tell a missing or expired code from a used-up one; the limit
  // itself is enforced by the UPDATE below.
  auto inv = db::find<db::InviteCode>(tx, code);
  if (!inv) return fail(inv.error());
  if (!*inv) return fail(std::string(kErrInviteGone), "Invalid invite code");
  if ((*inv)->expires_at && *(*inv)->expires_at < time::now())
    return fail(std::string(kErrInviteExpired), "Invite code has expired");
  // Test and increment are one statement. With max_uses 5 and uses 4 it changes one row and uses
  // becomes 5; the next call matches no row, and that zero is reported as used up. A max_uses of
  // zero or less means no limit.
  auto n = tx.exec("UPDATE invite_codes SET uses = uses + 1 WHERE code = ? AND (max_uses <= 0 OR uses < max_uses)",
                   code);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(std::string(kErrInviteUsedUp), "Invite code has reached max uses");
  return {};
}

// A new session of `user_id` (a fresh token family), written by the caller's transaction.
Status mint_session_in(db::Tx& tx, const config::Config& cfg, const std::string& user_id, SessionTokens& out) {
  auto access = GenerateAccessToken(user_id, cfg.jwt_secret, int(cfg.access_token_expiry_minutes));
  if (!access) return fail(access.error());
  auto refresh = GenerateRefreshToken();
  if (!refresh) return fail(refresh.error());
  if (auto ins = insert_refresh_row(tx, cfg, user_id, *refresh, crypto::uuid_v4()); !ins) return ins;
  // The output is set only after the row is inserted, so a failure leaves the caller's tokens
  // untouched.
  out = SessionTokens{std::move(*access), std::move(*refresh)};
  return {};
}

}  // namespace

// Issues a session for an account whose password the caller has just checked outside a
// transaction. The account is read again inside the transaction, so a password change, deletion or
// ban that came in between is noticed. Failures are told apart by error code; ban_reason may be
// null and is written only for a banned account.
Result<SessionTokens> mintSessionAfterCheck(db::Db& db, const config::Config& cfg, const db::User& checked,
                                            std::string* ban_reason) {
  SessionTokens out;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // passwordStillIs: the stored hash must still be the one that was checked.
    auto fresh = db::find<db::User>(tx, checked.id);
    if (!fresh) return fail(fresh.error());
    // A deleted account gives the same error as a changed hash, so callers need one branch for
    // both.
    if (!*fresh || (*fresh)->password_hash != checked.password_hash) return fail(errPasswordChangedSinceCheck());
    const db::User& u = **fresh;
    if (u.banned_at) {
      if (ban_reason) *ban_reason = u.ban_reason;
      return fail(std::string(kErrAccountBanned), "account is banned");
    }
    // An account with no verified value passes; only an explicit false is refused. The ban is
    // tested earlier, so an account that is both banned and unverified is reported as banned.
    if (u.verified.has_value() && !*u.verified) return fail(errEmailNotVerified());

    return mint_session_in(tx, cfg, u.id, out);
  });
  // The lambda may have filled the tokens before the commit failed, so they are handed out only
  // when the whole transaction succeeded.
  if (!st) return fail(st.error());
  return out;
}

namespace {

// Early answers on an invite code before the costly hash; the use itself is taken in
// the transaction. True when an answer was sent.
bool refusedInvite(http::Ctx& ctx, db::Db& db, const std::string& invite) {
  // Sends the answer and returns true, so that each check can send and leave in one return
  // statement.
  auto refuse = [&ctx](std::string_view code, std::string_view message) {
    ctx.error(403, code, message);
    return true;
  };
  if (invite.empty()) return refuse("INVITE_REQUIRED", "An invite code is required to register");
  auto inv = db::find<db::InviteCode>(db, invite);
  if (!inv || !*inv) return refuse("INVALID_INVITE", "Invalid invite code");
  // Same condition as the UPDATE in take_invite_use, turned round. Another registration can take
  // the last use after this test, which is why the transaction decides again.
  if ((*inv)->max_uses > 0 && (*inv)->uses >= (*inv)->max_uses)
    return refuse("INVITE_EXPIRED", "Invite code has reached max uses");
  if ((*inv)->expires_at && *(*inv)->expires_at < time::now()) return refuse("INVITE_EXPIRED", "Invite code has expired");
  return false;
}

// The account, the invite's use, the first account's ownership and, for an account that is
// active at once, its first session in one transaction: a failed write (a full disk) leaves
// no account behind that the answer did not report.
Status storeNewUser(db::Db& db, const config::Config& cfg, db::User& user, const std::string& invite,
                    const std::string& mode, std::optional<SessionTokens>& session) {
  // Any failed Status returned from here undoes the earlier steps, including the invite's use.
  // Success with session still empty is a result of its own: the account was stored but must
  // verify its address first.
  return db.transaction([&](db::Tx& tx) -> Status {
    if (!invite.empty())
      if (auto t = take_invite_use(tx, invite); !t) return t;
    if (mode == "email") {
      auto n = tx.scalar_int("SELECT COUNT(*) FROM users WHERE email = ?", user.email);
      if (!n) return fail(n.error());
      if (n->value_or(0) > 0) return fail(std::string(kErrEmailTaken), "email already registered");
    }
    // The insert must come before the ownership UPDATE, whose count includes the new row. The
    // first person to register makes the count 1 and becomes owner; the second makes it 2, and the
    // UPDATE changes nothing.
    if (auto ins = db::insert(tx, user); !ins) return ins;
    // The assistant's bot may exist before anyone signs up; it never counts here.
    auto owner = tx.exec(
        "UPDATE users SET role = 'owner', verified = 1 WHERE id = ? AND "
        "(SELECT COUNT(*) FROM users WHERE role IS NULL OR role <> 'bot') = 1",
        user.id);
    if (!owner) return fail(owner.error());
    // The object in memory must follow the row: the verified test below and the role in the answer
    // both read it. In email mode this gives the first account a session at once, without a link
    // or configured mail.
    if (*owner == 1) {
      user.role = "owner";
      user.verified = true;
    } else if (mode == "email" && !Mail::configured_in(tx)) {
      // Such an account could never receive its link, so it is not made.
      return fail(std::string(kErrEmailNotConfigured), "email not configured");
    }
    if (user.verified.has_value() && !*user.verified) return {};  // waits for its address
    SessionTokens tokens;
    if (auto m = mint_session_in(tx, cfg, user.id, tokens); !m) return m;
    // Set last, so a session that is present always has its refresh row written in this
    // transaction.
    session = std::move(tokens);
    return {};
  });
}

// Maps the transaction's internal codes to HTTP answers. The known codes are tested before the
// uniqueness test, and whatever remains is logged in detail while the client gets a general 500.
void answerStoreError(http::Ctx& ctx, const Error& e) {
  if (e.code == kErrEmailTaken) return ctx.error(409, "EMAIL_TAKEN", "Email already registered");
  if (e.code == kErrEmailNotConfigured)
    return ctx.error(503, "EMAIL_NOT_CONFIGURED", "Email service is not configured on this server");
  if (e.code == kErrInviteGone) return ctx.error(403, "INVALID_INVITE", "Invalid invite code");
  if (e.code == kErrInviteUsedUp || e.code == kErrInviteExpired) return ctx.error(403, "INVITE_EXPIRED", e.message);
  // Besides the helper, the message text is searched for the wording that SQLite and PostgreSQL
  // use for a broken unique constraint.
  if (db::is_unique_violation(e) || e.message.find("UNIQUE constraint failed") != std::string::npos ||
      e.message.find("duplicate key") != std::string::npos)
    return ctx.error(409, "CONFLICT", "Username already exists");
  http::LogWithReq(&ctx, log::Level::Error, "[auth] create user error", log::Attr{"err", json::value(e.message)});
  ctx.error(500, "INTERNAL_ERROR", "Failed to create user");
}

}  // namespace

// The returned handler keeps its own copy of the dependencies, but db and cfg inside it are
// pointers, so what they point to must outlive the handler. Inputs are checked from cheap to
// costly, with the password hash computed last and before the transaction opens, so no transaction
// is held during the hashing.
http::HandlerFn RegisterHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    std::string username, password, nickname, email;
    if (!read_text_fields(ctx, {{"username", &username}, {"password", &password}, {"nickname", &nickname},
                                {"email", &email}})) {
      ctx.error(400, "BAD_REQUEST", "Invalid request body");
      return;
    }
    size_t ulen = str::utf8_length(username);
    if (ulen < 1 || ulen > kMaxUsernameChars) return ctx.error(400, "BAD_REQUEST", "Username must be 1-20 characters");
    if (str::utf8_length(nickname) > kMaxNicknameChars)
      return ctx.error(400, "BAD_REQUEST", "Nickname must be at most 20 characters");
    // Names are one line each: they reach lists, events and log lines.
    if (str::has_control(username)) return ctx.error(400, "BAD_REQUEST", "Username must not contain control characters");
    if (str::has_control(nickname)) return ctx.error(400, "BAD_REQUEST", "Nickname must not contain control characters");
    if (!isValidPassword(password))
      return ctx.error(400, "BAD_REQUEST", "Password must be at least 6 characters with letters and numbers");

    const std::string mode = registration_mode(db);
    std::string norm_email = std::string(str::trim(str::lower(email)));

    if (mode == "email") {
      // The profile's parser: one mailbox, no list, group, CR/LF or NUL.
      auto addr = email::parse_mailbox(norm_email);
      if (!addr) return ctx.error(400, "BAD_REQUEST", "A valid email address is required");
      norm_email = *addr;
    }
    if (mode == "closed") return ctx.error(403, "FORBIDDEN", "Registration is currently closed");

    std::string invite;
    if (mode == "invite") {
      // The code comes from a header, not from the body. In other modes invite stays empty, which
      // tells storeNewUser to skip the invite step.
      invite = std::string(ctx.req.headers.get_or("X-Invite-Code"));
      if (refusedInvite(ctx, db, invite)) return;
    }

    auto hash = HashPassword(password);
    if (!hash) return ctx.error(500, "INTERNAL_ERROR", "Failed to hash password");

    db::User user;
    user.id = crypto::uuid_v4();
    user.username = username;
    user.password_hash = *hash;
    user.nickname = nickname.empty() ? username : nickname;
    user.email = norm_email;
    // False only in email mode, and storeNewUser can still turn it to true when the account
    // becomes the owner.
    user.verified = mode != "email";
    user.role = "member";
    std::optional<SessionTokens> session;
    if (auto st = storeNewUser(db, *d.cfg, user, invite, mode, session); !st)
      return answerStoreError(ctx, st.error());

    // The account is already committed here, so a link that cannot be made is logged and does not
    // change the 201. The answer carries pending and no tokens.
    if (!session) {
      // The account waits for its address to be verified; the mail carries the link token.
      auto link = make_link(db, user.id, kLinkVerify);
      if (!link) {
        http::LogWithReq(&ctx, log::Level::Error, "[auth] create token error",
                         log::Attr{"error", json::value(link.error().message)});
      } else {
        queue_verification_mail(d.mail, ctx, norm_email, *link, "[auth] send verification email error");
      }
      ctx.json(201, json::object{{"pending", true}, {"message", "Verification email sent. Check your inbox."}});
      return;
    }
    ctx.json(201, auth_response(*session, user));
  };
}

// Checks the password outside any transaction, then lets mintSessionAfterCheck confirm that the
// checked hash is still the stored one. An unknown name, a wrong password and a hash that cannot
// be checked share one 401 text.
http::HandlerFn LoginHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    std::string username, password;
    if (!read_text_fields(ctx, {{"username", &username}, {"password", &password}}))
      return ctx.error(400, "BAD_REQUEST", "Invalid request body");

    auto found = db::select_one<db::User>(db, "WHERE username = ? LIMIT 1", username);
    if (!found) return ctx.error(500, "INTERNAL_ERROR", "Database error");
    if (!*found) {
      // Same cost as a real check, so timing does not tell which usernames exist.
      (void)CheckPassword(password, DummyPasswordHash());
      return ctx.error(401, "UNAUTHORIZED", "Invalid username or password");
    }
    const db::User& user = **found;
    auto ok = CheckPassword(password, user.password_hash);
    if (!ok || !*ok) return ctx.error(401, "UNAUTHORIZED", "Invalid username or password");

    // Filled by mintSessionAfterCheck only for a ban, and read only in that branch.
    std::string reason;
    auto session = mintSessionAfterCheck(db, *d.cfg, user, &reason);
    if (!session) {
      const Error& e = session.error();
      if (e.code == kErrPasswordChangedSinceCheck) {
        http::LogWithReq(&ctx, log::Level::Warn,
                         "[auth] login refused: the password changed (or the account went) after it was checked",
                         log::Attr{"user_id", json::value(user.id)});
        // The client sees the same answer as for a wrong password; the real cause is only in the
        // log.
        return ctx.error(401, "UNAUTHORIZED", "Invalid username or password");
      }
      if (e.code == kErrAccountBanned) return ctx.json(403, json::object{{"error", BannedError(reason)}});
      if (e.code == kErrEmailNotVerified)
        return ctx.error(403, "EMAIL_NOT_VERIFIED", "Please verify your email before logging in");
      return ctx.error(500, "INTERNAL_ERROR", "Failed to generate token");
    }
    ctx.json(200, auth_response(*session, user));
  };
}

namespace {

// One refresh: the presented token is rotated inside one transaction, or the refusal
// (and the log line to write once the transaction is over) is kept for the answer.
struct Rotation {
  // The two references come first because RefreshHandler builds the struct with Rotation r{ctx,
  // *d.cfg}; the order of the fields is part of that call. The object must not outlive the
  // request.
  http::Ctx& ctx;
  const config::Config& cfg;
  // 401 fits the refusals made through refuse; the ban branch alone changes it to 403.
  int status = 401;
  // When set, the request was refused even though the transaction succeeded. The handler must test
  // it before reading the tokens in out.
  std::optional<json::object> refusal{};
  std::function<void()> after{};
  SessionTokens out{};

  void refuse(std::string_view code, std::string_view msg) {
    refusal = json::object{{"code", code}, {"message", msg}, {"details", json::object{}}};
  }
  void warnLater(std::string text, std::string uid, std::optional<std::string> fid = std::nullopt) {
    // Owns copies of the text and ids, since the row they come from is local to run and gone when
    // this is called. Only ctx is held by reference, so it must be called before the handler
    // returns.
    after = [&c = ctx, text = std::move(text), uid = std::move(uid), fid = std::move(fid)] {
      if (fid)
        http::LogWithReq(&c, log::Level::Warn, text, log::Attr{"family_id", json::value(*fid)},
                         log::Attr{"user_id", json::value(uid)});
      else
        http::LogWithReq(&c, log::Level::Warn, text, log::Attr{"user_id", json::value(uid)});
    };
  }
  // Returns a failed Status only for errors that should undo the transaction. A refusal returns
  // success, because the deletes and revocations made along with it have to be committed.
  Status run(db::Tx& tx, const std::string& digest);
  Status rotate(db::Tx& tx, const db::RefreshToken& rt, const std::string& now_text);
};

Status Rotation::run(db::Tx& tx, const std::string& digest) {
  auto row = db::select_one<db::RefreshToken>(tx, "WHERE token_hash = ? LIMIT 1", digest);
  if (!row) return fail(row.error());
  if (!*row) {
    refuse("INVALID_REFRESH_TOKEN", "Invalid refresh token");
    return {};
  }
  const db::RefreshToken& rt = **row;

  bool found = false, banned = false;
  std::string reason;
  // The row callback reads columns by position: 1 is banned_at and 2 is ban_reason, so keep the
  // SELECT order in step with it.
  auto uq = tx.query(
      "SELECT id, banned_at, ban_reason FROM users WHERE id = ? LIMIT 1",
      [&](const db::Row& r) {
        found = true;
        banned = !r.is_null(1);
        reason = r.text(2);
      },
      rt.user_id);
  if (!uq) return uq;
  const std::string now_text = db::time_text(time::now());

  // Tested first among the account and token states, since the other branches assume that the
  // owner still exists.
  if (!found) {
    warnLater("[auth] refresh token for a deleted account — dropping its tokens", rt.user_id);
    if (auto del = tx.exec("DELETE FROM refresh_tokens WHERE user_id = ?", rt.user_id); !del) return fail(del.error());
    refuse("INVALID_REFRESH_TOKEN", "Invalid refresh token");
    return {};
  }
  // A revoked token has been rotated or ended before. If A was exchanged for B and A arrives
  // again, the UPDATE revokes B as well, because both carry one family id. Rows already revoked
  // keep their first time. This comes before the expiry test, so an old used token still revokes
  // its family after its own term has passed.
  if (rt.revoked_at) {
    warnLater("[auth] refresh token reuse detected — revoking entire family", rt.user_id, rt.family_id);
    auto rv = tx.exec("UPDATE refresh_tokens SET revoked_at = ? WHERE family_id = ? AND revoked_at IS NULL", now_text,
                      rt.family_id);
    if (!rv) return fail(rv.error());
    refuse("REFRESH_TOKEN_REUSED", "Token has been revoked");
    return {};
  }
  if (time::now() > rt.expires_at) {
    refuse("REFRESH_EXPIRED", "Refresh token expired");
    return {};
  }
  // This branch writes nothing, so the presented row is neither used up nor revoked by the
  // refusal.
  if (banned) {
    warnLater("[auth] refresh refused: the account is banned", rt.user_id);
    status = 403;
    refusal = BannedError(reason);
    return {};
  }
  return rotate(tx, rt, now_text);
}

// The presented token is used up; a new pair of the same family replaces it.
Status Rotation::rotate(db::Tx& tx, const db::RefreshToken& rt, const std::string& now_text) {
  // Revoking the old row and inserting the new one belong to one transaction: if a later step
  // fails, the presented token stays usable and the client can try again.
  auto rv = tx.exec("UPDATE refresh_tokens SET revoked_at = ? WHERE id = ?", now_text, rt.id);
  if (!rv) return fail(rv.error());
  auto access = GenerateAccessToken(rt.user_id, cfg.jwt_secret, int(cfg.access_token_expiry_minutes));
  if (!access) return fail(access.error());
  auto refresh = GenerateRefreshToken();
  if (!refresh) return fail(refresh.error());
  // Passing on the old family id is what lets a later reuse of any earlier token reach this new
  // row.
  if (auto ins = insert_refresh_row(tx, cfg, rt.user_id, *refresh, rt.family_id); !ins) return ins;
  out = SessionTokens{std::move(*access), std::move(*refresh)};
  return {};
}

}  // namespace

http::HandlerFn RefreshHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string presented;
    if (!read_text_fields(ctx, {{"refresh_token", &presented}}) || presented.empty())
      return ctx.error(400, "BAD_REQUEST", "Missing refresh_token");
    const std::string digest = HashToken(presented);
    Rotation r{ctx, *d.cfg};
    // Three outcomes follow: a failed Status gives 500, a stored refusal gives its own status, and
    // otherwise out holds the new pair.
    auto st = d.db->transaction([&](db::Tx& tx) -> Status { return r.run(tx, digest); });
    if (!st) {
      // A warning may have been prepared before the failing statement, so it is written on this
      // path too, and only after the transaction has ended.
      if (r.after) r.after();
      http::LogWithReq(&ctx, log::Level::Error, "[auth] refresh failed", log::Attr{"err", json::value(st.error().message)});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to refresh token");
    }
    if (r.refusal) {
      if (r.after) r.after();
      return ctx.json(r.status, json::object{{"error", std::move(*r.refusal)}});
    }
    ctx.json(200, json::object{{"access_token", r.out.access_token}, {"refresh_token", r.out.refresh_token}});
  };
}

// The answer is 204 whether the token was missing, unknown, already revoked or revoked just now,
// so clients can repeat the call. The access token is not touched here and is not looked at.
http::HandlerFn LogoutHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    std::string presented;
    if (read_text_fields(ctx, {{"refresh_token", &presented}}) && !presented.empty()) {
      // Only the presented row; the rest of its family stays live.
      (void)d.db->exec("UPDATE refresh_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
                       db::time_text(time::now()), HashToken(presented));
    }
    ctx.status_only(204);
  };
}

http::HandlerFn CheckAvailabilityHandler(const AuthDeps& d) {
  return [d](http::Ctx& ctx) {
    // The SQL text comes only from the two fixed strings below, and the client's value is bound as
    // a parameter. A missing or empty value counts as not taken, without a query.
    auto taken = [&](const char* sql, std::string_view param) {
      auto v = ctx.query(param);
      if (!v || v->empty()) return false;
      auto n = d.db->scalar_int(sql, *v);
      return n && n->value_or(0) > 0;
    };
    // This is only a hint for a form: the name can be taken before the registration arrives, and
    // the insert there has the last word with a 409.
    bool u = taken("SELECT COUNT(*) FROM users WHERE username = ?", "username");
    bool n = taken("SELECT COUNT(*) FROM users WHERE nickname = ?", "nickname");
    ctx.json(200, json::object{{"username_taken", u}, {"nickname_taken", n}});
  };
}

void register_auth_routes(http::Group& api, const AuthDeps& d) {
  // Puts the limiter, when one is configured, ahead of the handler in the chain; without ip_limit
  // the chain holds the handler alone. Each route names its own bucket, and only register and
  // login ask for escalation.
  auto limited = [&](std::string_view bucket, int n, bool escalating, http::HandlerFn h) {
    std::vector<http::HandlerFn> fns;
    if (d.ip_limit) fns.push_back(d.ip_limit(bucket, n, escalating));
    fns.push_back(std::move(h));
    return fns;
  };
  api.handle("POST", "/auth/register", limited("register", 2, true, RegisterHandler(d)));
  api.handle("POST", "/auth/login", limited("login", 5, true, LoginHandler(d)));
  api.get("/auth/check", CheckAvailabilityHandler(d));
  api.handle("POST", "/auth/refresh", limited("refresh", 600, false, RefreshHandler(d)));
  api.post("/auth/logout", LogoutHandler(d));
}

}  // namespace qirova::auth
