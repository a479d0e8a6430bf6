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
// Without a voice manager (no media port) the routes exist and answer 503 "VOICE_UNAVAILABLE".
void register_ingest_routes(http::Group& root, db::Db& db, voice::Manager* m);
// /channels/:id/whip-token, -credentials, -publishers, -publisher-groups.
void register_publisher_routes(http::Group& api, db::Db& db);
// POST /capture/screen/:channel_id, DELETE /capture/screen/:channel_id/:session_id; like the
// ingest routes, 503 "VOICE_UNAVAILABLE" without a voice manager.
void register_capture_routes(http::Group& api, voice::Manager* m);

// The answer of a voice route while voice is unavailable on this server.
void answerVoiceUnavailable(http::Ctx& ctx);

}  // namespace qirova::whip
