// Gateway operations of the voice rooms: join, leave, answer, ICE candidates, the debug dump
// and the leave after a disconnect. Each parses, checks, asks the voice manager and reports
// to the room's viewers; media and negotiation are the manager's.
#include "ws/voice_ops.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "perm/perm.h"
#include "voice/manager.h"
#include "ws/error.h"
#include "ws/hub.h"
#include "ws/ops.h"
#include "ws/voice_access.h"
#include "ws/voice_rooms.h"

namespace qirova::ws {
namespace json = boost::json;

// Turns a session's voice frames into calls on the voice manager, while the hub holds each user's
// mute state. RegisterVoiceOps ties an operation to its handler and to the answer for a payload it
// cannot use; handlers that decode their payload read it through payloadObject and optText and
// turn away wrong types before acting. Joining checks access both before and after the manager's
// Join. A move between rooms keeps the mute state, while leaving the current room or disconnecting
// clears it. managerOf gives null without a hub or a manager, and callers must test for that.
voice::Manager* managerOf(Session& s) { return s.hub() ? s.hub()->VoiceManager() : nullptr; }

// The payload as an object (null counts as an empty one); nullopt when it is neither.
std::optional<json::object> payloadObject(std::string_view d) {
  json::error_code ec;
  auto v = json::parse(json::string_view(d.data(), d.size()), ec);
  if (ec) return std::nullopt;
  if (v.is_null()) return json::object{};
  if (!v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A member that must be text when present (null counts as absent).
bool optText(const json::object& o, std::string_view key, std::string& out) {
  auto* m = o.if_contains(key);
  // out keeps its value here, so the caller's initial value stands for an absent member.
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = std::string(m->get_string());
  return true;
}

namespace {

// A member's connection talks to the session that joined with it alone: a reloaded page
// (a new session) never gets the frames of the connection it left behind.
voice::SendFunc sendToSessionFn(Session& s) {
  // The weak pointer lets a closed session go away while the manager still holds this callback;
  // frames that come later are dropped.
  return [w = s.weak_from_this()](const std::string& frame, Delivery d) {
    auto live = w.lock();
    if (!live) return;
    auto f = std::make_shared<const std::string>(frame);
    if (d == Delivery::Answer) live->sendRequired(f);
    else TrySendLogged(*live, f);
  };
}

}  // namespace

std::string attemptIDOf(const json::value* v) {
  // A tag over the limit is dropped whole and not cut, so the client never gets back one it did
  // not send: 64 bytes pass, 65 give an empty string.
  if (!v || !v->is_string() || v->get_string().size() > 64) return {};
  return std::string(v->get_string());
}

void sendVoiceJoinError(Session& s, std::string_view room_id, std::string_view attempt_id, std::string_view code,
                        std::string_view message) {
  json::object d{{"channel_id", json::string(room_id)}, {"code", json::string(code)}, {"error", json::string(message)}};
  if (!attempt_id.empty()) d["attempt_id"] = json::string(attempt_id);
  auto f = NewEnvelope("VOICE_ERROR", d);
  if (!f) {
    log::error(fmt::format("Failed to create VOICE_ERROR envelope: {}", f.error().message));
    return;
  }
  s.sendRequired(*f);
}

void HandleVoiceJoin(Session& s, std::string_view d) {
  auto o = payloadObject(d);
  std::string room;
  if (!o || !optText(*o, "channel_id", room)) return AnswerUnusable(s, "VOICE_JOIN", d);
  const std::string attempt = attemptIDOf(o->if_contains("attempt_id"));
  if (room.empty()) return sendVoiceJoinError(s, "", attempt, "VALIDATION_ERROR", "channel_id is required");
  auto* m = managerOf(s);
  if (!m) return sendVoiceJoinError(s, room, attempt, "INTERNAL_ERROR", "Voice not available");
  Hub& hub = *s.hub();
  const std::string& user = s.UserID();
  // An error and a plain no are kept apart: a failed check answers INTERNAL_ERROR and removes
  // nobody, since a database failure is not lost access.
  auto allowed = canJoinVoiceRoom(hub.db(), user, room);
  if (!allowed) {
    log::error(fmt::format("Voice join access check failed for {}: {}", user, allowed.error().message));
    return sendVoiceJoinError(s, room, attempt, "INTERNAL_ERROR", "Failed to join voice channel");
  }
  if (!*allowed) {
    // The user may still be inside the very room he is now refused, for instance after losing
    // access during his stay, so the refusal ends that stay too.
    EvictVoiceIfInRoom(hub, user, room);
    return sendVoiceJoinError(s, room, attempt, "NOT_FOUND", "This voice channel is not available");
  }
  // The old stay ends before the new one begins, even in the same room, where the rejoin binds the
  // member to this session. The stored mute state is not touched, so it goes along to the new
  // room.
  if (auto current = m->GetUserVoiceChannel(user); !current.empty()) {
    if (current == room) log::info(fmt::format("Voice same-channel rejoin: user={} channel={}", user, room));
    m->Leave(current, user);
  }
  auto joined = m->Join(room, user, s.ID(), attempt, sendToSessionFn(s));
  if (!joined) {
    log::error(fmt::format("Voice join failed for {}: {}", user, joined.error().message));
    return sendVoiceJoinError(s, room, attempt, "INTERNAL_ERROR", "Failed to join voice channel");
  }
  // Access may have changed while the join ran.
  auto again = canJoinVoiceRoom(hub.db(), user, room);
  // A failed second check does not undo the join: the hub is asked for a recheck, and the join is
  // still announced below.
  if (!again) {
    log::error(fmt::format("Voice join post-check failed for {}: {}", user, again.error().message));
    hub.retryVoiceRecheck();
  } else if (!*again) {
    EvictVoiceIfInRoom(hub, user, room);
    return sendVoiceJoinError(s, room, attempt, "NOT_FOUND", "This voice channel is not available");
  }
  broadcastVoiceState(hub, user, room, "join");
}

void HandleVoiceLeave(Session& s, std::string_view d) {
  auto o = payloadObject(d);
  std::string room;
  if (!o || !optText(*o, "channel_id", room)) return AnswerUnusable(s, "VOICE_LEAVE", d);
  auto* m = managerOf(s);
  if (!m) return;
  // The stored mute state belongs to the user's current room only.
  if (m->GetUserVoiceChannel(s.UserID()) == room) s.hub()->ClearVoiceMuteState(s.UserID());
  m->Leave(room, s.UserID());
}

void HandleVoiceAnswer(Session& s, std::string_view d) {
  auto o = payloadObject(d);
  std::string room;
  voice::SessionDescription sdp;
  bool ok = o && optText(*o, "channel_id", room);
  if (ok) {
    auto* v = o->if_contains("sdp");
    if (v && !v->is_null()) {
      // A missing sdp passes with both texts empty and is left to the manager; a wrong type is
      // refused here.
      ok = v->is_object() && optText(v->as_object(), "type", sdp.type) && optText(v->as_object(), "sdp", sdp.sdp);
    }
  }
  if (!ok) return AnswerUnusable(s, "VOICE_ANSWER", d);
  auto* m = managerOf(s);
  if (!m) return;
  if (auto r = m->HandleAnswer(room, s.UserID(), std::move(sdp)); !r)
    log::error(fmt::format("Voice answer failed for {}: {}", s.UserID(), r.error().message));
}

void HandleVoiceICE(Session& s, std::string_view d) {
  auto o = payloadObject(d);
  std::string room;
  voice::IceCandidateInit c;
  bool ok = o && optText(*o, "channel_id", room);
  if (ok) {
    auto* v = o->if_contains("candidate");
    if (v && !v->is_null()) {
      ok = v->is_object();
      if (ok) {
        const auto& co = v->as_object();
        std::string mid, ufrag;
        ok = optText(co, "candidate", c.candidate) && optText(co, "sdpMid", mid) && optText(co, "usernameFragment", ufrag);
        // These two are set just when the client sent a value, so a missing member stays distinct
        // from an empty text.
        if (co.if_contains("sdpMid") && !co.at("sdpMid").is_null()) c.sdpMid = mid;
        if (co.if_contains("usernameFragment") && !co.at("usernameFragment").is_null()) c.usernameFragment = ufrag;
        // The index must be a whole number that fits 16 bits: 0 and 65535 pass, while -1, 65536
        // and 1.5 make the whole payload unusable. Missing or null leaves it unset.
        if (auto* idx = co.if_contains("sdpMLineIndex"); ok && idx && !idx->is_null()) {
          if (idx->is_int64() && idx->get_int64() >= 0 && idx->get_int64() <= 65535) c.sdpMLineIndex = uint16_t(idx->get_int64());
          else if (idx->is_uint64() && idx->get_uint64() <= 65535) c.sdpMLineIndex = uint16_t(idx->get_uint64());
          else ok = false;
        }
      }
    }
  }
  if (!ok) return AnswerUnusable(s, "VOICE_ICE", d);
  auto* m = managerOf(s);
  if (!m) return;
  if (auto r = m->HandleICECandidate(room, s.UserID(), std::move(c)); !r)
    log::error(fmt::format("Voice ICE failed for {}: {}", s.UserID(), r.error().message));
}

namespace {

// The debug dump's checks that come before its payload is read; the manager when they pass.
voice::Manager* debugDumpAllowed(Session& s) {
  // A null result means that an error was already sent, so callers just return without answering
  // again.
  auto allowed = perm::Has(s.UserID(), "manage_system");
  if (!allowed || !*allowed) {
    if (!allowed) SendError(s, "INTERNAL_ERROR", "Failed to check permission");
    else SendError(s, "FORBIDDEN", "manage_system required");
    return nullptr;
  }
  auto* m = managerOf(s);
  if (!m) SendError(s, "INTERNAL_ERROR", "Voice not available");
  return m;
}

void refuseDebugPayload(Session& s) { SendError(s, "VALIDATION_ERROR", "Invalid payload"); }

// A payload the dump cannot read is refused only to those who may ask for the dump.
void answerUnusableDebugReq(Session& s, std::string_view) {
  if (debugDumpAllowed(s)) refuseDebugPayload(s);
}

}  // namespace

void HandleVoiceDebugReq(Session& s, std::string_view d) {
  auto* m = debugDumpAllowed(s);
  if (!m) return;
  auto o = payloadObject(d);
  std::string room;
  if (!o || !optText(*o, "channel_id", room)) return refuseDebugPayload(s);
  json::value rooms;
  // A named room gives a list of one entry, or an empty list when it is unknown; without a name,
  // having no rooms at all gives null and not an empty list.
  if (!room.empty()) {
    json::array list;
    if (auto info = m->GetDebugInfo(room)) list.push_back(voice::DebugRoomJSON(*info));
    rooms = std::move(list);
  } else {
    auto all = m->GetAllDebugInfo();
    if (all.empty()) {
      rooms = nullptr;
    } else {
      json::array list;
      for (auto& i : all) list.push_back(voice::DebugRoomJSON(i));
      rooms = std::move(list);
    }
  }
  auto f = NewEnvelope("VOICE_DEBUG", json::object{{"rooms", std::move(rooms)}});
  if (!f) return;
  s.sendRequired(*f);  // the answer to its own request
}

void HandleVoiceMute(Session& s, std::string_view d) {
  auto o = payloadObject(d);
  std::string room;
  bool muted = false, deafened = false;
  bool ok = o && optText(*o, "channel_id", room);
  // A missing or null flag counts as false and not as unchanged: a payload with just is_muted true
  // also stores is_deafened false.
  for (auto [key, out] : {std::pair{"is_muted", &muted}, std::pair{"is_deafened", &deafened}}) {
    if (!ok) break;
    auto* v = o->if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_bool()) ok = false;
    else *out = v->get_bool();
  }
  if (!ok) return AnswerUnusable(s, "VOICE_MUTE", d);
  auto* m = managerOf(s);
  if (!m) return;
  // The payload's channel_id is checked for its type alone; the state is announced in the room the
  // manager reports. Outside a room nothing is stored, so a later join does not pick it up.
  auto current = m->GetUserVoiceChannel(s.UserID());
  if (current.empty()) return;
  s.hub()->SetVoiceMuteState(s.UserID(), muted, deafened);
  broadcastVoiceState(*s.hub(), s.UserID(), current, "mute_update");
}

namespace {
// At most one client-statistics line per session per second.
std::mutex g_stats_mu;
// Keyed by session id and guarded by g_stats_mu. Entries outlive their session until the clean-up
// in HandleVoiceClientStats drops them.
std::unordered_map<std::string, std::chrono::steady_clock::time_point> g_stats_last;
constexpr size_t kClientStatsMax = 4096;
}  // namespace

void HandleVoiceClientStats(Session& s, std::string_view d) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(g_stats_mu);
    auto& last = g_stats_last[s.ID()];
    // A new entry holds the default time point, which stands for no line yet. Dropped frames do
    // not move last: after a line at 0 s, frames at 0.4 s and 0.8 s are dropped and one at 1.0 s
    // is logged.
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) return;
    last = now;
    // Entries older than 2 s are past the 1 s limit, so forgetting them lets no extra line
    // through. The entry just written has age zero and stays.
    if (g_stats_last.size() > 4096)
      std::erase_if(g_stats_last, [&](const auto& kv) { return now - kv.second > std::chrono::seconds(2); });
  }
  // The client's text is one escaped field, cut at a character boundary.
  size_t n = std::min(d.size(), kClientStatsMax);
  while (n > 0 && n < d.size() && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) --n;
  // In UTF-8 a byte of the form 10xxxxxx continues a character, so the cut steps back to the
  // character's first byte. With a three-byte character at offsets 4094 to 4096, n goes from 4096
  // to 4094 and the character is left out whole.
  log::info("Voice ClientStats", {{"user", json::string(s.UserID())},
                                  {"stats", json::string(d.substr(0, n))},
                                  {"truncated", n < d.size()}});
}

void HandleVoiceDisconnect(Session& s) {
  auto* m = managerOf(s);
  if (!m) return;
  auto room = m->GetUserVoiceChannel(s.UserID());
  if (room.empty()) return;
  s.hub()->ClearVoiceMuteState(s.UserID());
  m->Leave(room, s.UserID());
}

void RegisterVoiceOps() {
  // An unusable join is answered with VOICE_ERROR and not the general ERROR, with an empty
  // channel_id and no attempt_id.
  RegisterOp("VOICE_JOIN", HandleVoiceJoin, AnswerWith([](Session& s, std::string_view) {
               sendVoiceJoinError(s, "", "", "VALIDATION_ERROR", "Invalid VOICE_JOIN payload");
             }));
  RegisterOp("VOICE_LEAVE", HandleVoiceLeave, AnswerError("VALIDATION_ERROR", "Invalid VOICE_LEAVE payload"));
  RegisterOp("VOICE_ANSWER", HandleVoiceAnswer, AnswerError("VALIDATION_ERROR", "Invalid VOICE_ANSWER payload"));
  RegisterOp("VOICE_ICE", HandleVoiceICE, AnswerError("VALIDATION_ERROR", "Invalid VOICE_ICE payload"));
  RegisterOp("VOICE_DEBUG_REQ", HandleVoiceDebugReq, AnswerWith(answerUnusableDebugReq));
  RegisterOp("VOICE_MUTE", HandleVoiceMute, AnswerError("VALIDATION_ERROR", "Invalid VOICE_MUTE payload"));
  // The statistics are never decoded, and a text the frame reader refused is not logged.
  RegisterOp("VOICE_CLIENT_STATS", HandleVoiceClientStats, AnswerNothing());
}

}  // namespace qirova::ws
