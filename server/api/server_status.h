#pragma once
// GET /api/server-status: the build identity, where the token-signing secret came from,
// and the database file's check (PRAGMA quick_check at start, or still running after it).
#include "http/context.h"

namespace qirova::api {

// 200 {"edition", "jwt_secret_origin", "protocol", "version"}, plus "database_check":
// {"state", "detail"} while that check has not passed; gated by manage_security.
http::HandlerFn GetServerStatusHandler();

}  // namespace qirova::api
