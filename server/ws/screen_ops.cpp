// Gateway operations of screens and cameras in voice rooms: start and stop, and which screens
// a member watches. The gateway announces starts and stops to the room's viewers itself.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "voice/manager.h"
#include "ws/error.h"
#include "ws/hub.h"
#include "ws/ops.h"
#include "ws/voice_ops.h"
#include "ws/voice_rooms.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

// Operations take one path here: the payload is read into a RoomPayload, the room's manager is
// fetched, and the manager's own record of the user's voice channel, not the payload, gives the
// room that is acted on. Starts and stops then broadcast the new state to that room, while
// subscriptions only change the manager. The fields belong to one call, and those an operation
// does not read stay empty.
struct RoomPayload {
  std::string room, stream_id, target;
};

// Reads channel_id plus one optional text member; false when the payload is invalid.
bool readRoomPayload(std::string_view d, std::string_view extra, RoomPayload& out) {
  auto o = payloadObject(d);
  if (!o || !optText(*o, "channel_id", out.room)) return false;
  if (extra == "stream_id") return optText(*o, extra, out.stream_id);
  if (extra == "target_user_id") return optText(*o, extra, out.target);
  // An empty extra, as the screen operations and CAMERA_STOP pass, ends here with only the room
  // read.
  return true;
}

void HandleScreenStart(Session& s, std::string_view d) {
  RoomPayload p;
  if (!readRoomPayload(d, "", p)) return AnswerUnusable(s, "SCREEN_START", d);
  auto* m = managerOf(s);
  if (!m) return;
  auto current = m->GetUserVoiceChannel(s.UserID());
  // An empty channel_id fails too, because current is known to be non-empty when the two are
  // compared.
  if (current.empty() || current != p.room) return (void)SendError(s, "VALIDATION_ERROR", "Not in this voice channel");
  if (auto r = m->StartScreenShare(current, s.UserID()); !r) {
    // The user can leave between the lookup above and this call, so the manager's refusal gets the
    // same answer as the check and is not logged as an error.
    if (voice::IsNotInVoiceRoom(r.error())) return (void)SendError(s, "VALIDATION_ERROR", "Not in this voice channel");
    log::error(fmt::format("Screen share start failed for {}: {}", s.UserID(), r.error().message));
    return (void)SendError(s, "INTERNAL_ERROR", "Failed to start screen share");
  }
  // Reached only after the manager accepted the start, so viewers hear of no share that failed.
  BroadcastRoomScreenState(s.hub()->db(), current, s.UserID(), "start");
}

void HandleScreenStop(Session& s, std::string_view d) {
  RoomPayload p;
  if (!readRoomPayload(d, "", p)) return AnswerUnusable(s, "SCREEN_STOP", d);
  auto* m = managerOf(s);
  if (!m) return;
  auto current = m->GetUserVoiceChannel(s.UserID());
  // A stop from a user in no room ends silently, with neither error nor broadcast.
  if (current.empty()) return;
  // The room named in the payload is not compared: a stop naming room A from a user now in room B
  // ends the share in B.
  m->StopScreenShare(current, s.UserID());
  BroadcastRoomScreenState(s.hub()->db(), current, s.UserID(), "stop");
}

void HandleCameraStart(Session& s, std::string_view d) {
  RoomPayload p;
  if (!readRoomPayload(d, "stream_id", p)) return AnswerUnusable(s, "CAMERA_START", d);
  auto* m = managerOf(s);
  if (!m) return;
  auto current = m->GetUserVoiceChannel(s.UserID());
  if (current.empty() || current != p.room) return (void)SendError(s, "VALIDATION_ERROR", "Not in this voice channel");
  // Unlike SCREEN_START, each failure here is logged and answered as INTERNAL_ERROR.
  if (auto r = m->StartCamera(current, s.UserID(), p.stream_id); !r) {
    log::error(fmt::format("Camera start failed for {}: {}", s.UserID(), r.error().message));
    return (void)SendError(s, "INTERNAL_ERROR", "Failed to start camera");
  }
  BroadcastRoomCameraState(s.hub()->db(), current, s.UserID(), "start", p.stream_id);
}

void HandleCameraStop(Session& s, std::string_view d) {
  RoomPayload p;
  if (!readRoomPayload(d, "", p)) return AnswerUnusable(s, "CAMERA_STOP", d);
  auto* m = managerOf(s);
  if (!m) return;
  auto current = m->GetUserVoiceChannel(s.UserID());
  if (current.empty()) return;
  m->StopCamera(current, s.UserID());
  BroadcastRoomCameraState(s.hub()->db(), current, s.UserID(), "stop", "");
}

void subscription(Session& s, std::string_view d, bool on) {
  RoomPayload p;
  if (!readRoomPayload(d, "target_user_id", p)) return AnswerUnusable(s, on ? "SCREEN_SUBSCRIBE" : "SCREEN_UNSUBSCRIBE", d);
  auto* m = managerOf(s);
  if (!m) return;
  auto current = m->GetUserVoiceChannel(s.UserID());
  // A request for a room the user is not in is dropped without an answer, where a start would get
  // VALIDATION_ERROR.
  if (current.empty() || current != p.room) return;
  if (on) m->SubscribeScreen(current, s.UserID(), p.target);
  else m->UnsubscribeScreen(current, s.UserID(), p.target);
}

}  // namespace

// The names must match those the handlers pass to AnswerUnusable. The third argument is the answer
// to an unusable payload, which the session's dispatch also requests for frames refused before a
// handler runs.
void RegisterScreenOps() {
  RegisterOp("SCREEN_START", HandleScreenStart, AnswerError("VALIDATION_ERROR", "Invalid SCREEN_START payload"));
  RegisterOp("SCREEN_STOP", HandleScreenStop, AnswerError("VALIDATION_ERROR", "Invalid SCREEN_STOP payload"));
  RegisterOp("CAMERA_START", HandleCameraStart, AnswerError("VALIDATION_ERROR", "Invalid CAMERA_START payload"));
  RegisterOp("CAMERA_STOP", HandleCameraStop, AnswerError("VALIDATION_ERROR", "Invalid CAMERA_STOP payload"));
  RegisterOp("SCREEN_SUBSCRIBE", [](Session& s, std::string_view d) { subscription(s, d, true); },
             AnswerError("VALIDATION_ERROR", "Invalid SCREEN_SUBSCRIBE payload"));
  RegisterOp("SCREEN_UNSUBSCRIBE", [](Session& s, std::string_view d) { subscription(s, d, false); },
             AnswerError("VALIDATION_ERROR", "Invalid SCREEN_UNSUBSCRIBE payload"));
}

}  // namespace qirova::ws
