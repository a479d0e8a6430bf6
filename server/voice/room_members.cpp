// Member join, leave, answers, ICE candidates and the filing of published tracks. Actor only.
#include <boost/json.hpp>

#include "common/log.h"
#include "config/filelog.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

namespace {

json::object withAttemptID(json::object o, const std::string& attempt) {
  if (!attempt.empty()) o.emplace("attempt_id", attempt);
  return o;
}

// A leave is refused only when both session ids are known and differ. For a member on "s2", a
// leave from "s1" is fenced, while one with an empty id goes through.
bool leaveFenced(const std::string& member_session, const std::string& leave_session) {
  return !member_session.empty() && !leave_session.empty() && member_session != leave_session;
}

std::string voiceLeftEnvelope(const std::string& room, const std::string& user, const std::string& attempt) {
  auto d = withAttemptID({{"channel_id", room}, {"user_id", user}}, attempt);
  return newEnvelope("VOICE_LEFT", json::serialize(d));
}

// A null reply means nobody is waiting, and the default status is success. A promise takes one
// value only, so every path through a handler must answer exactly once: a second answer throws,
// and a missing one leaves the waiter blocked.
void reply(const ErrReply& r, Status s = {}) {
  if (r) r->set_value(std::move(s));
}

// SDP lines end in CR LF and are split at the LF, so the CR is still at the end of the line here.
std::string trimmed(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
  while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
  return std::string(l);
}

}  // namespace

void Room::handlePeerJoin(RoomEvent& ev) {
  const std::string& u = ev.UserID;
  auto p = ev.NewPeer;
  // Screen subscriptions saved under this user id move to the new peer and are erased, so they are
  // restored once.
  if (savedScreenSubs) {
    if (auto it = savedScreenSubs->find(u); it != savedScreenSubs->end()) {
      p->ScreenSubs = std::move(it->second);
      savedScreenSubs->erase(it);
    }
  }
  if (auto old = peers.find(u); old != peers.end() && old->second != p) {
    // The replaced connection goes quietly: its handlers are silenced, its tracks dropped,
    // its senders off the other members' tracks now, and it closes on a side thread, so its
    // "closed" cannot remove the new member.
    auto prev = old->second;
    prev->Ctx->detached = true;
    dropTracksReceivedOn(prev->Ctx, u);
    prev->PC->unbind_senders();
    std::thread([pc = prev->PC] { pc->close(); }).detach();
  }
  peers[u] = p;
  // AddPeer blocks on this answer, so its caller resumes only when the member is already in the
  // table.
  reply(ev.Err);
  signalAllPeersActor();
  sendToUser(u, "VOICE_JOINED",
             withAttemptID({{"channel_id", ID}, {"user_id", u}, {"session_started_at", time::format_rfc3339(CreatedAt)}},
                           p->AttemptID),
             Delivery::Answer);
  // The newcomer missed the events sent before it joined, so the running WHIP streams, and below
  // them the other members' screen shares, are told to it now.
  for (auto& [pub, pc] : whipPCs)
    sendToUser(u, "WHIP_STATUS", {{"channel_id", ID}, {"user_id", pub}, {"streaming", true}, {"source", "whip"},
                                  {"display_name", whipDisplayName}},
               Delivery::Answer);
  for (auto& [other, op] : peers)
    if (other != u && op->ScreenSharing)
      sendToUser(u, "SCREEN_STATE", {{"channel_id", ID}, {"user_id", other}, {"action", "start"}}, Delivery::Answer);
}

void Room::handlePeerLeave(const std::string& u, const std::string& session, const ErrReply& err) {
  auto it = peers.find(u);
  if (it == peers.end()) return reply(err);
  // This copy keeps the peer alive after the erase below; the rest of the leave works from it.
  auto m = it->second;
  // A late leave from a connection since replaced by a rejoin carries the old session id and must
  // not remove the new member. It is answered as a success.
  if (leaveFenced(m->SessionID, session)) {
    log::info("Voice leave fenced (stale session)",
              {{"room", jv(ID)}, {"user", jv(u)}, {"peer_session", jv(m->SessionID)}, {"leave_session", jv(session)}});
    return reply(err);
  }
  peers.erase(it);
  pendingConnectedPLI.erase(u);
  if (savedScreenSubs) savedScreenSubs->erase(u);
  // The colon keeps user "ann" from matching keys of "anna". Keys are collected first because
  // dropTrackKey erases from the very map being searched.
  const std::string prefix = u + ":";
  std::vector<std::string> gone;
  for (auto& [key, l] : trackLocals)
    if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) gone.push_back(key);
  for (auto& k : gone) {
    clearTrackPLIState(k);
    dropTrackKey(k);
  }
  // The leaver is already out of peers, so only the remaining members lose the subscription and
  // hear of the stop.
  if (m->ScreenSharing) {
    for (auto& [other, op] : peers) op->ScreenSubs.erase(u);
    for (auto& [other, op] : peers)
      if (op->SendFn)
        sendToUser(other, "SCREEN_STATE", {{"channel_id", ID}, {"user_id", u}, {"action", "stop"}}, Delivery::Event);
    if (cb_.onScreenState) cb_.onScreenState(ID, u, "stop");
  }
  if (m->CameraOn && cb_.onCameraState) cb_.onCameraState(ID, u, "stop", "");
  dropSidecarOnLeave(u);
  // The member's tracks left the tables above; its connection is closed silently.
  m->Ctx->detached = true;
  m->PC->close();
  signalAllPeersActor();
  // The leaver can no longer be found in peers, so its farewell goes directly through its own
  // SendFn.
  if (m->SendFn) m->SendFn(voiceLeftEnvelope(ID, u, m->AttemptID), Delivery::Answer);
  if (cb_.onVoiceState) cb_.onVoiceState(ID, u, "leave");
  reply(err);
  scheduleRoomCleanupIfEmpty();
}

// If no new connection can be built, the member is removed. Its own session id is passed so that
// the fence cannot refuse the leave, and the reply is null because handleAnswer answers the
// waiting caller itself.
void Room::resetPeerOrClose(const std::shared_ptr<Peer>& p) {
  if (auto r = resetPeerPC(p); !r) {
    log::error("Voice HandleAnswer: resetPeerPC failed, removing peer", {{"user", jv(p->UserID)}, {"error", jv(r.error().message)}});
    handlePeerLeave(p->UserID, p->SessionID, nullptr);
  }
}

void Room::handleAnswer(RoomEvent& ev) {
  const std::string& u = ev.UserID;
  auto it = peers.find(u);
  if (it == peers.end()) {
    log::warn("Voice HandleAnswer: peer not found", {{"user", jv(u)}});
    return reply(ev.Err);
  }
  auto p = it->second;
  auto sig = p->PC->signaling_state();
  // An answer can be applied only while a local offer is outstanding. In any other state it
  // belongs to an earlier round, so it is acknowledged, not applied, and the signalling pass is
  // run again.
  if (sig != "have-local-offer") {
    log::warn("Voice HandleAnswer: stale answer, re-syncing", {{"user", jv(u)}, {"room", jv(ID)}, {"signaling_state", jv(sig)}});
    reply(ev.Err);
    p->OfferSentOnce = false;
    signalAllPeersActor();
    return;
  }
  log::info("Voice HandleAnswer: processing answer", {{"user", jv(u)}, {"screen_sharing", jv(p->ScreenSharing)}});
  if (p->ScreenSharing) {
    std::string_view s(ev.Answer.sdp);
    while (!s.empty()) {
      auto nl = s.find('\n');
      auto line = trimmed(s.substr(0, nl));
      // A last line without a newline makes find return npos; the whole rest is then taken and
      // removed, which ends the loop.
      s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
      for (auto pre : {"m=", "a=mid:", "a=sendonly", "a=recvonly", "a=sendrecv", "a=inactive", "a=rtpmap:"})
        if (line.starts_with(pre)) {
          log::info("Voice HandleAnswer SDP", {{"line", jv(line)}});
          break;
        }
    }
  }
  if (auto r = p->PC->set_remote_description(ev.Answer.type.empty() ? "answer" : ev.Answer.type, ev.Answer.sdp); !r) {
    // The message text only picks the log level. Either way the connection is rebuilt and the
    // caller gets the error.
    if (r.error().message.find("codec is not supported by remote") != std::string::npos)
      log::warn("Voice HandleAnswer: codec mismatch", {{"user", jv(u)}, {"error", jv(r.error().message)}});
    else
      log::error("Voice HandleAnswer: SetRemoteDescription failed", {{"user", jv(u)}, {"error", jv(r.error().message)}});
    resetPeerOrClose(p);
    return reply(ev.Err, std::unexpected(r.error()));
  }
  p->Offered = false;
  p->OfferedAt = {};
  addDeferredTransceivers(*p);
  reply(ev.Err);
  signalAllPeersActor();
  if (!p->ScreenSubs.empty()) {
    auto state = p->PC->state();
    log::info("Voice HandleAnswer: peer has screenSubs", {{"user", jv(u)},
                                                          {"screen_subs", jv(int64_t(p->ScreenSubs.size()))},
                                                          {"pc_state", jv(rtc::conn_state_name(state))}});
    // A keyframe that arrives before the viewer's transport is up would be lost to it, so the
    // request is made at once only when connected and otherwise noted in pendingConnectedPLI.
    if (state == rtc::ConnState::Connected) {
      for (auto& owner : p->ScreenSubs) {
        log::info("Voice HandleAnswer: serving cache+PLI", {{"viewer", jv(u)}, {"screen_owner", jv(owner)}});
        sendImmediatePLI(owner);
      }
    } else {
      std::vector<std::string> targets(p->ScreenSubs.begin(), p->ScreenSubs.end());
      json::array t;
      for (auto& x : targets) t.emplace_back(x);
      // Overwriting an earlier entry loses nothing, since the full current set of subscriptions is
      // stored each time.
      pendingConnectedPLI[u] = targets;
      log::info("Voice HandleAnswer: deferring PLI", {{"viewer", jv(u)}, {"targets", jv(t)}});
    }
  }
}

void Room::handleICECandidate(const RoomEvent& ev) {
  auto it = peers.find(ev.UserID);
  if (it == peers.end()) {
    log::warn("Voice HandleICE: peer not found", {{"user", jv(ev.UserID)}});
    return;
  }
  if (config::voice_debug_log())
    log::info("Voice remote ICE candidate", {{"user", jv(ev.UserID)}, {"candidate", jv(ev.Candidate.candidate)}});
  if (auto r = it->second->PC->add_ice_candidate(ev.Candidate.candidate); !r)
    log::error("Voice HandleICE: AddICECandidate failed", {{"user", jv(ev.UserID)}, {"error", jv(r.error().message)}});
}

void Room::handleTrackAdded(const RoomEvent& ev) {
  auto& t = ev.Track;
  const std::string& k = t->ID;
  if (ev.FromCtx && ev.FromCtx->detached) return;  // its connection was replaced meanwhile
  // The same key with a different TrackInfo is a new track taking the old one's place, so
  // throttle, REMB mark and FIR counter start afresh. The same object filed again keeps them.
  if (auto it = trackInfos.find(k); it != trackInfos.end() && it->second != t) {
    log::info("Voice handleTrackAdded: superseding track", {{"track", jv(k)}});
    clearTrackPLIState(k);
  }
  // These four tables share one key and must change together; dropTrackKey is the counterpart that
  // empties them.
  trackLocals[k] = t->Local;
  trackKinds[k] = t->Kind;
  trackSSRCs[k] = t->SSRC;
  trackInfos[k] = t;
  if (auto it = peers.find(ev.UserID); it != peers.end()) {
    auto& p = *it->second;
    const std::string& sid = t->Local->stream_id();
    // Where it arrived tells a screen track, not when.
    if (t->Remote && p.ScreenMids.contains(t->Remote->mid)) t->Screen = true;
    // The camera is tested first. With camera stream "c1" and a screen share running, a track on
    // "c1" stays a camera track, while one on "s1" has its stream recorded as a screen stream.
    if (p.CameraOn && p.CameraStreamIDs.contains(sid)) {
      log::info("Voice handleTrackAdded: recorded camera StreamID", {{"stream_id", jv(sid)}, {"user", jv(ev.UserID)}, {"kind", jv(t->Kind)}});
    } else if (p.ScreenSharing) {
      p.ScreenStreamIDs.insert(sid);
      log::info("Voice handleTrackAdded: recorded screen StreamID", {{"stream_id", jv(sid)}, {"user", jv(ev.UserID)}, {"kind", jv(t->Kind)}});
    }
  }
  signalAllPeersActor();
}

void Room::handleTrackRemoved(const RoomEvent& ev) {
  const std::string& k = ev.Track->ID;
  // Removal compares the object, not just the key: when a new track has taken over the key, the
  // old one's late removal must not delete it.
  if (auto it = trackInfos.find(k); it != trackInfos.end() && it->second != ev.Track) {
    log::info("Voice handleTrackRemoved: ignoring removal of superseded track", {{"track", jv(k)}});
    return;
  }
  clearTrackPLIState(k);
  dropTrackKey(k);
  signalAllPeersActor();
}

}  // namespace qirova::voice
