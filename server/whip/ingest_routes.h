#pragma once
// The public ingest routes and their two checks.
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::voice {
class Manager;
}

namespace qirova::whip {

// The channel's trimmed `whip_token` against "Bearer <token>" (exact prefix), compared in
// constant time; an empty stored token refuses everything.
bool whipTokenOK(db::Db& db, std::string_view channel_id, std::string_view authorization);
// Whether the channel exists and is a voice channel; a failed read is an error.
Result<bool> isVoiceChannel(db::Db& db, std::string_view channel_id);

http::HandlerFn WHIPHandler(db::Db& db, voice::Manager& m);
http::HandlerFn WHIPDeleteHandler(db::Db& db, voice::Manager& m);

}  // namespace qirova::whip
