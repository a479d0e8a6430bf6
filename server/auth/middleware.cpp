/*
 * Turns the Authorization header into a signed-in user on the request context and runs the rest of
 * the chain in that user's name. `AuthMiddleware` insists on a valid token and decides from the
 * token alone, while `OptionalAuth` also looks up the account and lets requests without a bearer
 * token through. Both set `ctx.user_id` before `NextWritingAs`, which reads it. Errors are told
 * apart by their code, so the helpers must keep those codes intact.
 */
#include "auth/middleware.h"

#include "db/record.h"
#include "db/writing_as.h"
#include "http/redact.h"
#include "utils/refused_write.h"

namespace qirova::auth {
namespace json = boost::json;

// Whatever the parser objected to, the caller gets the code of `ErrInvalidToken` with the detail
// appended to the message. `OptionalAuth` depends on that code to answer 401 and not 500.
Result<VerifiedToken> verifyToken(std::string_view token, std::string_view secret) {
  auto v = ParseTokenIssuedAt(token, secret);
  if (!v) {
    Error e = ErrInvalidToken();
    e.message += ": " + v.error().message;
    return fail(std::move(e));
  }
  return v;
}

// A failed query is reported apart from a missing row, so a database fault isn't taken for a
// deleted account. A ban is reported ahead of an outdated token when both apply. `changed` stays
// empty while the column is null.
Status CheckAccountSession(db::Querier& q, std::string_view user_id, const IssuedAt& issued) {
  bool found = false, banned = false;
  std::optional<time::TimePoint> changed;
  auto st = q.query(
      "SELECT id, banned_at, credentials_changed_at FROM users WHERE id = ? LIMIT 1",
      [&](const db::Row& r) {
        found = true;
        banned = !r.is_null(1);
        if (!r.is_null(2)) changed = db::parse_time(r.text_view(2));
      },
      user_id);
  if (!st) return fail(st.error().wrap("look up the token's account"));
  if (!found) return fail(ErrTokenAccountGone());
  if (banned) return fail(ErrTokenAccountBanned());
  if (IssuedBeforeCredentialsChange(issued, changed)) return fail(ErrTokenPredatesCredentials());
  return {};
}

// The token is verified first, so an invalid one costs no query and its user id is never looked
// up.
Result<std::string> SignedInUser(db::Querier& q, std::string_view token, std::string_view secret) {
  auto v = verifyToken(token, secret);
  if (!v) return fail(v.error());
  auto st = CheckAccountSession(q, v->user_id, v->issued_at);
  if (!st) return fail(st.error());
  return v->user_id;
}

void RefuseToken(http::Ctx& ctx) {
  ctx.error(401, "UNAUTHORIZED", "Invalid or expired token");
  ctx.abort();
}

json::object BannedError(std::string_view reason) {
  json::object details;
  details["reason"] = json::string(reason);
  json::object o;
  o["code"] = "BANNED";
  o["message"] = "Your account has been banned";
  o["details"] = std::move(details);
  return o;
}

void AbortBanned(http::Ctx& ctx, std::string_view reason) {
  json::object body;
  body["error"] = BannedError(reason);
  ctx.json(403, body);
  ctx.abort();
}

namespace {

// The rest of the chain writes for the signed-in account (db/writing_as.h). A write the
// database refused because the account was banned or removed meanwhile answers as the
// sign-in gate now answers that account, whatever failure the route made of it.
void NextWritingAs(http::Ctx& ctx) {
  // `as` must stay alive across `ctx.next()`, and its refusal is read only after the chain has
  // returned.
  db::WritingAs as(ctx.user_id);
  ctx.next();
  // The route's answer stands unless a write was refused and the status is 500 or above; a
  // response with `source` set is left alone too.
  if (as.refusal().empty() || ctx.res.status < 500 || ctx.res.source) return;
  utils::answer_refused_writer(ctx, Error{std::string(as.refusal()), "refused writer"});
}

}  // namespace

http::HandlerFn AuthMiddleware(std::string secret) {
  return [secret = std::move(secret)](http::Ctx& ctx) {
    std::string_view h = ctx.req.headers.get_or("Authorization");
    if (h.empty()) {
      ctx.error(401, "UNAUTHORIZED", "Missing authorization header");
      ctx.abort();
      return;
    }
    size_t sp = h.find(' ');
    // The scheme is matched with its case, and a space must follow it: "bearer x" and a bare
    // "Bearer" both get the format error.
    if (sp == std::string_view::npos || h.substr(0, sp) != "Bearer") {
      ctx.error(401, "UNAUTHORIZED", "Invalid authorization header format");
      ctx.abort();
      return;
    }
    auto v = verifyToken(h.substr(sp + 1), secret);
    if (!v) {
      RefuseToken(ctx);
      return;
    }
    ctx.user_id = std::move(v->user_id);
    // Kept for `TokenPredatesCredentialsChange`, which a later handler can call with the account's
    // change time.
    ctx.token_issued_at = http::TokenIssuedAt{v->issued_at.unix_ms, v->issued_at.fine};
    NextWritingAs(ctx);
  };
}

// `db` is captured by reference and must outlive the returned handler; the secret is moved into
// it.
http::HandlerFn OptionalAuth(db::Db& db, std::string secret) {
  return [&db, secret = std::move(secret)](http::Ctx& ctx) {
    std::string_view h = ctx.req.headers.get_or("Authorization");
    size_t sp = h.find(' ');
    std::string_view scheme = sp == std::string_view::npos ? h : h.substr(0, sp);
    if (scheme != "Bearer") {
      ctx.next();
      return;
    }
    // A bare "Bearer" counts as an empty token and goes through verification, whereas a missing
    // header or another scheme has already passed on without a user.
    std::string_view token = sp == std::string_view::npos ? std::string_view{} : h.substr(sp + 1);
    auto uid = SignedInUser(db, token, secret);
    if (!uid) {
      const Error& e = uid.error();
      // The token itself is valid but its account is gone, banned or has newer credentials, so the
      // request goes on without a user being set here.
      if (e.code == kErrTokenAccountGone || e.code == kErrTokenAccountBanned || e.code == kErrTokenPredatesCredentials) {
        ctx.next();
        return;
      }
      if (e.code == kErrInvalidToken) {
        RefuseToken(ctx);
        return;
      }
      http::LogWithReq(&ctx, log::Level::Error, "[auth] signed-in user lookup failed",
                       log::Attr{"err", json::value(e.message)});
      ctx.error(500, "INTERNAL_ERROR", "Failed to look up the signed-in user");
      ctx.abort();
      return;
    }
    ctx.user_id = std::move(*uid);
    NextWritingAs(ctx);
  };
}

// Without a stored issue time, as after `OptionalAuth` alone, this yields a default `IssuedAt`.
// `has_ms` carries the `fine` flag that `AuthMiddleware` stored.
IssuedAt RequestTokenIssuedAt(const http::Ctx& ctx) {
  if (!ctx.token_issued_at) return IssuedAt{};
  return IssuedAt{ctx.token_issued_at->unix_ms, ctx.token_issued_at->has_ms};
}

bool TokenPredatesCredentialsChange(const http::Ctx& ctx, std::optional<time::TimePoint> changed_at) {
  return IssuedBeforeCredentialsChange(RequestTokenIssuedAt(ctx), changed_at);
}

}  // namespace qirova::auth
