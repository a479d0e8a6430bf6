#include "api/health.h"

#include "admin/system_figures.h"

namespace qirova::api {

http::HandlerFn HealthHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    if (!admin::DatabaseAnswers(db)) return ctx.json_raw(503, R"({"status":"unhealthy"})");
    ctx.json_raw(200, R"({"status":"ok"})");
  };
}

http::HandlerFn PingHandler() {
  return [](http::Ctx& ctx) { ctx.json_raw(200, R"({"message":"pong"})"); };
}

}  // namespace qirova::api
