/*
 * Holds the checks that run before signed-in handlers. Both gates load the user's row and refuse
 * banned accounts and tokens older than the last password change. Gate then also demands that no
 * consent is missing, and only a request that passes goes on through next(). The helpers write the
 * refusal themselves, so a gate just returns when one of them fails.
 */
#include "legal/middleware.h"

#include <boost/json.hpp>

#include "auth/middleware.h"
#include "db/record.h"
#include "http/redact.h"
#include "legal/legal.h"

namespace qirova::legal {
namespace json = boost::json;

void abortUnauthorized(http::Ctx& ctx) {
  ctx.json(401, json::object{{"error", json::object{{"code", "UNAUTHORIZED"}}}});
  ctx.abort();
}

// An empty result means the reply is already written and the chain aborted, so the caller must
// return without answering again.
std::optional<AccountRow> loadAccountRow(http::Ctx& ctx, db::Querier& q, bool with_signed_versions) {
  if (ctx.user_id.empty()) {
    abortUnauthorized(ctx);
    return std::nullopt;
  }
  std::optional<AccountRow> row;
  // Both statements start with the same four columns, so indexes 0 to 3 hold for either. Columns 4
  // and 5 exist only in the longer one and are read under the same flag.
  std::string sql = with_signed_versions
                        ? "SELECT id, banned_at, ban_reason, credentials_changed_at, signed_eula_version, "
                          "signed_privacy_version FROM users WHERE id = ? LIMIT 1"
                        : "SELECT id, banned_at, ban_reason, credentials_changed_at FROM users WHERE id = ? LIMIT 1";
  auto st = q.query(
      sql,
      [&](const db::Row& r) {
        AccountRow a;
        a.id = r.text(0);
        if (!r.is_null(1)) a.banned_at = db::parse_time(r.text_view(1));
        a.ban_reason = r.text(2);
        if (!r.is_null(3)) a.credentials_changed_at = db::parse_time(r.text_view(3));
        if (with_signed_versions) {
          a.signed_eula_version = r.opt_text(4);
          a.signed_privacy_version = r.opt_text(5);
        }
        row = std::move(a);
      },
      ctx.user_id);
  // A failed query is a 500 and is logged, while a user id without a row is a 401. Keeping them
  // apart stops a database fault from looking like an ended sign-in.
  if (!st) {
    http::LogWithReq(&ctx, log::Level::Error, "[legal] account row lookup failed",
                     log::Attr{"user_id", json::value(ctx.user_id)}, log::Attr{"err", json::value(st.error().message)});
    ctx.error(500, "INTERNAL_ERROR", "Failed to look up the signed-in account");
    ctx.abort();
    return std::nullopt;
  }
  if (!row) {
    abortUnauthorized(ctx);
    return std::nullopt;
  }
  return row;
}

bool checkAccount(http::Ctx& ctx, const AccountRow& row) {
  // The ban comes first, so a banned user with an old token is told about the ban.
  if (row.banned_at) {
    auth::AbortBanned(ctx, row.ban_reason);
    return false;
  }
  if (auth::TokenPredatesCredentialsChange(ctx, row.credentials_changed_at)) {
    http::LogWithReq(&ctx, log::Level::Warn, "REST credentials gate: token issued before the last password change",
                     log::Attr{"user_id", json::value(ctx.user_id)});
    auth::RefuseToken(ctx);
    return false;
  }
  return true;
}

json::object ConsentURLs() {
  return json::object{
      {"eula_embed_url", EmbedURL(kDocEula)},
      {"privacy_embed_url", EmbedURL(kDocPrivacy)},
      {"eula_canonical", CanonicalURL(kDocEula)},
      {"privacy_canonical", CanonicalURL(kDocPrivacy)},
  };
}

// Carries all a client needs to ask for the signature: the open documents, the versions to sign
// and where to read them.
json::object ConsentRequiredError(const std::vector<std::string>& missing) {
  json::array m;
  for (auto& d : missing) m.emplace_back(d);
  json::object o;
  o["code"] = "LEGAL_CONSENT_REQUIRED";
  o["missing"] = std::move(m);
  o["current_versions"] = json::object{{"eula", kEulaCurrentVersion}, {"privacy", kPrivacyCurrentVersion}};
  o["urls"] = ConsentURLs();
  return o;
}

http::HandlerFn AccountGate(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // Loaded without the signed versions, as this gate does not judge consent. The row is tested
    // first because checkAccount needs one.
    auto row = loadAccountRow(ctx, db, false);
    if (!row || !checkAccount(ctx, *row)) return;
    ctx.next();
  };
}

http::HandlerFn Gate(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto row = loadAccountRow(ctx, db, true);
    if (!row || !checkAccount(ctx, *row)) return;
    auto missing = CheckMissing(row->signed_eula_version, row->signed_privacy_version);
    if (!missing.empty()) {
      ctx.json(403, json::object{{"error", ConsentRequiredError(missing)}});
      // Tells the browser to drop what it has cached for this site. The inner quotes are part of
      // the header's syntax.
      ctx.res.headers.set("Clear-Site-Data", "\"cache\"");
      ctx.abort();
      return;
    }
    ctx.next();
  };
}

}  // namespace qirova::legal
