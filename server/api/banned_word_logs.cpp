/*
 * Serves reading and clearing of the banned-word log over HTTP. Registration places a permission
 * check before each handler, and the handler turns the request into one admin operation and its
 * result into JSON or a refusal. The two routes ask for different permissions, so someone may view
 * the log without being able to empty it.
 */
#include "api/banned_word_logs.h"

#include <boost/json/object.hpp>

#include "admin/banned_word_logs.h"
#include "api/admin_routes.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;

http::HandlerFn GetBannedWordLogsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto q = [&ctx](std::string_view name) { return ctx.query(name).value_or(""); };
    // A parameter missing from the query becomes "", the same as one given empty. The values are
    // positional, so their order must follow the filter's fields.
    admin::BannedWordLogFilter f{q("target_type"), q("action"), q("target_id"), q("user_id")};
    auto logs = admin::ListBannedWordLogs(db, AdminActor(ctx), f);
    if (!logs) return AnswerRefusal(ctx, logs.error());
    ctx.json(200, json::object{{"logs", std::move(*logs)}});
  };
}

http::HandlerFn DeleteBannedWordLogsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    if (auto r = admin::ClearBannedWordLogs(db, AdminActor(ctx)); !r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "All banned word logs cleared"}});
  };
}

void register_banned_word_log_routes(http::Group& signed_in, db::Db& db) {
  signed_in.get("/admin/banned-word-logs", perm::RequirePermission(perm::kViewAuditLog), GetBannedWordLogsHandler(db));
  signed_in.del("/admin/banned-word-logs", perm::RequirePermission(perm::kManageSecurity),
                DeleteBannedWordLogsHandler(db));
}

}  // namespace qirova::api
