// Stream ingest (WHIP) inside a room: the push's answerer connection and the actor's
// handlers of its tracks, status and end. A push is known by its session id: the reservation
// holds it, and events of any other session (a late "closed" of an earlier push) are ignored.
#include <boost/json.hpp>

#include "common/log.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

// The reservation is not made here. Unless whipSession already holds this session id when the
// posted events reach the actor, they are ignored.
Result<IngestAnswer> Room::AddWHIPPeer(const std::string& publisher_id, const std::string& session_id,
                                       const std::string& offer, const std::shared_ptr<WHIPManager>& sessions) {
  log::info("WHIP AddPeer", {{"user", jv(publisher_id)}, {"room", jv(ID)}});
  auto made = newAnswererConnection();
  if (!made) return std::unexpected(made.error());
  auto pc = *made;
  // Registered before the offer is answered, so that a stop during the setup has a session to
  // remove; the check after the answer notices that it is gone.
  sessions->AddSession(WHIPSession{session_id, publisher_id, ID, pc});

  auto gathering = std::make_shared<Gathering>();
  std::weak_ptr<Room> weak = weak_from_this();
  std::weak_ptr<WHIPManager> weak_sessions = sessions;
  std::weak_ptr<rtc::PeerConnection> weak_pc = pc;
  rtc::PcHandlers h;
  h.on_candidate = [gathering](std::optional<std::string> c) {
    if (!c) gathering->finish();
  };
  h.on_state = [weak, weak_sessions, publisher_id, session_id](rtc::ConnState s) {
    log::info("WHIP peer state", {{"user", jv(publisher_id)}, {"state", jv(rtc::conn_state_name(s))}});
    if (s != rtc::ConnState::Failed && s != rtc::ConnState::Closed) return;
    // May run on the media thread: the close happens on a thread of its own.
    if (auto ss = weak_sessions.lock()) ss->RemoveSession(session_id, true);
    // Failed may be followed by Closed and post this twice. The first event clears whipSession, so
    // the second one is ignored.
    if (auto room = weak.lock()) {
      RoomEvent ev;
      ev.Type = EventWHIPTrackRemoved;
      ev.UserID = publisher_id;
      ev.SessionID = session_id;
      room->post(std::move(ev));
    }
  };
  h.on_track = [weak, weak_pc, publisher_id, session_id](std::shared_ptr<rtc::RemoteTrack> remote,
                                                          std::shared_ptr<rtc::Receiver>) {
    auto room = weak.lock();
    auto pc = weak_pc.lock();
    if (room && pc) room->startIngestForwarding(remote, pc, publisher_id, session_id, true);
  };
  pc->set_handlers(std::move(h));

  auto answer = answerOffer(*pc, offer, *gathering);
  if (!answer) {
    pc->close();
    sessions->RemoveSession(session_id);
    return std::unexpected(answer.error());
  }
  // The session can vanish while the answer is being made, through a stop or a failed connection.
  // Leaving here means that no start is posted for a push that has already ended.
  if (!sessions->GetSession(session_id)) {
    pc->close();
    return std::unexpected(ErrWHIPStoppedDuringSetup());
  }
  RoomEvent ev;
  ev.Type = EventWHIPStatus;
  ev.UserID = publisher_id;
  ev.SessionID = session_id;
  ev.Streaming = true;
  post(std::move(ev));
  return IngestAnswer{session_id, *answer};
}

// ---------------- actor ----------------

void Room::handleWHIPStatus(const RoomEvent& ev) {
  if (!ev.Streaming) return;
  if (whipSession.empty() || ev.SessionID != whipSession) {
    log::info("WHIP status of a push that is no longer current, ignored", {{"user", jv(ev.UserID)}, {"room", jv(ID)}});
    return;
  }
  // Remembers that the members were told of the start, so that handleWHIPTrackRemoved owes them an
  // end.
  if (*ev.Streaming) whipAnnounced = true;
  broadcastWHIPStatusActor(ev.UserID, *ev.Streaming);
}

void Room::handleWHIPTrackAdded(const RoomEvent& ev) {
  // Tracks must match the reserved publisher as well as the session, because they are stored under
  // the publisher's id and whipPCs is keyed by it.
  if (whipSession.empty() || ev.SessionID != whipSession || whipReserved != ev.UserID) {
    log::info("WHIP track of a push that is no longer current, ignored", {{"user", jv(ev.UserID)}, {"room", jv(ID)}});
    return;
  }
  auto& t = ev.Track;
  const std::string& k = t->ID;
  if (auto it = trackInfos.find(k); it != trackInfos.end() && it->second != t) clearTrackPLIState(k);
  trackLocals[k] = t->Local;
  trackKinds[k] = t->Kind;
  trackSSRCs[k] = t->SSRC;
  trackInfos[k] = t;
  // Has to precede the sync run: classify gates a publisher's audio by this entry, and without it
  // the sound of the push would go to every other member.
  if (ev.PC) whipPCs[ev.UserID] = ev.PC;
  signalAllPeersActor();
}

void Room::handleWHIPTrackRemoved(const RoomEvent& ev) {
  if (whipSession.empty() || ev.SessionID != whipSession) {
    log::info("WHIP removal of a push that is no longer current, ignored", {{"user", jv(ev.UserID)}, {"room", jv(ID)}});
    return;
  }
  // The colon keeps publisher "ab" from matching keys of "abc", such as "abc:x".
  const std::string prefix = ev.UserID + ":";
  // The keys are copied first, so that trackLocals is not being walked while dropTrackKey works on
  // it.
  std::vector<std::string> gone;
  for (auto& [key, l] : trackLocals)
    if (key.starts_with(prefix)) gone.push_back(key);
  for (auto& k : gone) {
    clearTrackPLIState(k);
    dropTrackKey(k);
  }
  whipPCs.erase(ev.UserID);
  if (whipReserved == ev.UserID) whipReserved.clear();
  // From here on further events of this session are ignored, which makes a repeated removal
  // harmless.
  whipSession.clear();
  signalAllPeersActor();
  // A push whose start was never announced ends without a word.
  if (whipAnnounced) broadcastWHIPStatusActor(ev.UserID, false);
  whipAnnounced = false;
  // The broadcast clears the name only when it runs; this covers a push that was never announced,
  // whose name would otherwise stay for the next one.
  whipDisplayName.clear();
  // Comes last, when the push has left no tracks or reservation of its own behind.
  scheduleRoomCleanupIfEmpty();
}

void Room::broadcastWHIPStatusActor(const std::string& publisher_id, bool streaming) {
  json::object d{{"channel_id", ID},
                 {"user_id", publisher_id},
                 {"streaming", streaming},
                 {"source", "whip"},
                 {"display_name", whipDisplayName}};
  for (auto& [u, p] : peers)
    if (p->SendFn) sendToUser(u, "WHIP_STATUS", d, Delivery::Event);
  // Runs even when the room has no members, since a push does not need its publisher among the
  // peers.
  if (cb_.onWHIPStatus) cb_.onWHIPStatus(ID, publisher_id, whipDisplayName, streaming);
  // Cleared after the messages and the callback, which both carry the name.
  if (!streaming) whipDisplayName.clear();
}

}  // namespace qirova::voice
