#include "api/health.h"

namespace qirova::api {

http::HandlerFn HealthHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    // Waits for the single connection like every other statement.
    bool ok = db && db->scalar_int("SELECT 1").has_value();
    if (!ok) return ctx.json_raw(503, R"({"status":"unhealthy"})");
    ctx.json_raw(200, R"({"status":"ok"})");
  };
}

http::HandlerFn PingHandler() {
  return [](http::Ctx& ctx) { ctx.json_raw(200, R"({"message":"pong"})"); };
}

}  // namespace qirova::api
