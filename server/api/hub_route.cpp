/*
 * Answers every request with one fixed reply, from a handler that captures no state.
 */
#include "api/hub_route.h"

namespace qirova::api {

http::HandlerFn HubDisabledHandler() {
  return [](http::Ctx& ctx) {
    // Caches may otherwise store a 404 by default.
    ctx.res.headers.set("Cache-Control", "no-store");
    ctx.json_raw(404, R"({"error":{"code":"NOT_FOUND","message":"Not found","details":{}}})");
  };
}

}  // namespace qirova::api
