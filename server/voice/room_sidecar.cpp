// Capture sidecars: a member's second connection whose tracks become that member's screen
// share. One sidecar per member: a newer one replaces the running one once it is set up,
// and events of a connection that is no longer the member's current sidecar are ignored.
#include <boost/json.hpp>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

// Sets up the connection and answers the offer on the caller's thread, and reaches the room's
// sidecar records only through posted events. The status event goes out after the answer exists,
// so a failed setup leaves a running sidecar untouched.
Result<IngestAnswer> Room::AddSidecarPeer(const std::string& user_id, const std::string& offer) {
  log::info("Sidecar AddPeer", {{"user", jv(user_id)}, {"room", jv(ID)}});
  auto made = newAnswererConnection();
  if (!made) return std::unexpected(made.error());
  auto pc = *made;
  // A fresh id for each connection is what lets the actor tell late events of a replaced sidecar
  // from those of the current one.
  const std::string session_id = crypto::uuid_v4();

  auto gathering = std::make_shared<Gathering>();
  std::weak_ptr<Room> weak = weak_from_this();
  // The handlers are stored in the connection itself, so a strong pointer to it in on_track would
  // be a cycle that keeps it alive.
  std::weak_ptr<rtc::PeerConnection> weak_pc = pc;
  rtc::PcHandlers h;
  // Single candidates are not passed on here. What counts is the empty optional that marks the end
  // of gathering, signalled through the object that answerOffer is given.
  h.on_candidate = [gathering](std::optional<std::string> c) {
    if (!c) gathering->finish();
  };
  h.on_state = [weak, user_id, session_id](rtc::ConnState s) {
    log::info("Sidecar peer state", {{"user", jv(user_id)}, {"state", jv(rtc::conn_state_name(s))}});
    // Disconnected is not treated as the end, since a connection can recover from it.
    if (s != rtc::ConnState::Failed && s != rtc::ConnState::Closed) return;
    if (auto room = weak.lock()) {
      RoomEvent ev;
      ev.Type = EventSidecarTrackRemoved;
      ev.UserID = user_id;
      ev.SessionID = session_id;
      room->post(std::move(ev));
    }
  };
  h.on_track = [weak, weak_pc, user_id, session_id](std::shared_ptr<rtc::RemoteTrack> remote,
                                                     std::shared_ptr<rtc::Receiver>) {
    auto room = weak.lock();
    auto pc = weak_pc.lock();
    if (room && pc) room->startIngestForwarding(remote, pc, user_id, session_id, false);
  };
  // Set before the offer is answered, or an early track or the end of gathering could be missed.
  pc->set_handlers(std::move(h));

  auto answer = answerOffer(*pc, offer, *gathering);
  if (!answer) {
    pc->close();
    return std::unexpected(answer.error());
  }
  RoomEvent ev;
  ev.Type = EventSidecarStatus;
  ev.UserID = user_id;
  ev.SessionID = session_id;
  ev.PC = pc;
  ev.Streaming = true;
  post(std::move(ev));
  return IngestAnswer{session_id, *answer};
}

// ---------------- actor ----------------

void Room::handleSidecarStatus(const RoomEvent& ev) {
  // Streaming is optional: unset, false and a missing connection all stop here. A sidecar's end
  // comes as EventSidecarTrackRemoved instead.
  if (!ev.Streaming || !*ev.Streaming || !ev.PC) return;
  const std::string& u = ev.UserID;
  if (!peers.contains(u)) {
    // The member left while its sidecar was set up.
    log::info("Sidecar of a user who is no longer in the room, closed", {{"user", jv(u)}, {"room", jv(ID)}});
    // The lambda holds its own pointer, so the connection lives until close() returns, and the
    // actor does not wait for it.
    std::thread([pc = ev.PC] { pc->close(); }).detach();
    return;
  }
  // A repeated status of the same session falls through and just stores the same values again.
  if (auto it = sidecars.find(u); it != sidecars.end() && it->second.id != ev.SessionID) {
    log::info("Sidecar: replacing the running sidecar", {{"user", jv(u)}, {"room", jv(ID)}});
    // Has to come before sidecars[u] is taken below, because it extracts that entry from the map.
    stopSidecarActor(u);
  }
  auto& sc = sidecars[u];
  sc.id = ev.SessionID;
  sc.pc = ev.PC;
  log::info("Sidecar: user started screen sharing", {{"user", jv(u)}, {"room", jv(ID)}});
}

void Room::handleSidecarTrackAdded(const RoomEvent& ev) {
  const std::string& u = ev.UserID;
  auto it = sidecars.find(u);
  auto pit = peers.find(u);
  if (it == sidecars.end() || it->second.id != ev.SessionID || pit == peers.end()) {
    log::info("Sidecar track of a connection that is no longer current, ignored", {{"user", jv(u)}, {"room", jv(ID)}});
    return;
  }
  auto& sc = it->second;
  auto& p = *pit->second;
  auto& t = ev.Track;
  const std::string& k = t->ID;
  // PLI state is kept by key, so what belonged to a different track under this key must not carry
  // over. Adding the same track object again keeps its state.
  if (auto old = trackInfos.find(k); old != trackInfos.end() && old->second != t) clearTrackPLIState(k);
  t->Screen = true;  // gated: only the member's screen subscribers receive it
  // These four maps share one key and have to be filled together: the sync run walks trackLocals
  // and looks up kind, SSRC and info by the same key.
  trackLocals[k] = t->Local;
  trackKinds[k] = t->Kind;
  trackSSRCs[k] = t->SSRC;
  trackInfos[k] = t;
  sc.tracks.push_back(t);
  log::info("Sidecar trackAdded", {{"id", jv(k)}, {"kind", jv(t->Kind)}, {"ssrc", jv(t->SSRC)}, {"user", jv(u)}});
  if (ev.PC) sidecarPCs[u] = ev.PC;
  // markedSharing is set only if the sidecar itself turned the flag on. If a browser share came
  // first, ScreenSharing is already true, markedSharing stays false, and the end of the sidecar
  // leaves the flag alone.
  if (!p.ScreenSharing) {
    p.ScreenSharing = true;
    sc.markedSharing = true;
    log::info("Sidecar: marked peer as screen sharing", {{"user", jv(u)}});
  }
  const std::string& sid = t->Local->stream_id();
  p.ScreenStreamIDs.insert(sid);
  // The sidecar keeps its own list of stream ids, so that its end erases these and not the ones of
  // a browser share.
  sc.streams.insert(sid);
  log::info("Sidecar handleTrackAdded: recorded screen StreamID", {{"stream_id", jv(sid)}, {"user", jv(u)}, {"kind", jv(t->Kind)}});
  // Once per sidecar, however many tracks it sends.
  if (!sc.announced) {
    sc.announced = true;
    announceSidecar(u, true);
  }
  signalAllPeersActor();
}

// From the sidecar's own connection (SessionID set) or the member's request to end it (empty).
void Room::handleSidecarTrackRemoved(const RoomEvent& ev) {
  auto it = sidecars.find(ev.UserID);
  if (it == sidecars.end()) return;
  // A request without a session id ends whichever sidecar is current; one with an id must match
  // it.
  if (!ev.SessionID.empty() && ev.SessionID != it->second.id) {
    log::info("Sidecar removal from a connection that is no longer current, ignored",
              {{"user", jv(ev.UserID)}, {"room", jv(ID)}});
    return;
  }
  // stopSidecarActor does not sync by itself, so the run below is what takes the dropped tracks
  // off the viewers' connections.
  stopSidecarActor(ev.UserID);
  signalAllPeersActor();
}

void Room::stopSidecarActor(const std::string& u) {
  // The record leaves the map first but lives on in node until the function ends. The "closed"
  // event caused by the close below then finds no entry or one with another id, and is ignored.
  auto node = sidecars.extract(u);
  if (node.empty()) return;
  auto& sc = node.mapped();
  for (auto& t : sc.tracks) {
    auto it = trackInfos.find(t->ID);
    // The key may have been taken over by a newer track; comparing the pointers keeps that one
    // from being dropped.
    if (it == trackInfos.end() || it->second != t) continue;
    clearTrackPLIState(t->ID);
    dropTrackKey(t->ID);
  }
  // The entry is erased only while it still points to this sidecar's connection, as another one
  // may have been stored since.
  if (auto s = sidecarPCs.find(u); s != sidecarPCs.end() && s->second == sc.pc) sidecarPCs.erase(s);
  if (sc.pc) std::thread([pc = sc.pc] { pc->close(); }).detach();
  if (auto pit = peers.find(u); pit != peers.end()) {
    auto& p = *pit->second;
    for (auto& s : sc.streams) p.ScreenStreamIDs.erase(s);
    if (sc.markedSharing) {
      // A browser share the member runs besides keeps its state.
      p.ScreenSharing = false;
      p.Offered = false;
      for (auto& [other, op] : peers) op->ScreenSubs.erase(u);
      log::info("Sidecar: cleared screen sharing for peer", {{"user", jv(u)}});
    }
  }
  // Pairs with the start sent for the first track; a sidecar that never delivered a track ends
  // silently.
  if (sc.announced) announceSidecar(u, false);
}

void Room::announceSidecar(const std::string& u, bool start) {
  json::object own{{"channel_id", ID}, {"user_id", u}, {"source", "sidecar"}};
  // The member gets this message with its source and, if a SendFn is set, the SCREEN_STATE below
  // as well. When the member is already gone, the others and the callback are still told.
  if (peers.contains(u)) sendToUser(u, start ? "SCREEN_STARTED" : "SCREEN_STOPPED", own, Delivery::Answer);
  json::object state{{"channel_id", ID}, {"user_id", u}, {"action", start ? "start" : "stop"}};
  for (auto& [other, p] : peers)
    if (p->SendFn) sendToUser(other, "SCREEN_STATE", state, Delivery::Event);
  if (cb_.onScreenState) cb_.onScreenState(ID, u, start ? "start" : "stop");
}

// The member's leave announces and removes its screen tracks itself; the sidecar only closes.
void Room::dropSidecarOnLeave(const std::string& u) {
  if (auto node = sidecars.extract(u); !node.empty() && node.mapped().pc)
    std::thread([pc = node.mapped().pc] { pc->close(); }).detach();
  if (auto sc = sidecarPCs.find(u); sc != sidecarPCs.end()) {
    std::thread([pc = sc->second] { pc->close(); }).detach();
    sidecarPCs.erase(sc);
  }
}

}  // namespace qirova::voice
