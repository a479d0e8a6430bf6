// SOUND_PLAY: parse, check room membership, sound access and the play limiter (packs), then
// tell every user of the room which sound to play. Clients fetch and play the file themselves.
#include "ws/sound_ops.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "db/record.h"
#include "db/schema_media.h"
#include "packs/sound_play.h"
#include "telemetry/stats_buffer.h"
#include "voice/manager.h"
#include "ws/error.h"
#include "ws/hub.h"
#include "ws/ops.h"
#include "ws/voice_ops.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

struct PlayRequest {
  std::string room, sound;
};

std::optional<PlayRequest> readRequest(std::string_view d) {
  auto o = payloadObject(d);
  PlayRequest r;
  if (!o || !optText(*o, "channel_id", r.room) || !optText(*o, "sound_id", r.sound)) return std::nullopt;
  if (r.room.empty() || r.sound.empty()) return std::nullopt;
  return r;
}

json::object broadcastPayload(const db::Sound& s, const std::string& player, const std::string& room) {
  return {{"sound_id", s.id},          {"file_url", s.file_url},   {"name", s.name},
          {"duration_ms", s.duration_ms}, {"mime_type", s.mime_type}, {"triggered_by", player},
          {"channel_id", room}};
}

void HandleSoundPlay(Session& s, std::string_view d) {
  auto req = readRequest(d);
  if (!req) return AnswerUnusable(s, "SOUND_PLAY", d);
  Hub& hub = *s.hub();
  voice::Manager* m = hub.VoiceManager();
  if (!m) return (void)SendError(s, "INTERNAL_ERROR", "Voice not available");
  const std::string& me = s.UserID();
  if (m->GetUserVoiceChannel(me) != req->room)
    return (void)SendError(s, "FORBIDDEN", "You must be in the voice room to play sounds");
  if (!packs::CanUserAccessSound(hub.db(), me, req->sound).allowed)
    return (void)SendError(s, "SOUND_NOT_ACCESSIBLE", "Sound is not accessible to you",
                           json::object{{"sound_id", req->sound}});
  // A cool-down is an ordinary event for the player's own session, not an error.
  if (auto v = packs::ConsumeSoundToken(hub.db(), me); !v.ok) {
    if (auto f = NewEnvelope("SOUND_COOLDOWN", json::object{{"remaining_ms", v.wait_ms},
                                                            {"reason", v.reason},
                                                            {"sound_id", req->sound}}))
      s.TrySend(*f);
    return;
  }
  // The token is spent even when the sound vanished in between.
  auto sound = db::find<db::Sound>(hub.db(), req->sound);
  if (!sound || !*sound) return (void)SendError(s, "NOT_FOUND", "Sound not found");
  auto frame = NewEnvelope("SOUND_PLAY_BROADCAST", broadcastPayload(**sound, me, req->room));
  if (!frame) {
    log::error(fmt::format("Failed to create SOUND_PLAY_BROADCAST envelope: {}", frame.error().message));
    return;
  }
  for (const auto& u : m->GetRoomUsers(req->room)) hub.SendToUser(u, *frame);
  hub.spawn([db = &hub.db(), me, id = req->sound] { packs::RecordSoundUsage(*db, me, {id}); });
  if (auto* stats = telemetry::GetStatsBuffer()) stats->RecordSoundPlays(1);
}

}  // namespace

void RegisterSoundOps() {
  RegisterOp("SOUND_PLAY", HandleSoundPlay, AnswerError("VALIDATION_ERROR", "channel_id and sound_id are required"));
}

}  // namespace qirova::ws
