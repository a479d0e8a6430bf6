// The sync run: brings every member's connection to exactly the tracks it should receive,
// and sends a track map and an offer when that set changed or no offer went out yet.
#include <boost/json.hpp>

#include "common/log.h"
#include "config/filelog.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

namespace {

// Bounds the loop in signalAllPeersActor, so that a connection that keeps failing cannot hold the
// actor forever.
constexpr int kMaxPasses = 25;

bool staleOfferExpired(std::string_view sig, time::TimePoint offered_at, time::TimePoint now,
                       std::chrono::milliseconds timeout) {
  // An offer time that was never set counts as not expired. The comparison is strict: with a
  // timeout of 5000 ms, an offer aged exactly 5000 ms is kept and one of 5001 ms is expired.
  return sig == "have-local-offer" && offered_at != time::TimePoint{} && now - offered_at > timeout;
}

bool isOwn(const std::string& key, const std::string& user) {
  // Something must follow the colon. For user "ab", "ab:x" matches (4 > 3 and a colon at index 2),
  // "ab:" fails on length, and "abc:x" has 'c' at index 2.
  return key.size() > user.size() + 1 && key.compare(0, user.size(), user) == 0 && key[user.size()] == ':';
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Room::TrackClass Room::classify(const std::string& key, const rtc::TrackLocal& local,
                                const std::set<std::string>& cameraStreams,
                                const std::set<std::string>& screenStreams) const {
  (void)screenStreams;
  auto kind_it = trackKinds.find(key);
  // A key without a recorded kind counts as audio, so it ends up open to everyone unless its info
  // or its owner's push gates it.
  const std::string kind = kind_it != trackKinds.end() ? kind_it->second : "audio";
  const std::string& sid = local.stream_id();
  // A declared camera stream wins; a track that arrived on a screen start's transceiver stays a
  // screen track until it ends; any other video is gated and any other audio is a microphone.
  if (kind == "video" && cameraStreams.contains(sid)) return TrackClass::Camera;
  auto info = trackInfos.find(key);
  if (info != trackInfos.end() && info->second->Screen) return TrackClass::Gated;
  // Audio of an owner with a running push is gated like its video, so it goes to those subscribed
  // to that owner.
  if (kind == "video" || whipPCs.contains(track_owner(key))) return TrackClass::Gated;
  return TrackClass::Open;
}

void Room::signalAllPeersActor() {
  for (int pass = 1;; ++pass) {
    // False means that the pass left nothing to repeat. At most 25 passes run: a retry is logged
    // after passes 1 to 24, and the warning comes if pass 25 still wants more.
    if (!syncPeersActor()) return;
    if (pass >= kMaxPasses) {
      log::warn("Voice signalAllPeers: EXHAUSTED retries, some peers may have stale state",
                {{"room", jv(ID)}, {"passes", jv(kMaxPasses)}});
      return;
    }
    log::info("Voice signalAllPeers: retry", {{"room", jv(ID)}, {"attempt", jv(pass)}});
  }
}

bool Room::syncPeersActor() {
  // Collected from all members before anyone is synced, so a track gets the same class for each
  // receiver within the pass.
  std::set<std::string> cameraStreams, screenStreams;
  for (auto& [u, p] : peers) {
    cameraStreams.insert(p->CameraStreamIDs.begin(), p->CameraStreamIDs.end());
    screenStreams.insert(p->ScreenStreamIDs.begin(), p->ScreenStreamIDs.end());
  }
  bool wantMore = false;
  // A copy, because the loop erases from peers. Its shared pointers also keep an erased member
  // valid for the callback that follows the erase.
  std::vector<std::shared_ptr<Peer>> members;
  for (auto& [u, p] : peers) members.push_back(p);
  for (auto& p : members) {
    // The member may have been removed, or replaced by a new connection under the same id, since
    // the copy was made.
    if (!peers.contains(p->UserID) || peers[p->UserID] != p) continue;
    auto state = p->PC->state();
    if (state == rtc::ConnState::Closed) {
      // Dropped silently; its subscriptions wait for its return. Closed here too (the peer
      // may have ended it): nothing of it may stay on another member's track.
      p->PC->close();
      // An empty set is not saved, so it does not overwrite subscriptions stored earlier for this
      // member.
      if (!p->ScreenSubs.empty()) {
        if (!savedScreenSubs) savedScreenSubs.emplace();
        (*savedScreenSubs)[p->UserID] = p->ScreenSubs;
      }
      peers.erase(p->UserID);
      // Viewers would otherwise keep showing the member.
      if (cb_.onVoiceState) cb_.onVoiceState(ID, p->UserID, "leave");
      scheduleRoomCleanupIfEmpty();
      // This member's streams were already counted and others may have been synced with them, so
      // one more pass starts from the reduced peers.
      wantMore = true;
      continue;
    }
    auto sig = p->PC->signaling_state();
    if (sig != "stable") {
      auto now = time::now();
      if (staleOfferExpired(sig, p->OfferedAt, now, timings_.offer_timeout)) {
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - p->OfferedAt).count();
        log::error("Voice syncPeers: offer unanswered past timeout, closing PC",
                   {{"user", jv(p->UserID)}, {"age", jv(std::to_string(age) + "ms")},
                    {"timeout", jv(std::to_string(timings_.offer_timeout.count()) + "ms")}});
        // Closing does not remove the member here; that happens when a later pass reads the state
        // as Closed.
        p->PC->close();
      }
      // No further pass is requested, since retrying at once would not bring the answer. Nothing
      // is lost: the next run on a stable connection compares senders and tracks afresh.
      continue;
    }
    bool endPass = false;
    if (syncOnePeer(p, cameraStreams, screenStreams, endPass)) wantMore = true;
    // A sender that could not be removed ends the pass for the remaining members too; the next
    // pass starts over with all of them.
    if (endPass) return true;
  }
  return wantMore;
}

// Steps d to g for one member in "stable"; true when another pass is wanted.
bool Room::syncOnePeer(const std::shared_ptr<Peer>& p, const std::set<std::string>& cameraStreams,
                       const std::set<std::string>& screenStreams, bool& endPass) {
  auto& pc = *p->PC;
  bool changed = false, wantMore = false;
  // Holds the ids of tracks, not the keys of trackLocals, because senders and the member's own
  // receivers have to be compared with the same value in step f.
  std::set<std::string> present;
  // d. What the member should no longer receive.
  for (auto& s : pc.senders()) {
    auto l = s->track();
    if (!l) continue;
    const std::string* key = nullptr;
    for (auto& [k, local] : trackLocals)
      if (local == l) key = &k;
    // Matching is by pointer, not by name. If a track is published again under its old key, the
    // old sender finds no entry and is removed, and step f adds the new track.
    bool remove = !key;
    if (key && classify(*key, *l, cameraStreams, screenStreams) == TrackClass::Gated &&
        !p->ScreenSubs.contains(track_owner(*key)))
      remove = true;
    if (!remove) {
      present.insert(l->id());
      continue;
    }
    if (!pc.remove_track(s)) {
      endPass = true;
      return true;
    }
    changed = true;
  }
  // e. The member's own published tracks.
  for (auto& r : pc.receivers())
    if (auto t = r->track()) present.insert(t->id);
  // f. What it should receive.
  for (auto& [k, l] : trackLocals) {
    auto cls = classify(k, *l, cameraStreams, screenStreams);
    if (isOwn(k, p->UserID)) {
      // The one case in which members get a track of their own back: gated video while subscribed
      // to themselves. Their own audio is not returned, so they do not hear an echo.
      bool ownScreenVideo = cls == TrackClass::Gated && trackKinds[k] == "video" && p->ScreenSubs.contains(p->UserID);
      if (!ownScreenVideo) continue;
    }
    if (cls == TrackClass::Gated && !p->ScreenSubs.contains(track_owner(k))) continue;
    // Covers what is already being sent, what the member publishes on this connection, and a
    // second key that has the same track id.
    if (present.contains(l->id())) {
      if (cls != TrackClass::Open)
        log::info("Voice syncPeers: SKIP existingSender", {{"user", jv(p->UserID)}, {"track_id", jv(k)}, {"local_id", jv(l->id())}});
      continue;
    }
    if (cls != TrackClass::Open || config::voice_debug_log())
      log::info("Voice syncPeers: AddTrack", {{"user", jv(p->UserID)},
                                              {"track_id", jv(k)},
                                              {"kind", jv(trackKinds[k])},
                                              {"stream_id", jv(l->stream_id())},
                                              {"screen", jv(cls == TrackClass::Gated)},
                                              {"camera", jv(cls == TrackClass::Camera)}});
    auto sender = pc.add_track(l);
    if (!sender) {
      log::error("Voice syncPeers: AddTrack FAILED", {{"user", jv(p->UserID)}, {"track_id", jv(k)}, {"error", "add failed"}});
      // Tracks added before the failure still go out in the offer below. The rest are tried again
      // in the next pass that finds this connection stable.
      wantMore = true;
      break;
    }
    present.insert(l->id());
    auto info = trackInfos.find(k);
    // Limits the transceiver to the codec the publisher sends, so the answer cannot settle on a
    // different one. It has to happen before create_offer, which writes the codec list; with no
    // match the defaults stay.
    if (trackKinds[k] == "video" && info != trackInfos.end() && !info->second->CodecMime.empty()) {
      auto matches = media_.engine->find_matching(info->second->CodecMime);
      if (!matches.empty())
        for (auto& t : pc.transceivers())
          if (t->sender() == sender) {
            t->set_codec_preferences(matches);
            log::info("Voice syncPeers: SetCodecPreferences OK", {{"user", jv(p->UserID)},
                                                                   {"track_id", jv(k)},
                                                                   {"codec", jv(info->second->CodecMime)},
                                                                   {"match_count", jv(int64_t(matches.size()))}});
          }
    }
    if (auto owner = track_owner(k); !owner.empty())
      if (auto pub = publisherPC(owner)) {
        bool screenAudio = info != trackInfos.end() && info->second->Screen;
        drainSenderRTCP(sender, pub, k, trackSSRCs[k], trackKinds[k] == "video" || screenAudio);
      }
    changed = true;
  }
  // g. An offer when something changed or none went out on this connection yet.
  if (changed || !p->OfferSentOnce) makeOffer(p, changed, wantMore);
  return wantMore;
}

// Expects a connection in "stable", which syncPeersActor has checked. The member then gets the
// track map, the offer and, the first time, the candidates, in that order.
void Room::makeOffer(const std::shared_ptr<Peer>& p, bool changed, bool& wantMore) {
  auto& pc = *p->PC;
  if (config::voice_debug_log())
    log::info("Voice syncPeers: offer", {{"user", jv(p->UserID)}, {"changed", jv(changed)}, {"senders", jv(int64_t(pc.senders().size()))}});
  // Being also the local description, it moves the connection to "have-local-offer", so later
  // passes skip this member until the answer is in.
  auto offer = pc.create_offer();  // also the local description
  if (!offer) {
    p->Offered = false;
    log::error("Voice syncPeers: CreateOffer failed",
               {{"user", jv(p->UserID)}, {"error", jv(offer.error().message)}, {"consecutive", jv(p->offerFailures + 1)}});
    // Creation can fail after the local description was set. Without a time the offer would never
    // count as expired, and the member would be skipped from then on.
    if (pc.signaling_state() == "have-local-offer" && p->OfferedAt == time::TimePoint{}) p->OfferedAt = time::now();
    if (p->offerFailed()) wantMore = true;
    return;
  }
  std::string_view s(*offer);
  // Serves the log alone: it picks video m-lines and codec lines with a 90000 clock, so
  // "a=rtpmap:96 H264/90000" is logged and "a=rtpmap:111 opus/48000/2" is not.
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // A last line without a newline needs its own case: npos + 1 wraps to 0, nothing would be
    // removed, and the loop would not end.
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with("m=video") || (line.starts_with("a=rtpmap:") && line.find("/90000") != std::string_view::npos))
      log::info("Voice syncPeers OFFER SDP", {{"user", jv(p->UserID)}, {"line", jv(line)}});
  }
  p->OfferedAt = time::now();
  json::object payload{{"channel_id", ID}, {"sdp", json::object{{"type", "offer"}, {"sdp", *offer}}}};
  auto cameraStreams = std::set<std::string>();
  for (auto& [u, m] : peers) cameraStreams.insert(m->CameraStreamIDs.begin(), m->CameraStreamIDs.end());
  auto map = trackMap(p, cameraStreams);
  // Counted now, because the map is moved into the message below and the log line at the end still
  // needs the number.
  size_t entries = map.size();
  if (entries > 0)
    p->SendFn(newEnvelope("VOICE_TRACK_MAP", json::serialize(json::object{{"channel_id", ID}, {"tracks", std::move(map)}})),
              Delivery::Answer);
  // The room waits on this offer: it reaches the member's session, or that session ends.
  p->SendFn(newEnvelope("VOICE_OFFER", json::serialize(payload)), Delivery::Answer);
  // Our candidates follow the first offer of a connection (the offer carries them too).
  std::vector<std::string> cands;
  {
    // The lock covers the flag and the copy; sending happens after it is released. The flag makes
    // this batch go out once per connection context, not with each renegotiation.
    std::lock_guard l(p->Ctx->mu);
    if (!p->Ctx->candidates_sent) {
      p->Ctx->candidates_sent = true;
      cands = p->Ctx->candidates;
    }
  }
  for (auto& c : cands) {
    json::object cand{{"candidate", c}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"usernameFragment", nullptr}};
    p->SendFn(newEnvelope("VOICE_ICE", json::serialize(json::object{{"channel_id", ID}, {"candidate", std::move(cand)}})),
              Delivery::Answer);
  }
  // Set only on the success path, so after a failed create_offer a member who had no offer yet is
  // tried again in the next run.
  p->OfferSentOnce = true;
  p->offerFailures = 0;
  // Restarts the time that staleOfferExpired measures, now that the messages have been handed
  // over.
  p->OfferedAt = time::now();
  int64_t tx_send = 0, tx_recv = 0, tx_both = 0;
  for (auto& t : pc.transceivers()) {
    if (t->stopped()) continue;
    switch (t->direction()) {
      case rtc::sdp::Direction::SendOnly: ++tx_send; break;
      case rtc::sdp::Direction::RecvOnly: ++tx_recv; break;
      case rtc::sdp::Direction::SendRecv: ++tx_both; break;
      default: break;
    }
  }
  log::info("Voice syncPeers: OFFER SENT", {{"user", jv(p->UserID)},
                                            {"track_map", jv(int64_t(entries))},
                                            {"transceivers_send", jv(tx_send)},
                                            {"transceivers_recv", jv(tx_recv)},
                                            {"transceivers_sendrecv", jv(tx_both)},
                                            {"screen_sharing", jv(p->ScreenSharing)}});
}

// Yields one entry per stream id, for tracks this connection has a sender for. Audio and video of
// one stream merge whichever comes first: audio then video replaces the entry and sets has_audio,
// video then audio just adds has_audio. A stream with audio alone stays of kind "audio".
json::object Room::trackMap(const std::shared_ptr<Peer>& p, const std::set<std::string>& cameraStreams) {
  std::set<std::string> sent;
  for (auto& s : p->PC->senders())
    if (auto t = s->track()) sent.insert(t->id());
  json::object tracks;
  for (auto& [k, l] : trackLocals) {
    auto owner = track_owner(k);
    if (owner.empty() || !sent.contains(l->id())) continue;
    const std::string kind = trackKinds[k];
    const std::string& sid = l->stream_id();
    auto it = tracks.find(sid);
    if (kind == "audio" && it != tracks.end() && it->value().as_object().at("kind") == "video") {
      it->value().as_object()["has_audio"] = true;
      continue;
    }
    // Has to be read before the assignment below replaces the audio entry.
    bool had_audio = it != tracks.end() && kind == "video" && it->value().as_object().at("kind") == "audio";
    // Each stream that is not a declared camera is labelled "screen", microphone audio included,
    // so a reader has to look at kind as well.
    json::object e{{"user_id", owner}, {"kind", kind}, {"content", cameraStreams.contains(sid) ? "camera" : "screen"}};
    if (kind == "video") {
      auto info = trackInfos.find(k);
      if (info != trackInfos.end() && !info->second->CodecMime.empty()) e["codec"] = lower(info->second->CodecMime);
      if (had_audio) e["has_audio"] = true;
    }
    tracks[sid] = std::move(e);
  }
  return tracks;
}

}  // namespace qirova::voice
