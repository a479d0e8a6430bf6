#pragma once
// GET /api/channels/:id/monument: the statistics board's figures, computed afresh.
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::api {

// 200 with the 35 figures and `visibility`; 400 for a channel that is no board,
// 404 for an unknown one, 403 when the caller cannot see it.
http::HandlerFn GetMonumentHandler(db::Db& db);

// The 24 display keys of a board, in answer order.
std::span<const std::string_view> MonumentVisibilityKeys();

}  // namespace qirova::api
