/*
 * Decides who may enter a voice room and sends room events to the users allowed to see that room.
 * A room id starting with "call:" names a DM conversation and any other id names a channel, so
 * both the join check and the fan-out branch on the prefix first. The event builders fill a
 * payload and pass it to BroadcastRoomToViewers, which reads the room from the database for each
 * event and keeps no audience between calls. WireVoiceManager connects the voice manager's
 * callbacks to these builders.
 */
#include "ws/voice_rooms.h"

#include <boost/json.hpp>

#include "calls/calls.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "voice/manager.h"
#include "ws/hub.h"
#include "ws/visibility.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

constexpr std::string_view kCallPrefix = "call:";

json::value txt(std::string_view s) { return json::string(s); }

bool isCallRoom(std::string_view room_id) { return room_id.starts_with(kCallPrefix); }

}  // namespace

// The id must already carry the prefix, as nothing here checks it: "call:42" asks about
// conversation "42". An id shorter than the prefix makes substr throw std::out_of_range.
Result<bool> isCallParticipant(db::Db& db, std::string_view user_id, std::string_view room_id) {
  return calls::IsParticipant(db, room_id.substr(kCallPrefix.size()), user_id);
}

Result<bool> canJoinVoiceRoom(db::Db& db, std::string_view user_id, std::string_view room_id) {
  if (isCallRoom(room_id)) return isCallParticipant(db, user_id, room_id);
  auto c = db::find<db::Channel>(db, std::string(room_id));
  if (!c) return std::unexpected(c.error());
  // The type is checked before the permission, so a channel of another type is refused even to a
  // user who can see it.
  if (!*c || (*c)->type != "voice") return false;
  auto ok = perm::CanSeeChannel(user_id, room_id);
  if (!ok) {
    // Not-found from the permission check is a plain no, like the missing row above. Other errors
    // go up, so the caller can tell a refusal from a check that failed.
    if (ok.error().code == perm::kNotFoundCode) return false;
    return std::unexpected(ok.error());
  }
  return *ok;
}

void BroadcastRoomToViewers(db::Db& db, std::string_view op, std::string_view room_id, const json::object& payload) {
  const std::string op_s(op), room(room_id);
  if (isCallRoom(room_id)) {
    auto dm = db::find<db::DMConversation>(db, room.substr(kCallPrefix.size()));
    if (!dm) {
      log::error("[voice] DM read for room broadcast failed",
                 {{"op", txt(op)}, {"room_id", txt(room)}, {"error", txt(dm.error().message)}});
      return;
    }
    if (!*dm) {
      log::debug("[voice] DM gone; room event dropped", {{"op", txt(op)}, {"room_id", txt(room)}});
      return;
    }
    const std::string u1 = (*dm)->user1_id, u2 = (*dm)->user2_id;
    json::value p = payload;
    hooks::BroadcastEach([&](const std::string& user) -> hooks::EachFrame {
      // Only the two participants get a frame; the empty one leaves this user out.
      if (user != u1 && user != u2) return {};
      return hooks::EachFrame{op_s, p, true, "one"};
    });
    return;
  }
  auto c = db::find<db::Channel>(db, room);
  if (!c) {
    log::error("[voice] channel read for room broadcast failed",
               {{"op", txt(op)}, {"room_id", txt(room)}, {"error", txt(c.error().message)}});
    return;
  }
  if (!*c) {
    log::debug("[voice] room channel gone; event dropped", {{"op", txt(op)}, {"room_id", txt(room)}});
    return;
  }
  json::value p = payload;
  // A channel that needs no filter goes out in one broadcast, without the snapshot or the per-user
  // checks below.
  if (!ChannelNeedsAudienceFilter(db, **c)) {
    hooks::Broadcast(op, p);
    return;
  }
  // One snapshot serves the whole loop. If it can't be loaded the event is dropped, not sent
  // unfiltered, so a hidden channel's activity isn't shown to the wrong users.
  auto vis = LoadChannelVisibility(db);
  if (!vis) {
    log::error("[voice] visibility snapshot failed; room event dropped",
               {{"op", txt(op)}, {"room_id", txt(room)}, {"error", txt(vis.error().message)}});
    return;
  }
  const db::Channel channel = **c;
  hooks::BroadcastEach([&](const std::string& user) -> hooks::EachFrame {
    // A failed admin check withholds the event from this user only; the loop goes on with the
    // others.
    auto admin = perm::Has(user, "administrator");
    if (!admin) {
      log::error("[voice] admin check failed", {{"op", txt(op_s)},
                                                {"room_id", txt(room)},
                                                {"user_id", txt(user)},
                                                {"error", txt(admin.error().message)}});
      return {};
    }
    if (!vis->CanSee(user, *admin, channel)) return {};
    return hooks::EachFrame{op_s, p, true, "one"};
  });
}

void broadcastVoiceState(Hub& hub, std::string_view user_id, std::string_view room_id, std::string_view action) {
  auto m = hub.GetVoiceMuteState(user_id);
  BroadcastRoomToViewers(hub.db(), "VOICE_STATE", room_id,
                         {{"user_id", txt(user_id)},
                          {"channel_id", txt(room_id)},
                          {"is_muted", m.IsMuted},
                          {"is_deafened", m.IsDeafened},
                          {"action", txt(action)}});
}

// Takes the room before the user, the reverse of broadcastVoiceState. Both are string views, so
// the compiler won't notice a swap. There is no hub here to ask for the mute state, so both flags
// go out as false.
void BroadcastRoomVoiceState(db::Db& db, std::string_view room_id, std::string_view user_id, std::string_view action) {
  BroadcastRoomToViewers(db, "VOICE_STATE", room_id,
                         {{"user_id", txt(user_id)},
                          {"channel_id", txt(room_id)},
                          {"is_muted", false},
                          {"is_deafened", false},
                          {"action", txt(action)}});
}

void BroadcastRoomScreenState(db::Db& db, std::string_view room_id, std::string_view user_id, std::string_view action) {
  BroadcastRoomToViewers(db, "SCREEN_STATE", room_id,
                         {{"user_id", txt(user_id)}, {"channel_id", txt(room_id)}, {"action", txt(action)}});
}

void BroadcastRoomCameraState(db::Db& db, std::string_view room_id, std::string_view user_id, std::string_view action,
                              std::string_view stream_id) {
  json::object p{{"user_id", txt(user_id)}, {"channel_id", txt(room_id)}, {"action", txt(action)}};
  // Without a stream id the key is left out altogether, not sent as an empty string.
  if (!stream_id.empty()) p["stream_id"] = txt(stream_id);
  BroadcastRoomToViewers(db, "CAMERA_STATE", room_id, p);
}

void BroadcastRoomWHIPStatus(db::Db& db, std::string_view room_id, std::string_view publisher_id,
                             std::string_view display_name, bool streaming) {
  BroadcastRoomToViewers(db, "WHIP_STATUS", room_id,
                         {{"channel_id", txt(room_id)},
                          {"user_id", txt(publisher_id)},
                          {"streaming", streaming},
                          {"source", "whip"},
                          {"display_name", txt(display_name)}});
}

void WireVoiceManager(Hub& hub, voice::Manager& m) {
  // The callbacks hold this pointer by value, so the database must outlive the manager's use of
  // them.
  db::Db* db = &hub.db();
  m.SetWHIPStatusCallback([db](const std::string& room, const std::string& pub, const std::string& name, bool on) {
    BroadcastRoomWHIPStatus(*db, room, pub, name, on);
  });
  m.SetScreenStateCallback([db](const std::string& room, const std::string& user, const std::string& action) {
    BroadcastRoomScreenState(*db, room, user, action);
  });
  m.SetCameraStateCallback([db](const std::string& room, const std::string& user, const std::string& action,
                                const std::string& stream) { BroadcastRoomCameraState(*db, room, user, action, stream); });
  m.SetVoiceStateCallback([db](const std::string& room, const std::string& user, const std::string& action) {
    BroadcastRoomVoiceState(*db, room, user, action);
  });
  hub.SetVoiceManager(&m);
}

}  // namespace qirova::ws
