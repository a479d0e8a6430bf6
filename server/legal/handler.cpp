/*
 * Answers the legal routes: document pages, version lists, a user's consent state, signing, and
 * the owner's acceptance. The register functions at the end tie each handler to its path and put
 * AccountGate before the consent routes. The public handlers work from constants and embedded
 * documents, while the others read or write the database. Signing and the state query both rely on
 * CheckMissing to decide which documents are open, so they agree on what counts as signed.
 * Handlers capture the Db by reference, so it must outlive the routes.
 */
#include "legal/handler.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/encoding.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "legal/legal.h"
#include "legal/middleware.h"

namespace qirova::legal {
namespace json = boost::json;

namespace {

// Gives a body such as {"error":{"code":"INVALID_DOC"}}. It returns void, which lets handlers
// write "return code_only(...)" to answer and leave in one statement.
void code_only(http::Ctx& ctx, int status, std::string_view code) {
  ctx.json(status, json::object{{"error", json::object{{"code", code}}}});
}

json::object current_versions() {
  return json::object{{"eula", kEulaCurrentVersion}, {"privacy", kPrivacyCurrentVersion}};
}

// A missing time becomes "", so the field in the reply is a string in both cases.
std::string timeOrEmpty(const std::optional<time::TimePoint>& t) {
  return t ? time::format_rfc3339(*t) : std::string();
}

// The match is exact and case-sensitive: "Web" is refused. The accepted value goes into the audit
// record as it is.
bool valid_source(std::string_view s) {
  return s == "web" || s == "desktop" || s == "pwa" || s == "mobile-web" || s == "unknown";
}

struct SignRequest {
  std::string eula_version, privacy_version, source;
};

// Reads the body; the error text says what was wrong.
Result<SignRequest> read_sign_request(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return fail("invalid JSON body");
  const json::object& o = body->as_object();
  SignRequest r;
  // Pairs each field name with the member it fills. The order here is the order of checking, so a
  // body with no fields at all reports eula_version first.
  for (auto [key, dst] : {std::pair{"eula_version", &r.eula_version}, std::pair{"privacy_version", &r.privacy_version},
                          std::pair{"source", &r.source}}) {
    auto* v = o.if_contains(key);
    // This check has to come before the next one: get_string may be called only on a string, and
    // after this line a present, non-null value is one. A number gives "source must be a string",
    // while "" or null gives "source is required".
    if (v && !v->is_null() && !v->is_string()) return fail(std::string(key) + " must be a string");
    if (!v || v->is_null() || v->get_string().empty()) return fail(std::string(key) + " is required");
    *dst = std::string(v->get_string());
  }
  return r;
}

}  // namespace

Result<http::FileSet> EmbeddedFS() {
  // Re-roots the set at "embed", so handlers use paths that start with the version folder.
  auto fs = http::FileSet::all().sub("embed");
  if (!fs) return fail("legal: embed.FS sub('embed') failed: " + fs.error().message);
  return fs;
}

http::HandlerFn embedHandlerFS(http::FileSet fs) {
  return [fs = std::move(fs)](http::Ctx& ctx) {
    // Lower-casing comes first, so "EULA" and "zh-TW" are accepted. After the two checks only
    // known names reach the path, which rules out "..", slashes and an empty version. Example:
    // "2026-10-16/eula.zh-tw.html".
    std::string doc = str::lower(ctx.param("doc"));
    std::string lang = str::lower(ctx.param("lang"));
    if (doc != kDocEula && doc != kDocPrivacy) return code_only(ctx, 400, "INVALID_DOC");
    if (lang != "en" && lang != "zh-tw") return code_only(ctx, 400, "INVALID_LANG");
    std::string path = fmt::format("{}/{}.{}.html", docVersion(doc), doc, lang);
    auto data = fs.read(path);
    // Reached with valid names, so it means the document for the current version is not in the
    // file set. The reply names the path to make that easy to find.
    if (!data) {
      ctx.json(404, json::object{{"error", json::object{{"code", "EMBED_NOT_FOUND"},
                                                        {"message", "legal embed missing: " + path}}}});
      return;
    }
    // Clients may keep a page for a day (86400 s). EmbedURL puts the current version in the query,
    // so a new version has a new address and is not hidden by a cached page. The handler itself
    // does not read that query.
    ctx.res.headers.set("Cache-Control", "public, max-age=86400, no-transform");
    ctx.res.headers.set("X-Content-Type-Options", "nosniff");
    ctx.text(200, "text/html; charset=utf-8", std::string(*data));
  };
}

http::HandlerFn VersionsHandler() {
  return [](http::Ctx& ctx) {
    // Built for each request, so a front-site base set after registration is still picked up. The
    // live links are added here because the shared set leaves them out.
    json::object urls = ConsentURLs();
    urls["eula_live"] = LiveURL(kDocEula);
    urls["privacy_live"] = LiveURL(kDocPrivacy);
    ctx.json(200, json::object{{"eula", kEulaCurrentVersion}, {"privacy", kPrivacyCurrentVersion}, {"urls", urls}});
  };
}

http::HandlerFn MeHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    if (ctx.user_id.empty()) return code_only(ctx, 401, "UNAUTHORIZED");
    struct Signed {
      std::optional<std::string> eula, privacy;
      std::optional<time::TimePoint> eula_at, privacy_at;
    };
    // Stays empty when the query yields no row, which is how an unknown user is told from one who
    // has signed nothing.
    std::optional<Signed> s;
    auto st = db.query(
        "SELECT id, signed_eula_version, signed_privacy_version, signed_eula_at, signed_privacy_at FROM users "
        "WHERE id = ? LIMIT 1",
        [&](const db::Row& r) {
          Signed v;
          v.eula = r.opt_text(1);
          v.privacy = r.opt_text(2);
          // The times are parsed only when the column is not NULL; otherwise the optional stays
          // empty and the reply shows "".
          if (!r.is_null(3)) v.eula_at = db::parse_time(r.text_view(3));
          if (!r.is_null(4)) v.privacy_at = db::parse_time(r.text_view(4));
          s = std::move(v);
        },
        ctx.user_id);
    if (!st || !s) return code_only(ctx, 404, "USER_NOT_FOUND");
    json::array missing;
    // "signed" shows the stored versions as they are, while this list judges them against the
    // required and current ones. A document can therefore appear in both, for example after the
    // required version has moved on.
    for (auto& d : CheckMissing(s->eula, s->privacy)) missing.emplace_back(d);
    ctx.json(200, json::object{
                      {"current_versions", current_versions()},
                      {"signed", json::object{{"eula", strOrEmpty(s->eula)},
                                              {"privacy", strOrEmpty(s->privacy)},
                                              {"eula_at", timeOrEmpty(s->eula_at)},
                                              {"privacy_at", timeOrEmpty(s->privacy_at)}}},
                      {"required_versions",
                       json::object{{"eula", kEulaRequiredVersion}, {"privacy", kPrivacyRequiredVersion}}},
                      {"missing", std::move(missing)},
                      {"urls", ConsentURLs()},
                  });
  };
}

http::HandlerFn SignHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto req = read_sign_request(ctx);
    if (!req) {
      ctx.json(400, json::object{{"error", json::object{{"code", "INVALID_BODY"}, {"message", req.error().message}}}});
      return;
    }
    if (!valid_source(req->source)) return code_only(ctx, 400, "INVALID_SOURCE");
    // Only the current version can be signed, even where an older one would still count. A client
    // that showed an outdated text gets the current versions back and can load them.
    if (req->eula_version != kEulaCurrentVersion || req->privacy_version != kPrivacyCurrentVersion) {
      ctx.json(400, json::object{{"error", json::object{{"code", "VERSION_MISMATCH"},
                                                        {"current_versions", current_versions()}}}});
      return;
    }
    if (ctx.user_id.empty()) return code_only(ctx, 401, "UNAUTHORIZED");

    // One time is used for the user row, the audit record and the reply, so they differ only in
    // format.
    const time::TimePoint now = time::now();
    // The header's length is up to the client, so at most 512 bytes of it are stored.
    const std::string ua = truncate(ctx.req.headers.get_or("User-Agent"), kUserAgentMaxBytes);
    // The read, the updates and the audit insert share one transaction, so the decision about what
    // is missing and the writes that follow belong together. Each failing step returns its error
    // from the lambda, which ends in the 500 below.
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      std::optional<std::string> se, sp;
      bool found = false;
      auto q = tx.query(
          "SELECT id, signed_eula_version, signed_privacy_version FROM users WHERE id = ? LIMIT 1",
          [&](const db::Row& r) {
            found = true;
            se = r.opt_text(1);
            sp = r.opt_text(2);
          },
          ctx.user_id);
      if (!q) return q;
      if (!found) return fail("user not found");
      auto missing = CheckMissing(se, sp);
      // Nothing is open, so the stored signing times stay as they are and a repeated request adds
      // no second audit record.
      if (missing.empty()) return {};

      db::LegalConsentAudit rec;
      rec.user_id = ctx.user_id;
      rec.signed_at = now;
      rec.ip = ctx.client_ip;
      rec.user_agent = ua;
      rec.source = req->source;
      rec.server_version = ServerVersion();
      const std::string stamp = db::time_text(now);
      // Only the open documents are updated and entered in rec. If the EULA already counts and
      // only privacy is missing, the EULA columns and rec.eula_version are not set here.
      for (auto& d : missing) {
        Result<int64_t> u = 0;
        // CheckMissing returns just the two document names, so the else branch is privacy.
        if (d == kDocEula) {
          rec.eula_version = req->eula_version;
          u = tx.exec("UPDATE users SET signed_eula_version = ?, signed_eula_at = ? WHERE id = ?", req->eula_version,
                      stamp, ctx.user_id);
        } else {
          rec.privacy_version = req->privacy_version;
          u = tx.exec("UPDATE users SET signed_privacy_version = ?, signed_privacy_at = ? WHERE id = ?",
                      req->privacy_version, stamp, ctx.user_id);
        }
        if (!u) return fail(u.error());
      }
      // One audit record covers all documents signed in this request. It comes last, when rec
      // holds every version, and its status becomes the result of the transaction.
      return db::insert(tx, rec);
    });
    if (!st) return code_only(ctx, 500, "DB_ERROR");
    ctx.json(200, json::object{{"ok", true},
                               {"signed_eula_version", req->eula_version},
                               {"signed_privacy_version", req->privacy_version},
                               {"signed_at", time::format_rfc3339_nano(now)}});
  };
}

http::HandlerFn AcceptEULAHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // The role is read from the database on each request, so a changed role takes effect at once.
    // A failed query, an unknown user and a NULL role all end in the 403.
    auto role = db.scalar_text("SELECT role FROM users WHERE id = ? LIMIT 1", ctx.user_id);
    if (!role || !*role || **role != "owner") {
      ctx.error(403, "FORBIDDEN", "Owner only");
      return;
    }
    std::string at = time::format_rfc3339(time::now());
    // The acceptance is answered even when a settings write fails.
    (void)db::put_server_setting(db, "eula_accepted", "true");
    (void)db::put_server_setting(db, "eula_accepted_at", at);
    ctx.json(200, json::object{{"eula_accepted", true}, {"eula_accepted_at", at}});
  };
}

void register_legal_public_routes(http::Group& api, http::FileSet docs) {
  // Both answer from memory (constants, the embedded documents): run on the I/O thread.
  api.get_inline("/legal/versions", VersionsHandler());
  api.get_inline("/legal/embed/:doc/:lang", embedHandlerFS(std::move(docs)));
}

void register_legal_account_routes(http::Group& account, db::Db& db) {
  // AccountGate and not Gate: Gate refuses users with missing consents, and those are the ones who
  // need these two routes to see and sign them.
  account.get("/legal/me", AccountGate(db), MeHandler(db));
  account.post("/legal/sign", AccountGate(db), SignHandler(db));
}

void register_eula_routes(http::Group& signed_in, db::Db& db) { signed_in.post("/eula/accept", AcceptEULAHandler(db)); }

}  // namespace qirova::legal
