/*
 * Turns telemetry::ReadMonument's result for the calling user into a 200 or its refusal; db is
 * captured by reference and must outlive the handler.
 */
#include "api/monument.h"

#include "api/admin_routes.h"
#include "telemetry/monument.h"

namespace qirova::api {

http::HandlerFn GetMonumentHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto board = telemetry::ReadMonument(db, AdminActor(ctx), std::string(ctx.param("id")));
    if (!board) return AnswerRefusal(ctx, board.error());
    ctx.json(200, *board);
  };
}

}  // namespace qirova::api
