// Browser members' connections: building and rebuilding them, their four handlers, and the
// forwarding of every incoming track to its local track on the media thread.
#include <boost/json.hpp>

#include "common/log.h"
#include "config/filelog.h"
#include "voice/room.h"

namespace qirova::voice {
namespace json = boost::json;

namespace {

// Consecutive failed writes after which a forwarding path is given up.
constexpr int64_t kPersistentWriteFailures = 1500;

// The event carries the same TrackInfo object that was filed, because handleTrackRemoved compares
// pointers to recognise superseded tracks.
RoomEvent trackRemoved(const std::string& user_id, const std::shared_ptr<TrackInfo>& track) {
  RoomEvent ev;
  ev.Type = EventTrackRemoved;
  ev.UserID = user_id;
  ev.Track = track;
  return ev;
}

// Nothing is logged until a remote side is selected. The protocol and type fields are fixed text;
// only addresses and ports come from the pair.
void logSelectedCandidatePair(rtc::PeerConnection& pc, const std::string& user) {
  auto st = pc.selected_pair();
  if (!st.selected_remote) return;
  log::info("Voice ICE selected", {{"user", jv(user)},
                                   {"local_address", jv(st.local.ip_string())},
                                   {"local_port", jv(int64_t(st.local.port))},
                                   {"local_protocol", "udp"},
                                   {"local_type", "host"},
                                   {"remote_address", jv(st.selected_remote->ip_string())},
                                   {"remote_port", jv(int64_t(st.selected_remote->port))},
                                   {"remote_protocol", "udp"},
                                   {"remote_type", "prflx"}});
}

// "candidate:1 1 udp 2130706431 10.0.0.2 7478 typ host"
void logLocalICECandidate(const std::string& user, const std::string& line) {
  if (!config::voice_debug_log()) return;
  std::vector<std::string_view> f;
  std::string_view s(line);
  while (!s.empty() && f.size() < 8) {
    auto sp = s.find(' ');
    f.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  if (f.size() < 8) return;
  log::info("Voice local ICE candidate",
            {{"user", jv(user)}, {"typ", jv(f[7])}, {"protocol", jv(f[2])}, {"address", jv(f[4])}, {"port", jv(f[5])}});
}

}  // namespace

// Adds the member's receive-only audio to the shared set-up. If that fails, the half-built
// connection is closed here, as the caller gets only the error.
Result<std::shared_ptr<rtc::PeerConnection>> Room::newPeerConnection() {
  auto made = newAnswererConnection();
  if (!made) return made;
  auto pc = std::move(*made);
  if (!pc->add_transceiver(rtc::MediaKind::Audio, rtc::sdp::Direction::RecvOnly)) {
    pc->close();
    return fail("INTERNAL_ERROR", "audio transceiver could not be added");
  }
  return pc;
}

// Builds the connection on the caller's thread, then hands the peer to the actor and waits for
// handlePeerJoin to answer. It must not be called on the actor itself, which would then wait for
// its own work.
Result<std::shared_ptr<Peer>> Room::AddPeer(const std::string& user_id, const std::string& session_id,
                                            const std::string& attempt_id, SendFunc send) {
  log::info("Voice AddPeer", {{"user", jv(user_id)}, {"room", jv(ID)}, {"attempt", jv(attempt_id)}});
  auto pc = newPeerConnection();
  if (!pc) {
    log::error("Voice AddPeer: NewPeerConnection failed", {{"error", jv(pc.error().message)}});
    return std::unexpected(pc.error());
  }
  auto p = std::make_shared<Peer>();
  p->UserID = user_id;
  p->SessionID = session_id;
  p->AttemptID = attempt_id;
  p->PC = *pc;
  p->Ctx = std::make_shared<PcContext>();
  p->SendFn = std::move(send);
  // The handlers go in before the join is sent, because the actor may start signalling on this
  // connection as soon as it has the event.
  installPcHandlers(p->PC, p->Ctx, user_id, session_id);
  RoomEvent ev;
  ev.Type = EventPeerJoin;
  ev.UserID = user_id;
  ev.NewPeer = p;
  ev.Err = std::make_shared<std::promise<Status>>();
  auto fut = ev.Err->get_future();
  Send(std::move(ev));
  if (auto r = fut.get(); !r) {
    // The room stopped under the join: nothing may stay open.
    p->Ctx->detached = true;
    p->PC->close();
    return std::unexpected(r.error());
  }
  return p;
}

void Room::installPcHandlers(const std::shared_ptr<rtc::PeerConnection>& pc, const std::shared_ptr<PcContext>& ctx,
                             const std::string& user_id, const std::string& session_id) {
  // The connection stores these handlers, so a strong reference to it inside them would be a cycle
  // that never frees. The context is held strongly: it is the shared flag and track list through
  // which a replaced connection is silenced.
  std::weak_ptr<Room> weak = weak_from_this();
  std::weak_ptr<rtc::PeerConnection> weak_pc = pc;
  rtc::PcHandlers h;
  h.on_candidate = [ctx, user_id](std::optional<std::string> c) {
    if (!c || ctx->detached) return;
    logLocalICECandidate(user_id, *c);
    // The context's mutex guards both its candidates and its tracks. A candidate reported twice is
    // stored once.
    std::lock_guard l(ctx->mu);
    if (std::find(ctx->candidates.begin(), ctx->candidates.end(), *c) == ctx->candidates.end())
      ctx->candidates.push_back(*c);
  };
  h.on_ice_state = [ctx, user_id](rtc::IceState s) {
    if (!ctx->detached) log::info("Voice ICE peer state", {{"user", jv(user_id)}, {"state", jv(rtc::ice_state_name(s))}});
  };
  h.on_state = [weak, weak_pc, ctx, user_id, session_id](rtc::ConnState s) {
    if (ctx->detached) return;
    log::info("Voice peer state", {{"user", jv(user_id)}, {"state", jv(rtc::conn_state_name(s))}});
    auto room = weak.lock();
    if (!room) return;
    if (s == rtc::ConnState::Connected) {
      if (auto pc = weak_pc.lock()) logSelectedCandidatePair(*pc, user_id);
      RoomEvent ev;
      ev.Type = EventPeerConnected;
      ev.UserID = user_id;
      room->post(std::move(ev));
    } else if (s == rtc::ConnState::Failed) {
      // Closing reports "closed", which posts the leave.
      if (auto pc = weak_pc.lock()) std::thread([pc] { pc->close(); }).detach();
    } else if (s == rtc::ConnState::Closed) {
      // The list is copied under the lock and posted after it is released. Removals are sent apart
      // from the leave, so the tracks go even if the leave is fenced as stale; tracks already
      // superseded are spared by the pointer check in handleTrackRemoved.
      std::vector<std::shared_ptr<TrackInfo>> tracks;
      {
        std::lock_guard l(ctx->mu);
        tracks = ctx->tracks;
      }
      for (auto& t : tracks) room->post(trackRemoved(user_id, t));
      RoomEvent ev;
      ev.Type = EventPeerLeave;
      ev.UserID = user_id;
      // The session id is the one this connection was made with, which lets handlePeerLeave tell
      // an old connection's end from the current member's.
      ev.SessionID = session_id;
      room->post(std::move(ev));
    }
  };
  h.on_track = [weak, ctx, user_id](std::shared_ptr<rtc::RemoteTrack> remote, std::shared_ptr<rtc::Receiver>) {
    if (ctx->detached) return;
    if (auto room = weak.lock()) room->startForwarding(remote, ctx, user_id);
  };
  pc->set_handlers(std::move(h));
}

// Runs on the media thread when the first packet of a new track arrives. The path from then
// on: remote track -> LocalRef, one write per packet, counters, no lock of the room's.
void Room::startForwarding(const std::shared_ptr<rtc::RemoteTrack>& remote, const std::shared_ptr<PcContext>& ctx,
                           const std::string& user_id) {
  auto codec = remote->codec();
  // The kind comes from the MIME prefix: "video/VP8" gives video, and anything else, an empty
  // string included, counts as audio.
  std::string kind = codec.mime.size() >= 6 && codec.mime.compare(0, 6, "video/") == 0 ? "video" : "audio";
  log::info("Voice OnTrack", {{"user", jv(user_id)},
                              {"track_id", jv(remote->id)},
                              {"stream_id", jv(remote->stream_id)},
                              {"codec", jv(codec.mime)},
                              {"kind", jv(kind)}});
  auto local = std::make_shared<rtc::TrackLocal>(remote->id, remote->stream_id, codec);
  auto info = std::make_shared<TrackInfo>();
  info->Remote = remote;
  info->Local = local;
  info->Kind = kind;
  info->SSRC = remote->ssrc;
  // The key is the owner, a colon and the track id. handlePeerLeave relies on this shape to find a
  // member's tracks by prefix.
  info->ID = user_id + ":" + remote->id;
  info->Stats = std::make_shared<TrackStats>();
  info->CodecMime = codec.mime;
  info->CodecParam = codec;
  // LocalRef must be filled before on_rtp is installed below, since forwardPacket uses the loaded
  // pointer without a null check.
  info->LocalRef.store(local);
  {
    // Listing the track in its context is what lets a close, a reset or a rejoin find and remove
    // it later.
    std::lock_guard l(ctx->mu);
    ctx->tracks.push_back(info);
  }
  RoomEvent added;
  added.Type = EventTrackAdded;
  added.UserID = user_id;
  added.Track = info;
  // The event may wait in the queue while the connection is replaced; the context lets
  // handleTrackAdded see that and drop it.
  added.FromCtx = ctx;
  post(std::move(added));

  // This state lives as long as the packet handler and is used only there, on the media thread, so
  // its fields need no lock.
  auto st = std::make_shared<ForwardState>();
  st->remembered_mime = codec.mime;
  std::weak_ptr<Room> weak = weak_from_this();
  remote->on_rtp([weak, info, st, user_id, video = kind == "video"](const rtc::rtp::Packet&, rtc::Bytes raw) {
    if (!forwardPacket(weak, *st, info, raw, "Voice", user_id)) return;
    // fetch_add returns the count before this packet, so adding one makes the first packet number
    // 1. Failed writes return above and are not counted.
    int64_t n = info->Stats->PacketCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1) {
      log::info("Voice RTP forwarding started",
                {{"user", jv(user_id)}, {"track", jv(info->ID)}, {"kind", jv(info->Kind)}, {"codec", jv(info->CodecMime)}});
    } else if (n % 3000 == 0 && config::voice_debug_log()) {
      log::info("Voice RTP forwarding", {{"user", jv(user_id)},
                                         {"track", jv(info->ID)},
                                         {"packets", jv(n)},
                                         {"write_errs", jv(info->Stats->WriteErrCount.load(std::memory_order_relaxed))}});
    }
    // The codec is compared only at packets 500, 1000 and so on, to keep the usual path short.
    if (video && n % 500 == 0) {
      auto now_mime = info->Remote->codec().mime;
      if (now_mime != st->remembered_mime) {
        auto room = weak.lock();
        if (!room) return;
        // A carrier for the id and the new codec only. The filed TrackInfo belongs to the actor,
        // which makes the change itself in handleTrackCodecChanged.
        auto changed = std::make_shared<TrackInfo>();
        changed->ID = info->ID;
        changed->CodecMime = now_mime;
        changed->CodecParam = info->Remote->codec();
        RoomEvent ev;
        ev.Type = EventTrackCodecChanged;
        ev.UserID = user_id;
        ev.Track = changed;
        // The drop counter is read before and after the post to learn whether the event was lost.
        // The counter covers the whole room, so another thread's drop in between can look like a
        // loss; that costs only a repeat, which handleTrackCodecChanged ignores once the codec
        // matches.
        uint64_t before = room->droppedEvents();
        room->post(std::move(ev));
        if (room->droppedEvents() == before) {
          log::info("Voice codec change detected", {{"user", jv(user_id)},
                                                    {"track", jv(info->ID)},
                                                    {"from", jv(st->remembered_mime)},
                                                    {"to", jv(now_mime)},
                                                    {"packet", jv(n)}});
          // Updated only after delivery. Otherwise the difference remains, and the check 500
          // packets later sends the event again.
          st->remembered_mime = now_mime;
        } else {
          log::warn("Voice codec change not delivered, will retry",
                    {{"user", jv(user_id)}, {"track", jv(info->ID)}, {"to", jv(now_mime)}, {"packet", jv(n)}});
        }
      }
    }
  });
}

// The new connection is made first, so a failure leaves the peer as it was. On success the Peer
// object stays the same and keeps its subscriptions and its camera and screen state; only the
// connection, its context and the negotiation fields start over.
Status Room::resetPeerPC(const std::shared_ptr<Peer>& p) {
  auto pc = newPeerConnection();
  if (!pc) return std::unexpected(pc.error());
  auto old_pc = p->PC;
  auto old_ctx = p->Ctx;
  p->PC = *pc;
  p->Ctx = std::make_shared<PcContext>();
  installPcHandlers(p->PC, p->Ctx, p->UserID, p->SessionID);
  p->Offered = p->OfferSentOnce = false;
  p->DeferredTransceivers.clear();
  p->OfferedAt = {};
  p->offerFailures = 0;
  // Silenced first: its closing posts no leave and starts no forwarding.
  old_ctx->detached = true;
  dropTracksReceivedOn(old_ctx, p->UserID);
  old_pc->unbind_senders();
  std::thread([old_pc] { old_pc->close(); }).detach();
  log::info("Voice resetPeerPC: recreated PC", {{"user", jv(p->UserID)}});
  return {};
}

void Room::dropTracksReceivedOn(const std::shared_ptr<PcContext>& ctx, const std::string& user_id) {
  std::vector<std::shared_ptr<TrackInfo>> tracks;
  {
    std::lock_guard l(ctx->mu);
    tracks = ctx->tracks;
  }
  for (auto& t : tracks) {
    auto it = trackInfos.find(t->ID);
    // The remote track is compared as well as the key, so a newer track filed under the same key
    // from another connection stays.
    if (it != trackInfos.end() && it->second->Remote == t->Remote) {
      clearTrackPLIState(t->ID);
      dropTrackKey(t->ID);
    }
  }
  (void)user_id;
}

// Erasing a missing key does nothing, so a second removal is harmless. The PLI state is not
// touched here; callers clear it first with clearTrackPLIState.
void Room::dropTrackKey(const std::string& key) {
  trackLocals.erase(key);
  trackKinds.erase(key);
  trackSSRCs.erase(key);
  trackInfos.erase(key);
}

// Writes one packet for the browser, WHIP and sidecar paths alike and returns true only when it
// was written, which is the callers' sign to count it.
bool Room::forwardPacket(const std::weak_ptr<Room>& room, ForwardState& st, const std::shared_ptr<TrackInfo>& info,
                         std::span<const uint8_t> raw, std::string_view source, const std::string& user) {
  if (st.ended) return false;
  // Loaded anew for each packet, so a codec change can swap the local track in mid-stream without
  // stopping the path.
  auto local = info->LocalRef.load(std::memory_order_acquire);
  auto text = [&](std::string_view what) { return std::string(source) + std::string(what); };
  if (!local->write(raw)) {
    info->Stats->WriteErrCount.fetch_add(1, std::memory_order_relaxed);
    // Counts consecutive failures: only the first of a run is logged, and a success sets it back
    // to zero. After 1499 failures and one good write, another 1500 in a row are needed to end the
    // path. WriteErrCount keeps the running total.
    if (++st.failures == 1)
      log::warn(text(" RTP write error (transient)"), {{"user", jv(user)}, {"track", jv(info->ID)}, {"error", "write failed"}});
    if (st.failures >= kPersistentWriteFailures) {
      log::error(text(" RTP write failed persistently"),
                 {{"user", jv(user)}, {"track", jv(info->ID)}, {"write_errs", jv(st.failures)}, {"error", "write failed"}});
      // Once set, later packets return at the top, so the removal is posted a single time. The
      // path ends even if the room is already gone.
      st.ended = true;
      if (auto r = room.lock()) r->post(trackRemoved(user, info));
    }
    return false;
  }
  if (st.failures > 0) {
    log::info(text(" RTP write recovered"), {{"user", jv(user)}, {"track", jv(info->ID)}, {"consecutive_errs", jv(st.failures)}});
    st.failures = 0;
  }
  return true;
}

}  // namespace qirova::voice

