#pragma once
// GET /api/channels/:id/monument: the statistics board's figures (telemetry/monument.h).
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::api {

// 200 with the 35 figures and `visibility`; 400 for a channel that is no board,
// 404 for an unknown one, 403 when the caller cannot see it.
http::HandlerFn GetMonumentHandler(db::Db& db);

}  // namespace qirova::api
