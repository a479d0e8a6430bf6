// What stream ingest and capture sidecars share: the answerer connection (the publisher
// offers, the room answers receive-only), the wait for gathering, and the forwarding of each
// incoming track to its local track on the media thread.
#include <boost/json.hpp>
#include <future>

#include "common/log.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

namespace {

std::string msg(bool whip, std::string_view text) { return std::string(whip ? "WHIP" : "Sidecar") + std::string(text); }

}  // namespace

// The room's connection set-up, shared with members' peers (which add their audio transceiver).
// No transceiver of its own: the offer's m-lines make them, each answered receive-only
// since nothing is ever sent back; kinds the engine does not know (data channels) get port 0.
Result<std::shared_ptr<rtc::PeerConnection>> Room::newAnswererConnection() {
  if (!media_.mux) return fail("VOICE_UNAVAILABLE", "no media port");
  rtc::PcConfig cfg;
  cfg.mux = media_.mux;
  cfg.engine = media_.engine;
  cfg.ice_servers = media_.ice_servers;
  cfg.candidates = media_.candidates.list();
  cfg.timings = timings_.transport;
  auto pc = rtc::PeerConnection::create(std::move(cfg));
  if (!pc) return fail("INTERNAL_ERROR", "peer connection could not be created");
  return pc;
}

Result<std::string> Room::answerOffer(rtc::PeerConnection& pc, const std::string& offer, Gathering& g) {
  if (auto r = pc.set_remote_description("offer", offer); !r) return std::unexpected(r.error());
  bool receives = false;
  for (auto& t : pc.transceivers())
    if (!t->stopped() && t->direction() == rtc::sdp::Direction::RecvOnly) receives = true;
  if (!receives) return fail("VALIDATION_ERROR", "the offer sends no audio or video");
  auto answer = pc.create_answer();
  if (!answer) return std::unexpected(answer.error());
  // The answer carries every candidate (no trickle), so it waits for the end of gathering.
  if (g.done.get_future().wait_for(timings_.ingest_gather) != std::future_status::ready)
    return fail("ICE_GATHER_TIMEOUT", "ICE gathering did not complete");
  return *answer;
}

// Runs on the media thread when the first packet of a new track arrives.
void Room::startIngestForwarding(const std::shared_ptr<rtc::RemoteTrack>& remote,
                                 const std::shared_ptr<rtc::PeerConnection>& pc, const std::string& owner,
                                 const std::string& session_id, bool whip) {
  auto codec = remote->codec();
  std::string kind = remote->kind == rtc::MediaKind::Video ? "video" : "audio";
  log::info(msg(whip, " OnTrack"),
            {{"user", jv(owner)}, {"track_id", jv(remote->id)}, {"codec", jv(codec.mime)}, {"kind", jv(kind)}});
  // A capture track's local id names its member and kind, so it never meets the member's
  // own browser tracks on a viewer's connection.
  std::string local_id = whip ? remote->id : owner + "-" + kind + "-" + remote->id;
  auto local = std::make_shared<rtc::TrackLocal>(local_id, remote->stream_id, codec);
  auto info = std::make_shared<TrackInfo>();
  info->Remote = remote;
  info->Local = local;
  info->Kind = kind;
  info->SSRC = remote->ssrc;
  info->ID = owner + ":" + remote->id;
  info->Stats = std::make_shared<TrackStats>();
  if (!whip) {
    info->CodecMime = codec.mime;
    info->CodecParam = codec;
  }
  info->LocalRef.store(local);
  RoomEvent added;
  added.Type = whip ? EventWHIPTrackAdded : EventSidecarTrackAdded;
  added.UserID = owner;
  added.SessionID = session_id;
  added.Track = info;
  added.PC = pc;
  post(std::move(added));

  auto st = std::make_shared<ForwardState>();
  std::weak_ptr<Room> weak = weak_from_this();
  remote->on_rtp([weak, info, st, owner, whip](const rtc::rtp::Packet&, rtc::Bytes raw) {
    if (!forwardPacket(weak, *st, info, raw, whip ? "WHIP" : "Sidecar", owner)) return;
    int64_t n = info->Stats->PacketCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 500 == 1)
      log::info(msg(whip, " RTP forwarding"), {{"user", jv(owner)}, {"track", jv(info->ID)}, {"packets", jv(n)}});
  });
}

}  // namespace qirova::voice
