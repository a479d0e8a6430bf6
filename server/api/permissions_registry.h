#pragma once
// GET /api/permissions/registry: the permission keys in registry order.
#include "http/context.h"

namespace qirova::api {

// 200 {"permissions":[{"key":...,"category":...}, ...]} for any signed-in, consented user.
http::HandlerFn ListPermissionRegistryHandler();

}  // namespace qirova::api
