#pragma once
// Stream ingest and capture routes. The ingest routes sit on the root router without
// authentication (the channel's token is their only credential); the others are /api
// routes of signed-in users.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::voice {
class Manager;
}

namespace qirova::whip {

// The largest offer an ingest or capture POST takes.
inline constexpr uint64_t kMaxOfferBytes = 1 << 20;

// POST and OPTIONS /whip/:channel_id, DELETE and OPTIONS /whip/:channel_id/:session_id.
void register_ingest_routes(http::Group& root, db::Db& db, voice::Manager& m);
// /channels/:id/whip-token, -credentials, -publishers, -publisher-groups.
void register_publisher_routes(http::Group& api, db::Db& db);
// POST /capture/screen/:channel_id, DELETE /capture/screen/:channel_id/:session_id.
void register_capture_routes(http::Group& api, voice::Manager& m);

}  // namespace qirova::whip
