#pragma once
// The telemetry routes on the signed-in /api group: the opt-in and its status, the
// sender's connection status and the remote deletion (manage_system), and whether
// the opt-in question has been answered (any signed-in user).
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::telemetry {

http::HandlerFn GetTelemetryStatusHandler(db::Db& db);
http::HandlerFn UpdateTelemetryOptInHandler(db::Db& db);
http::HandlerFn GetTelemetryConnectionStatusHandler();
http::HandlerFn DeleteTelemetryDataHandler(db::Db& db);
http::HandlerFn GetTelemetryPromptHandler(db::Db& db);

void register_telemetry_routes(http::Group& signed_in, db::Db& db);

}  // namespace qirova::telemetry
