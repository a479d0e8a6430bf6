// One-to-one calls in direct-message conversations: the active-call registry, the ring timer,
// history rows and the call system messages. The media goes through the voice room
// "call:" + conversation id.
#include "ws/call_ops.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "calls/calls.h"
#include "common/crypto.h"
#include "common/log.h"
#include "voice/manager.h"
#include "ws/error.h"
#include "ws/hub.h"
#include "ws/msg_send.h"
#include "ws/ops.h"
#include "ws/voice_ops.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

// One call from offer to end. The offer registers it with Connected false, the answer sets the
// flag, and the timeout, decline, end or loss of a user removes it. HistoryID tells this call from
// earlier or later ones in the same conversation.
struct ActiveCall {
  std::string DMID, CallerID, CalleeID, HistoryID;
  bool Video = false;
  bool Connected = false;  // set under the registry lock by the answer
};

// Guards g_calls. Handlers copy or move what they need out under the lock and release it before
// they write to the database or send frames.
std::shared_mutex g_mu;
// Keyed by conversation id, so a conversation has at most one call. Erasing an entry also claims
// the right to finish that call: when a timeout and a CALL_END race, the loser finds nothing and
// the users are told once.
std::unordered_map<std::string, ActiveCall> g_calls;

// The answer sends this name to both users and endCall empties the room by it, so both must build
// it here: "ab" gives "call:ab".
std::string callRoom(std::string_view dm_id) { return "call:" + std::string(dm_id); }

// Builds the envelope once and queues it on each session of the user. A user without sessions gets
// nothing, and this is not reported to the caller.
void toUser(Hub& hub, const std::string& user, std::string_view op, const json::object& payload) {
  auto f = NewEnvelope(op, payload);
  if (!f) return;
  for (auto& s : hub.GetUserSessions(user)) s->TrySend(*f);
}

void toBoth(Hub& hub, const ActiveCall& c, std::string_view op, const json::object& payload) {
  toUser(hub, c.CallerID, op, payload);
  toUser(hub, c.CalleeID, op, payload);
}

// Decodes {dm_id, video?}; empty dm_id when the payload is unusable.
std::string dmIdOf(std::string_view d, bool* video = nullptr) {
  auto o = payloadObject(d);
  std::string dm;
  if (!o || !optText(*o, "dm_id", dm)) return {};
  if (video) {
    // A missing or null "video" means false. Another type, such as "yes", makes the whole payload
    // unusable, even with a good dm_id.
    auto* v = o->if_contains("video");
    if (v && !v->is_null() && !v->is_bool()) return {};
    *video = v && v->is_bool() && v->get_bool();
  }
  return dm;
}

// Ends a registered call as a CALL_END by one of its users would.
void endCall(Hub& hub, ActiveCall c) {
  // The call must already be out of the registry. CloseHistory runs first, as its result is the
  // text of the system message; Connected lets it tell an answered call from one that only rang.
  calls::PostSystemMessage(hub.db(), c.DMID, calls::CloseHistory(hub.db(), c.HistoryID, c.Connected));
  if (auto* m = hub.VoiceManager()) {
    const std::string room = callRoom(c.DMID);
    // The room is emptied before CALL_END goes out, so clients see their voice session end first.
    for (auto& u : m->GetRoomUsers(room)) {
      hub.ClearVoiceMuteState(u);
      m->Leave(room, u);
    }
  }
  toBoth(hub, c, "CALL_END", {{"dm_id", c.DMID}, {"reason", "ended"}});
}

// Looks up, checks and removes in one locked step. An outsider gets the same empty result as a
// missing call, and the entry stays.
std::optional<ActiveCall> takeCall(const std::string& dm, const std::string& user) {
  std::unique_lock lk(g_mu);
  auto it = g_calls.find(dm);
  if (it == g_calls.end() || (it->second.CallerID != user && it->second.CalleeID != user)) return std::nullopt;
  ActiveCall c = std::move(it->second);
  g_calls.erase(it);
  return c;
}

// Removes the registered call of that history id, if it is still there.
void dropRing(const std::string& dm, const std::string& history) {
  // Comparing the history id keeps a newer call in the same conversation from being removed.
  std::unique_lock lk(g_mu);
  if (auto it = g_calls.find(dm); it != g_calls.end() && it->second.HistoryID == history) g_calls.erase(it);
}

// The timer is not cancelled when a call is answered or ended, so this runs for every offer and
// must recognise a stale one. If call H1 is declined and H2 starts in the same conversation, H1's
// timer finds H2's history id and returns.
void handleCallTimeout(Hub& hub, const std::string& dm, const std::string& history) {
  ActiveCall c;
  {
    std::unique_lock lk(g_mu);
    auto it = g_calls.find(dm);
    // Only the ring of this very call, and only while it still rings.
    if (it == g_calls.end() || it->second.HistoryID != history || it->second.Connected) return;
    c = std::move(it->second);
    g_calls.erase(it);
  }
  calls::SetStatus(hub.db(), c.HistoryID, "missed", calls::Stamp::Ended);
  calls::PostSystemMessage(hub.db(), dm, "[call:missed]");
  toBoth(hub, c, "CALL_END", {{"dm_id", dm}, {"reason", "timeout"}});
  log::info(fmt::format("Call timeout: dm={} caller={} callee={}", dm, c.CallerID, c.CalleeID));
}

void HandleCallOffer(Session& s, std::string_view d) {
  bool video = false;
  std::string dm = dmIdOf(d, &video);
  if (dm.empty()) return AnswerUnusable(s, "CALL_OFFER", d);
  Hub& hub = *s.hub();
  const std::string& me = s.UserID();
  auto callee = calls::Callee(hub.db(), dm, me);
  if (!callee) return (void)SendRefusal(s, callee.error());
  // The history id is made before the row exists, because the registry entry, the timer and the
  // row must share it.
  ActiveCall c{dm, me, *callee, crypto::uuid_v4(), video, false};
  {
    // One exclusive lock spans the checks and the insertion; otherwise two simultaneous offers
    // could both pass and put a user in two calls.
    std::unique_lock lk(g_mu);
    if (g_calls.contains(dm)) {
      lk.unlock();
      return (void)SendError(s, "CONFLICT", "A call is already active in this conversation");
    }
    for (auto& [id, other] : g_calls) {
      if (other.CallerID == me || other.CalleeID == me) {
        lk.unlock();
        return (void)SendError(s, "CONFLICT", "You are already in another call", json::object{{"dm_id", id}});
      }
      // With a and b in "ab", an offer from c to b in "cb" passes the caller check but stops here
      // with USER_BUSY and dm_id "ab".
      if (other.CallerID == *callee || other.CalleeID == *callee) {
        lk.unlock();
        return (void)SendError(s, "USER_BUSY", "User is currently in another call", json::object{{"dm_id", id}});
      }
    }
    g_calls[dm] = c;
  }
  // The timer can outlive the session, so it captures the hub pointer and copies of the ids,
  // nothing of the session.
  hub.after(hub.timings().ring_time, [h = &hub, dm, history = c.HistoryID] { handleCallTimeout(*h, dm, history); });
  // A conversation removed since the check above gets no ring (a store failure is only logged).
  if (auto stored = calls::RecordRinging(hub.db(), c.HistoryID, dm, me, *callee); stored && !*stored) {
    dropRing(dm, c.HistoryID);
    return (void)SendError(s, "NOT_FOUND", "DM conversation not found");
  }
  // Only the callee is notified; the caller gets no confirmation frame.
  toUser(hub, *callee, "CALL_OFFER", {{"dm_id", dm}, {"caller_id", me}, {"bitrate", calls::Bitrate(hub.db())}, {"video", video}});
}

void HandleCallAnswer(Session& s, std::string_view d) {
  std::string dm = dmIdOf(d);
  if (dm.empty()) return AnswerUnusable(s, "CALL_ANSWER", d);
  Hub& hub = *s.hub();
  ActiveCall c;
  {
    std::unique_lock lk(g_mu);
    auto it = g_calls.find(dm);
    if (it == g_calls.end()) {
      lk.unlock();
      return (void)SendError(s, "NOT_FOUND", "No pending call");
    }
    if (it->second.CalleeID != s.UserID()) {
      lk.unlock();
      return (void)SendError(s, "FORBIDDEN", "You are not the callee");
    }
    // The timeout reads this flag under the same lock. Either the answer comes first and the
    // timeout leaves the call alone, or the timeout has removed it and the answer gets NOT_FOUND.
    if (it->second.Connected) return;  // already answered: no second start
    it->second.Connected = true;
    // A copy, since the entry stays registered until the call ends and keeps both users busy.
    c = it->second;
  }
  calls::SetStatus(hub.db(), c.HistoryID, "connected", calls::Stamp::Started);
  calls::PostSystemMessage(hub.db(), dm, "[call:started]");
  toBoth(hub, c, "CALL_ANSWER",
         {{"dm_id", dm}, {"room_id", callRoom(dm)}, {"bitrate", calls::Bitrate(hub.db())}, {"video", c.Video}});
}

// Either participant may decline, the caller included. A bad payload or an unknown call is ignored
// without an error.
void HandleCallDecline(Session& s, std::string_view d) {
  std::string dm = dmIdOf(d);
  if (dm.empty()) return;
  auto c = takeCall(dm, s.UserID());
  if (!c) return;
  // Declining an answered call ends it.
  if (c->Connected) return endCall(*s.hub(), std::move(*c));
  calls::SetStatus(s.hub()->db(), c->HistoryID, "declined", calls::Stamp::Ended);
  calls::PostSystemMessage(s.hub()->db(), dm, "[call:declined]");
  toBoth(*s.hub(), *c, "CALL_END", {{"dm_id", dm}, {"reason", "declined"}});
}

// Also serves a caller who gives up while it rings: endCall then passes Connected as false.
void HandleCallEnd(Session& s, std::string_view d) {
  std::string dm = dmIdOf(d);
  if (dm.empty()) return;
  if (auto c = takeCall(dm, s.UserID())) endCall(*s.hub(), std::move(*c));
}

// Only relays the request to the other participant: the registry entry is unchanged, so a shared
// lock is enough. Connected is not checked, so it also works while ringing.
void HandleCallUpgradeToVideo(Session& s, std::string_view d) {
  std::string dm = dmIdOf(d);
  if (dm.empty()) return AnswerUnusable(s, "CALL_UPGRADE_TO_VIDEO", d);
  std::string to;
  {
    std::shared_lock lk(g_mu);
    auto it = g_calls.find(dm);
    if (it == g_calls.end()) {
      lk.unlock();
      return (void)SendError(s, "NOT_FOUND", "No active call");
    }
    if (it->second.CallerID == s.UserID()) to = it->second.CalleeID;
    else if (it->second.CalleeID == s.UserID()) to = it->second.CallerID;
  }
  if (to.empty()) return (void)SendError(s, "FORBIDDEN", "Not a participant");
  toUser(*s.hub(), to, "CALL_UPGRADE_TO_VIDEO", {{"dm_id", dm}, {"caller_id", s.UserID()}});
}

}  // namespace

// Collects the calls under the lock and ends them after releasing it, because endCall writes to
// the database and sends frames.
void EndCallsOfUser(Hub& hub, const std::string& user_id) {
  std::vector<ActiveCall> mine;
  {
    std::unique_lock lk(g_mu);
    for (auto it = g_calls.begin(); it != g_calls.end();) {
      if (it->second.CallerID == user_id || it->second.CalleeID == user_id) {
        mine.push_back(std::move(it->second));
        it = g_calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : mine) endCall(hub, std::move(c));
}

void RegisterCallOps() {
  RegisterOp("CALL_OFFER", HandleCallOffer, AnswerError("INVALID_PAYLOAD", "dm_id is required"));
  RegisterOp("CALL_ANSWER", HandleCallAnswer, AnswerError("INVALID_PAYLOAD", "dm_id is required"));
  // Declining and ending answer nothing to a bad payload, matching their handlers' silent returns.
  RegisterOp("CALL_DECLINE", HandleCallDecline, AnswerNothing());
  RegisterOp("CALL_END", HandleCallEnd, AnswerNothing());
  RegisterOp("CALL_UPGRADE_TO_VIDEO", HandleCallUpgradeToVideo, AnswerError("INVALID_PAYLOAD", "dm_id is required"));
}

}  // namespace qirova::ws
