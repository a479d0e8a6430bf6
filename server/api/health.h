#pragma once
// Probes for monitors and clients: GET /health (also proves the database answers)
// and GET /api/ping.
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::api {

// 200 {"status":"ok"}, or 503 {"status":"unhealthy"} when the database cannot be pinged.
http::HandlerFn HealthHandler(db::Db* db);
// 200 {"message":"pong"}.
http::HandlerFn PingHandler();

}  // namespace qirova::api
