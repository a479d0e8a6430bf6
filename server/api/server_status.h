#pragma once
// GET /api/server-status: the build identity and where the token-signing secret came from.
#include "http/context.h"

namespace qirova::api {

// 200 {"edition","jwt_secret_origin","protocol","version"}; gated by manage_security.
http::HandlerFn GetServerStatusHandler();

}  // namespace qirova::api
