/*
 * Makes, checks and consumes one-time mail links, and performs the password write that such links
 * lead to. A link begins in make_link, which stores a digest and hands back the raw token;
 * check_link later finds the row by hashing the presented token, and claimToken deletes it inside
 * the caller's transaction. setPasswordHash changes the hash and clears password links and refresh
 * tokens in one transaction, which commitPasswordWrite opens through its step callback. Closing
 * the user's sessions waits until that transaction has committed.
 */
#include "auth/links.h"

#include <boost/json/value.hpp>
#include <thread>

#include "auth/auth_handler.h"
#include "auth/credentials.h"
#include "auth/middleware.h"
#include "common/crypto.h"
#include "db/record.h"
#include "email/sender.h"
#include "hooks/hooks.h"
#include "http/redact.h"

namespace qirova::auth {
namespace json = boost::json;

// Falls through to the verify lifetime for a kind it doesn't know, so a new kind with its own
// lifetime needs a branch here.
std::chrono::seconds LinkTimings::lifetime(std::string_view kind) const {
  if (kind == kLinkPasswordChange) return password_change;
  if (kind == kLinkPasswordReset) return password_reset;
  return verify;
}

// One instance for the process. make_link reads it when a row is written, so a changed lifetime
// applies to later links and leaves stored expiry times alone.
LinkTimings& link_timings() {
  static LinkTimings t;
  return t;
}

Error errTokenNoLongerExists() { return Error{std::string(kErrTokenNoLongerExists), "token no longer exists"}; }

// Runs on whatever querier it is given, so the delete and the insert are atomic together just when
// the caller passes a transaction.
Result<std::string> make_link(db::Querier& q, std::string_view user_id, std::string_view kind,
                              std::string_view pending_hash) {
  // Clearing the kind first makes an older mailed link of the same kind stop working; links of
  // other kinds stay.
  if (auto d = q.exec("DELETE FROM email_verification_tokens WHERE user_id = ? AND kind = ?", user_id, kind); !d)
    return fail(d.error());
  auto token = email::GenerateToken();
  if (!token) return token;
  db::EmailVerificationToken row;
  row.id = crypto::uuid_v4();
  row.user_id = std::string(user_id);
  // The row gets the digest while the raw token goes back to the caller, so the mailed value can't
  // be read from the table.
  row.token = HashToken(*token);
  row.kind = std::string(kind);
  row.expires_at = time::now() + link_timings().lifetime(kind);
  row.pending_password_hash = std::string(pending_hash);
  if (auto ins = db::insert(q, row); !ins) return fail(ins.error());
  return token;
}

Result<std::optional<db::EmailVerificationToken>> newest_link(db::Querier& q, std::string_view user_id,
                                                              std::string_view kind) {
  return db::select_one<db::EmailVerificationToken>(
      q, "WHERE user_id = ? AND kind = ? ORDER BY created_at DESC LIMIT 1", user_id, kind);
}

// The token is hashed before the lookup, so presenting the stored digest itself is hashed once
// more and matches nothing.
CheckedLink check_link(db::Db& db, const http::Ctx* ctx, std::string_view token, std::string_view kind) {
  CheckedLink out;
  auto found = db::select_one<db::EmailVerificationToken>(db, "WHERE token = ? AND kind = ? LIMIT 1",
                                                          HashToken(token), kind);
  // The default state is Invalid, which covers both a failed lookup and no match.
  if (!found || !*found) return out;
  out.link = std::move(**found);
  auto users = db.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", out.link.user_id);
  if (!users) {
    http::LogWithReq(ctx, log::Level::Error, "[auth] check link's account error",
                     log::Attr{"user_id", json::value(out.link.user_id)},
                     log::Attr{"err", json::value(users.error().message)});
    // A failed account query says nothing about the account, so the link row is kept and the state
    // is Internal rather than Invalid.
    out.state = LinkState::Internal;
    return out;
  }
  if (users->value_or(0) == 0) {
    if (auto d = db.exec("DELETE FROM email_verification_tokens WHERE id = ?", out.link.id); !d)
      log::error("[auth] remove link of a deleted account",
                 {{"user_id", json::value(out.link.user_id)}, {"err", json::value(d.error().message)}});
    return out;
  }
  // Strictly less than: a link expiring at exactly 12:00:00 still passes when the clock reads
  // 12:00:00.
  if (out.link.expires_at < time::now()) {
    (void)db.exec("DELETE FROM email_verification_tokens WHERE id = ?", out.link.id);
    out.state = LinkState::Expired;
    return out;
  }
  out.state = LinkState::Ok;
  return out;
}

// The deleted-row count decides who wins. Of two requests that both passed check_link with the
// same link, one deletes a row and the other gets 0 and fails.
Status claimToken(db::Tx& tx, const db::EmailVerificationToken& link) {
  auto n = tx.exec("DELETE FROM email_verification_tokens WHERE id = ? AND kind = ?", link.id, link.kind);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(errTokenNoLongerExists());
  return {};
}

// At 12.3456 s the stamp is 12.345 + 0.001 = 12.346 s. A token issued earlier, with its time cut
// to the millisecond, carries at most 12.345, and one issued after the wait carries at least
// 12.346, so the two sides of the change stay distinguishable.
time::TimePoint stampNextMillisecond() {
  using namespace std::chrono;
  const auto started = steady_clock::now();
  const auto stamp = time_point_cast<milliseconds>(system_clock::now()) + milliseconds(1);
  for (;;) {
    auto now = system_clock::now();
    // The steady clock bounds the wait, so a wall clock that is set back can't hold the caller
    // much beyond 10 ms.
    if (now >= stamp || steady_clock::now() - started >= milliseconds(10)) break;
    std::this_thread::sleep_for(std::min<system_clock::duration>(stamp - now, milliseconds(1)));
  }
  return time_point_cast<time::TimePoint::duration>(stamp);
}

Result<int64_t> setPasswordHash(db::Tx& tx, std::string_view user_id, std::string_view new_hash,
                                std::optional<std::string_view> expected) {
  const std::string stamp = db::time_text(stampNextMillisecond());
  auto n = expected ? tx.exec("UPDATE users SET password_hash = ?, credentials_changed_at = ? "
                              "WHERE id = ? AND password_hash = ?",
                              new_hash, stamp, user_id, *expected)
                    : tx.exec("UPDATE users SET password_hash = ?, credentials_changed_at = ? WHERE id = ?",
                              new_hash, stamp, user_id);
  if (!n) return fail(n.error());
  // With an expected hash, zero rows means that the hash moved on or the user is gone, and both
  // give the same error. Without one, a missing user is the sole reason.
  if (*n == 0) return fail(expected ? errPasswordChangedSinceCheck() : errTokenNoLongerExists());
  if (auto d = tx.exec("DELETE FROM email_verification_tokens WHERE user_id = ? AND kind IN (?, ?)", user_id,
                       kLinkPasswordChange, kLinkPasswordReset);
      !d)
    return fail(d.error());
  // Counted before the delete below, which removes revoked and expired rows too; afterwards the
  // live ones could no longer be told apart.
  auto live = tx.scalar_int("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ? AND revoked_at IS NULL "
                            "AND expires_at > ?",
                            user_id, db::time_text(time::now()));
  if (!live) return fail(live.error());
  if (auto d = tx.exec("DELETE FROM refresh_tokens WHERE user_id = ?", user_id); !d) return fail(d.error());
  return live->value_or(0);
}

Status commitPasswordWrite(db::Db& db, const http::Ctx& ctx, std::string_view user_id, std::string_view via,
                           const PasswordWriteStep& step) {
  int64_t ended = 0;
  // The step returns the number of ended sessions, carried out through the captured variable
  // because the transaction itself yields just a status.
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto n = step(tx);
    if (!n) return fail(n.error());
    ended = *n;
    return {};
  });
  // A failed transaction returns here, so sessions are not closed for a password that didn't
  // change.
  if (!st) return st;
  http::LogWithReq(&ctx, log::Level::Info, "[auth] password write ended sessions",
                   log::Attr{"user_id", json::value(user_id)}, log::Attr{"via", json::value(via)},
                   log::Attr{"live_sessions_ended", json::value(ended)});
  hooks::RevokeUserSessions(user_id, hooks::RevocationSessionRevoked);
  return {};
}

}  // namespace qirova::auth
