// Screen sharing, cameras and screen subscriptions. Actor only, but for the posting methods.
#include <boost/json.hpp>

#include <utility>

#include "common/log.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

namespace {

// Blocks the caller until a handler on the actor sets the promise, so a call from the actor itself
// would wait for its own turn. Each path of such a handler has to set Err exactly once: a second
// set_value throws, and a promise destroyed unset makes get() throw broken_promise.
Status postAndWait(Room& r, RoomEvent ev) {
  ev.Err = std::make_shared<std::promise<Status>>();
  // The future has to be taken before the move below, as ev and its Err belong to Send afterwards.
  auto f = ev.Err->get_future();
  r.Send(std::move(ev));
  return f.get();
}

RoomEvent event(int type, const std::string& user, const std::string& target = {}) {
  RoomEvent ev;
  ev.Type = type;
  ev.UserID = user;
  ev.TargetUserID = target;
  return ev;
}

}  // namespace

Status Room::StartScreenShare(const std::string& user_id) { return postAndWait(*this, event(EventScreenStart, user_id)); }
void Room::StopScreenShare(const std::string& user_id) { Send(event(EventScreenStop, user_id)); }
Status Room::StartCamera(const std::string& user_id, const std::string& stream_id) {
  auto ev = event(EventCameraStart, user_id);
  // classify finds cameras by this id. With an empty id nothing is recorded, and the video that
  // arrives is gated like a screen.
  ev.StreamID = stream_id;
  return postAndWait(*this, std::move(ev));
}
void Room::StopCamera(const std::string& user_id) { Send(event(EventCameraStop, user_id)); }
void Room::SubscribeScreen(const std::string& viewer, const std::string& sharer) {
  Send(event(EventScreenSubscribe, viewer, sharer));
}
void Room::UnsubscribeScreen(const std::string& viewer, const std::string& sharer) {
  Send(event(EventScreenUnsubscribe, viewer, sharer));
}

// A receive-only video transceiver listing H.264 first (what browsers encode best for
// screens and cameras).
std::shared_ptr<rtc::Transceiver> Room::addRecvVideo(Peer& p) {
  auto t = p.PC->add_transceiver(rtc::MediaKind::Video, rtc::sdp::Direction::RecvOnly);
  if (t) t->set_codec_preferences(media_.engine->ordered_video_preferring("video/H264"));
  return t;
}

// Each start that came while an offer was out gets its own transceivers, in start order: a
// camera deferred behind a screen start gets an m-line of its own.
void Room::addDeferredTransceivers(Peer& p) {
  // Emptying the list first means that each queued start is served once. A queue of Screen, Camera
  // yields video, audio, video, and the first two mids go into ScreenMids.
  const auto deferred = std::exchange(p.DeferredTransceivers, {});
  const json::value user = jv(p.UserID);
  for (auto kind : deferred) {
    const bool screen = kind == Peer::Deferred::Screen;
    if (auto t = addRecvVideo(p)) {
      if (screen) p.ScreenMids.insert(t->mid());
      log::info("Voice HandleAnswer: deferred AddTransceiver(video) succeeded",
                {{"user", user}, {"for", screen ? "screen" : "camera"}});
    } else {
      log::error("Voice HandleAnswer: deferred AddTransceiver(video) failed", {{"user", user}, {"error", "add failed"}});
    }
    // A camera start asks for video alone; the audio m-line below belongs to a screen start.
    if (!screen) continue;
    if (auto t = p.PC->add_transceiver(rtc::MediaKind::Audio, rtc::sdp::Direction::RecvOnly)) {
      p.ScreenMids.insert(t->mid());
      log::info("Voice HandleAnswer: deferred AddTransceiver(audio) succeeded", {{"user", user}});
    } else {
      log::warn("Voice HandleAnswer: deferred AddTransceiver(audio) failed (non-fatal)", {{"user", user}, {"error", "add failed"}});
    }
  }
}

// Success given to the caller means that the start was accepted, not that media flows: in the
// deferred case the transceivers do not exist yet when the promise is set.
void Room::handleScreenStart(const RoomEvent& ev) {
  auto it = peers.find(ev.UserID);
  if (it == peers.end()) {
    if (ev.Err) ev.Err->set_value(std::unexpected(ErrNotInVoiceRoom()));
    return;
  }
  auto& p = *it->second;
  // Remembered so that a failed second start does not switch off a share that already runs.
  const bool wasSharing = p.ScreenSharing;
  p.ScreenSharing = true;
  auto sig = p.PC->signaling_state();
  // With no offer pending the m-lines can be added now. Otherwise the start is queued for
  // addDeferredTransceivers, and ScreenSharing stays true meanwhile.
  if (sig == "stable") {
    auto video = addRecvVideo(p);
    if (!video) {
      const std::string err = "video transceiver could not be added";
      log::error("Voice StartScreenShare: AddTransceiver(video) failed", {{"user", jv(ev.UserID)}, {"error", jv(err)}});
      sendToUser(ev.UserID, "SCREEN_ERROR", {{"channel_id", ID}, {"error", err}}, Delivery::Answer);
      // Nobody is reported as sharing a screen that never started.
      p.ScreenSharing = wasSharing;
      if (ev.Err) ev.Err->set_value(fail("INTERNAL_ERROR", err));
      return;
    }
    p.ScreenMids.insert(video->mid());
    // Sound is optional: without this transceiver the share goes on as video alone, and just the
    // video failure above undoes the start.
    if (auto audio = p.PC->add_transceiver(rtc::MediaKind::Audio, rtc::sdp::Direction::RecvOnly))
      p.ScreenMids.insert(audio->mid());
    else
      log::warn("Voice StartScreenShare: AddTransceiver(audio) failed (non-fatal)",
                {{"user", jv(ev.UserID)}, {"error", "audio transceiver could not be added"}});
    // syncOnePeer counts sender changes only, so new receive-only transceivers would not cause an
    // offer by themselves. Clearing OfferSentOnce forces one in the next pass that finds this
    // connection stable.
    p.Offered = p.OfferSentOnce = false;
    log::info("Voice StartScreenShare: added video+audio transceivers, triggering renegotiation", {{"user", jv(ev.UserID)}});
  } else {
    p.DeferredTransceivers.push_back(Peer::Deferred::Screen);
    p.Offered = p.OfferSentOnce = false;
    log::info("Voice StartScreenShare: deferred transceivers", {{"user", jv(ev.UserID)}, {"signaling_state", jv(sig)}});
  }
  // Set before the sync run, so the caller does not wait while the other members are brought up to
  // date.
  if (ev.Err) ev.Err->set_value(Status{});
  sendToUser(ev.UserID, "SCREEN_STARTED", {{"channel_id", ID}, {"user_id", ev.UserID}}, Delivery::Answer);
  signalAllPeersActor();
}

void Room::handleScreenStop(const RoomEvent& ev) {
  if (auto it = peers.find(ev.UserID); it != peers.end()) {
    auto& p = *it->second;
    p.ScreenSharing = false;
    p.ScreenStreamIDs.clear();
    p.Offered = p.OfferSentOnce = false;
    log::info("Voice StopScreenShare: triggering renegotiation", {{"user", jv(ev.UserID)}});
  }
  // Erasing the subscriptions is what takes the picture from the viewers: the sync run below
  // removes gated tracks whose owner is no longer in ScreenSubs. It happens even when the sharer
  // is no longer in peers.
  for (auto& [u, p] : peers) p->ScreenSubs.erase(ev.UserID);
  sendToUser(ev.UserID, "SCREEN_STOPPED", {{"channel_id", ID}, {"user_id", ev.UserID}}, Delivery::Answer);
  signalAllPeersActor();
}

void Room::handleCameraStart(const RoomEvent& ev) {
  auto it = peers.find(ev.UserID);
  if (it == peers.end()) {
    // A camera start for someone not in the room reports success, unlike a screen start, which
    // returns ErrNotInVoiceRoom.
    if (ev.Err) ev.Err->set_value(Status{});
    return;
  }
  auto& p = *it->second;
  const bool wasOn = p.CameraOn;
  // Tells the rollback below whether this call added the id. If "cam1" was recorded by an earlier
  // start, a failed repeat leaves it in place.
  const bool newStream = !ev.StreamID.empty() && !p.CameraStreamIDs.contains(ev.StreamID);
  p.CameraOn = true;
  if (!ev.StreamID.empty()) p.CameraStreamIDs.insert(ev.StreamID);
  auto sig = p.PC->signaling_state();
  if (sig == "stable") {
    if (!addRecvVideo(p)) {
      const std::string err = "video transceiver could not be added";
      log::error("Voice StartCamera: AddTransceiver(video) failed", {{"user", jv(ev.UserID)}, {"error", jv(err)}});
      p.CameraOn = wasOn;
      if (newStream) p.CameraStreamIDs.erase(ev.StreamID);
      if (ev.Err) ev.Err->set_value(fail("INTERNAL_ERROR", err));
      return;
    }
    p.Offered = p.OfferSentOnce = false;
    log::info("Voice StartCamera: added video transceiver, triggering renegotiation",
              {{"user", jv(ev.UserID)}, {"stream_id", jv(ev.StreamID)}});
  } else {
    p.DeferredTransceivers.push_back(Peer::Deferred::Camera);
    p.Offered = p.OfferSentOnce = false;
    log::info("Voice StartCamera: deferred transceiver", {{"user", jv(ev.UserID)}, {"signaling_state", jv(sig)}});
  }
  if (ev.Err) ev.Err->set_value(Status{});
  signalAllPeersActor();
}

void Room::handleCameraStop(const RoomEvent& ev) {
  auto it = peers.find(ev.UserID);
  if (it == peers.end()) return;
  auto& p = *it->second;
  p.CameraOn = false;
  // Once no member lists the stream, classify counts a video still arriving on it as gated, so the
  // sync run takes it from everyone not subscribed to its owner.
  p.CameraStreamIDs.clear();
  p.Offered = p.OfferSentOnce = false;
  log::info("Voice StopCamera: triggering renegotiation", {{"user", jv(ev.UserID)}});
  signalAllPeersActor();
}

void Room::handleScreenSubscribe(const RoomEvent& ev) {
  auto it = peers.find(ev.UserID);
  if (it == peers.end()) return;
  auto& p = *it->second;
  const std::string& owner = ev.TargetUserID;
  // The owner is not checked: a subscription to someone who shares nothing yet simply waits until
  // a gated track of theirs appears. It has to be in the set before the sync run, which reads it.
  p.ScreenSubs.insert(owner);
  // Read before signalAllPeersActor, because that run can erase a closed member from peers, after
  // which p and it must not be used.
  auto state = p.PC->state();
  log::info("Voice ScreenSubscribe",
            {{"viewer", jv(ev.UserID)}, {"target", jv(owner)}, {"pc_state", jv(rtc::conn_state_name(state))}});
  signalAllPeersActor();
  if (state == rtc::ConnState::Connected) {
    log::info("Voice ScreenSubscribe: PC connected, immediate cache+PLI", {{"viewer", jv(ev.UserID)}, {"target", jv(owner)}});
    // A viewer who joins in the middle of a stream can decode nothing until a key frame comes, and
    // a PLI asks the publisher for one.
    sendImmediatePLI(owner);
  } else {
    log::info("Voice ScreenSubscribe: PC not connected, deferred PLI", {{"viewer", jv(ev.UserID)}, {"target", jv(owner)}});
    // Keyed by viewer, with a list of owners, since one viewer can subscribe to several screens
    // before connecting.
    pendingConnectedPLI[ev.UserID].push_back(owner);
  }
  // Keyed by owner, so a later subscription to the same screen overwrites the earlier time.
  pendingPLI[owner] = time::now();
}

void Room::handleScreenUnsubscribe(const RoomEvent& ev) {
  auto it = peers.find(ev.UserID);
  if (it == peers.end()) return;
  it->second->ScreenSubs.erase(ev.TargetUserID);
  log::info("Voice ScreenUnsubscribe", {{"user", jv(ev.UserID)}, {"target", jv(ev.TargetUserID)}});
  signalAllPeersActor();
}

}  // namespace qirova::voice
