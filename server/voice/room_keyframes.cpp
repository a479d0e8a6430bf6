// Keyframe requests and the RTCP relay from viewers to publishers, and the codec change of a
// published track.
#include <boost/json.hpp>

#include "common/log.h"
#include "config/filelog.h"
#include "rtc/rtcp.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

namespace {

using SteadyClock = std::chrono::steady_clock;



}  // namespace

// The lookup order decides which connection gets the RTCP: an owner with a sidecar connection is
// reached there first, then over WHIP, then over its browser connection. The result is null when
// the owner has none of them, so callers check it before writing.
std::shared_ptr<rtc::PeerConnection> Room::publisherPC(const std::string& owner) const {
  if (auto it = sidecarPCs.find(owner); it != sidecarPCs.end()) return it->second;
  if (auto it = whipPCs.find(owner); it != whipPCs.end()) return it->second;
  if (auto it = peers.find(owner); it != peers.end()) return it->second->PC;
  return nullptr;
}

// The lock is needed because viewers' RTCP handlers ask here from the media thread, while
// sendImmediatePLI and clearTrackPLIState touch the same throttle.
bool Room::shouldSendPLI(const std::string& key, bool fast) {
  std::lock_guard l(pliMu);
  return pliThrottle.allow(key, fast, SteadyClock::now());
}

// The viewer-side sender's RTCP arrives on the media thread; requests go on to the publisher
// under the shared throttle. Retransmission requests are answered by the sender itself from
// its own buffer, so they are not relayed.
void Room::drainSenderRTCP(const std::shared_ptr<rtc::Sender>& sender,
                           const std::shared_ptr<rtc::PeerConnection>& publisher, const std::string& key,
                           uint32_t ssrc, bool fast) {
  // The handler holds both ends weakly, so a viewer's sender keeps neither the room nor the
  // publisher's connection alive. Once either is gone, its feedback is dropped.
  std::weak_ptr<Room> weak = weak_from_this();
  std::weak_ptr<rtc::PeerConnection> pub = publisher;
  sender->on_rtcp([weak, pub, key, ssrc, fast](const rtc::rtcp::View& v) {
    auto room = weak.lock();
    auto pc = pub.lock();
    // In feedback packets the header's count bits hold the message format, which is why v.count is
    // compared with the PLI, FIR and AFB numbers below. Only payload-specific feedback passes this
    // test.
    if (!room || !pc || v.type != rtc::rtcp::kPSFB) return;
    uint8_t buf[128];
    rtc::Writer w(rtc::MutBytes(buf, sizeof buf));
    if (v.count == rtc::rtcp::kPli) {
      if (!room->shouldSendPLI(key, fast)) return;
      rtc::rtcp::write_pli(w, 0, ssrc);
      if (config::voice_debug_log())
        log::info("Voice RTCP drain: forwarded PLI to publisher", {{"track", jv(key)}, {"ssrc", jv(ssrc)}});
    } else if (v.count == rtc::rtcp::kFir) {
      // A FIR draws on the same throttle entry as a PLI, so requests of both kinds from all
      // viewers of a track count together.
      if (!room->shouldSendPLI(key, fast)) return;
      uint8_t seq;
      {
        // A FIR's sequence number must change with each new request, or the encoder takes it for a
        // repeat. The counter is kept per track across viewers: the first request goes out as 1,
        // and 255 is followed by 0.
        std::lock_guard l(room->pliMu);
        seq = ++room->firSeq[key];
      }
      rtc::rtcp::write_fir(w, 0, ssrc, seq);
      if (config::voice_debug_log())
        log::info("Voice RTCP drain: forwarded FIR to publisher", {{"track", jv(key)}, {"ssrc", jv(ssrc)}});
    } else if (v.count == rtc::rtcp::kAfb) {
      auto fb = rtc::rtcp::parse_feedback(v);
      auto remb = fb ? rtc::rtcp::parse_remb(*fb) : std::nullopt;
      if (!remb) return;
      {
        // Only an estimate above the track's highest so far goes on, whichever viewer sent it:
        // after 1,000,000, a report of 800,000 stops here, while 1,200,000 passes and becomes the
        // new mark.
        std::lock_guard l(room->pliMu);
        auto& max = room->maxREMB[key];
        if (float(remb->bitrate) <= max) return;
        max = float(remb->bitrate);
      }
      // The message is rebuilt for the publisher's ssrc given at set-up. The SSRCs listed in the
      // viewer's own report are not carried over.
      uint32_t target[1] = {ssrc};
      rtc::rtcp::write_remb(w, fb->sender_ssrc, remb->bitrate, target);
    } else {
      return;
    }
    (void)pc->write_rtcp(rtc::Bytes(buf, w.size()));
  });
}

// Asks for a keyframe on each of the owner's video tracks without consulting the throttle. It
// reads the track tables without a lock, so it belongs on the actor.
void Room::sendImmediatePLI(const std::string& owner) {
  log::info("PLI debug", {{"owner", jv(owner)},
                          {"has_peer", peers.contains(owner)},
                          {"has_whip", whipPCs.contains(owner)},
                          {"has_sidecar", sidecarPCs.contains(owner)}});
  bool sent = false;
  for (auto& [key, kind] : trackKinds) {
    if (kind != "video" || track_owner(key) != owner) continue;
    auto ssrc = trackSSRCs.find(key);
    if (ssrc == trackSSRCs.end()) {
      log::warn("PLI debug: track has NO SSRC registered", {{"track", jv(key)}});
      continue;
    }
    auto pc = publisherPC(owner);
    if (!pc) {
      log::warn("PLI debug: track has no targetPC", {{"track", jv(key)}});
      continue;
    }
    log::info("PLI debug: sending PLI",
              {{"track", jv(key)}, {"ssrc", jv(ssrc->second)}, {"pc_state", jv(rtc::conn_state_name(pc->state()))}});
    uint8_t buf[64];
    rtc::Writer w(rtc::MutBytes(buf, sizeof buf));
    rtc::rtcp::write_pli(w, 0, ssrc->second);
    if (auto r = pc->write_rtcp(rtc::Bytes(buf, w.size())); !r)
      log::error("Voice immediate PLI failed", {{"track", jv(key)}, {"error", jv(r.error().message)}});
    {
      // The throttle is told about this request although it was not asked, so that viewers'
      // requests arriving just after it are measured against it.
      std::lock_guard l(pliMu);
      pliThrottle.note_sent(key, SteadyClock::now());
    }
    log::info("Voice immediate PLI sent: subscriber requested keyframe", {{"track", jv(key)}, {"ssrc", jv(ssrc->second)}});
    sent = true;
  }
  if (!sent)
    log::warn("PLI debug: NO video tracks found for owner",
              {{"owner", jv(owner)}, {"total_track_kinds", jv(int64_t(trackKinds.size()))}});
}

void Room::processPendingPLI() {
  auto now = time::now();
  // Due owners are gathered first because erasing from pendingPLI inside the loop over it would
  // invalidate the iteration.
  std::vector<std::string> due;
  for (auto& [owner, at] : pendingPLI)
    if (now - at >= timings_.pending_pli) due.push_back(owner);
  for (auto& owner : due) {
    // The age has to be read before the erase; afterwards the subscript would insert a new entry
    // for the owner.
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - pendingPLI[owner]);
    pendingPLI.erase(owner);
    sendImmediatePLI(owner);
    log::info("Voice pending PLI fired", {{"owner", jv(owner)}, {"delay", jv(duration_text(age))}});
  }
}

// Needed whenever a key is freed or passes to another track. A REMB mark left from the old track
// would hold back the new one's lower estimates.
void Room::clearTrackPLIState(const std::string& key) {
  std::lock_guard l(pliMu);
  pliThrottle.clear(key);
  maxREMB.erase(key);
  firSeq.erase(key);
}

// Senders are matched by track id, not by pointer, so any local track with the same id is taken
// off as well.
void Room::detachLocalFromViewers(const std::shared_ptr<rtc::TrackLocal>& local) {
  for (auto& [u, p] : peers)
    for (auto& s : p->PC->senders())
      if (s->track() && s->track()->id() == local->id())
        if (auto r = p->PC->remove_track(s); !r)
          log::error("Voice detachLocalFromViewers: RemoveTrack failed",
                     {{"user", jv(u)}, {"track", jv(local->id())}, {"error", jv(r.error().message)}});
}

void Room::handleTrackCodecChanged(const RoomEvent& ev) {
  auto it = trackInfos.find(ev.Track->ID);
  // The event's track carries just the id and the new codec, so nothing else may be read from it.
  // An unknown key or an unchanged codec ends here, which makes a repeated event harmless.
  if (it == trackInfos.end() || it->second->CodecMime == ev.Track->CodecMime) return;
  auto& info = *it->second;
  auto old = info.Local;
  auto fresh = std::make_shared<rtc::TrackLocal>(old->id(), old->stream_id(), ev.Track->CodecParam);
  const std::string from = info.CodecMime;
  info.CodecMime = ev.Track->CodecMime;
  info.CodecParam = ev.Track->CodecParam;
  // The new local track has the same id as the old one, so this must come before any viewer is
  // given the new one, or its sender would be removed too.
  detachLocalFromViewers(old);
  info.Local = fresh;
  // This store is what the media thread sees: forwardPacket loads LocalRef with acquire for every
  // packet, so the next packet after the swap goes to the new track. Local and the tables serve
  // the actor.
  info.LocalRef.store(fresh, std::memory_order_release);
  trackLocals[ev.Track->ID] = fresh;
  log::info("Voice handleTrackCodecChanged: TrackLocal recreated, renegotiating all viewers",
            {{"track", jv(ev.Track->ID)}, {"from", jv(from)}, {"to", jv(info.CodecMime)}});
  for (auto& [u, p] : peers) p->Offered = p->OfferSentOnce = false;
  signalAllPeersActor();
}

}  // namespace qirova::voice
