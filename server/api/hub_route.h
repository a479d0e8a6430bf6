#pragma once
// GET /api/hub while the directory link is switched off (QIRO_HUB "off").
#include "http/context.h"

namespace qirova::api {

// 404, Cache-Control no-store, the fixed NOT_FOUND body.
http::HandlerFn HubDisabledHandler();

}  // namespace qirova::api
