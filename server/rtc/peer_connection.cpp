/*
 * Joins SDP negotiation, the shared transport and RTP forwarding into one peer connection.
 * Descriptions create and update transceivers under mu_, and once an offer and answer have met,
 * senders are bound to their tracks. A packet written to a track is parsed once and handed to each
 * bound sender, which rebuilds the header for its own connection. Incoming packets go the other
 * way: the transport's handlers find or create a receiver by SSRC, update its statistics and call
 * the track's handler. The transport's tick drives loss requests, arrival feedback and periodic
 * reports. Calls that may run callbacks or take mu_ again are made after the lock is released.
 */
#include "rtc/peer_connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "rtc/rtcp.h"

namespace rtc {
namespace {

using qirova::fail;

constexpr auto kNackInterval = std::chrono::milliseconds(50);
// Arrival feedback goes out ten times as often as the sender and receiver reports below.
constexpr auto kTwccInterval = std::chrono::milliseconds(100);
constexpr auto kReportInterval = std::chrono::milliseconds(1000);
constexpr size_t kNackWindow = 2048;
// With one round per 50 ms, ten asks give a lost packet about half a second to be repaired before
// it is given up.
constexpr int kNackMaxAsks = 10;

uint32_t random_u32() {
  // Zero is drawn again, because twcc_media_ssrc_ uses 0 to mean that no SSRC has been seen.
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

std::string random_id(size_t n) {
  static const char kA[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(n, 'x');
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), int(n));
  // Each random byte picks one of 36 characters; a byte of 37 gives index 1, the letter b.
  for (size_t i = 0; i < n; ++i) s[i] = kA[r[i] % 36];
  return s;
}

// NTP time (RFC 3550 sender reports) from the wall clock.
uint64_t ntp_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // The constant is the number of seconds from 1900, where NTP time starts, to 1970, where the
  // system clock does.
  uint64_t secs = uint64_t(us / 1000000) + 2208988800ULL;
  // The microseconds become a 32-bit binary fraction: half a second, 500000, gives 2^31.
  uint64_t frac = (uint64_t(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

sdp::Codec to_sdp(const CodecParams& c) {
  sdp::Codec s;
  s.pt = c.pt;
  s.name = c.name();
  s.clock = c.clock;
  s.channels = c.channels;
  s.fmtp = c.fmtp;
  s.feedback = c.feedback;
  return s;
}

std::optional<MediaKind> kind_of(const std::string& k) {
  if (k == "audio") return MediaKind::Audio;
  if (k == "video") return MediaKind::Video;
  return std::nullopt;
}

bool sends(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::SendOnly; }
bool receives(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::RecvOnly; }

// Builds a direction from two separate yes/no answers, so callers can combine each half on its
// own.
sdp::Direction make_dir(bool send, bool recv) {
  if (send && recv) return sdp::Direction::SendRecv;
  if (send) return sdp::Direction::SendOnly;
  if (recv) return sdp::Direction::RecvOnly;
  return sdp::Direction::Inactive;
}

}  // namespace

// ---------------- packets and tracks ----------------

std::shared_ptr<const SharedPacket> SharedPacket::from(Bytes plain) {
  auto p = std::make_shared<SharedPacket>();
  p->bytes.assign(plain.begin(), plain.end());
  // Parsing runs on the packet's own copy, not on the caller's buffer, because the parsed payload
  // is a view that must live as long as the shared packet.
  auto parsed = rtp::parse(p->bytes);
  if (!parsed) return nullptr;
  p->rtp = *parsed;
  return p;
}

bool TrackLocal::write(Bytes plain_rtp) {
  auto list = senders_.load();
  // With nobody bound the packet is neither copied nor checked, so even malformed input returns
  // true here.
  if (list->empty()) return true;
  auto p = SharedPacket::from(plain_rtp);
  if (!p) return false;
  return write(p);
}

bool TrackLocal::write(const std::shared_ptr<const SharedPacket>& p) {
  if (!p) return false;
  // The loop walks a snapshot of the list. unbind publishes a new list instead of editing this
  // one, so removing a sender in the middle of the loop does not disturb it.
  auto list = senders_.load();
  for (auto& s : *list)
    if (s->send(p, false) == Sender::Outcome::Gone) unbind(s.get());
  return true;
}

size_t TrackLocal::bound() const { return senders_.load()->size(); }

// Changes copy the list and swap the copy in, so writers on the media path never wait for
// bind_mu_. The mutex only keeps two changes from starting at the same list and losing one of
// them. Binding a sender twice leaves a single entry.
void TrackLocal::bind(const std::shared_ptr<Sender>& s) {
  std::lock_guard l(bind_mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<Sender>>>(*senders_.load());
  if (std::find(next->begin(), next->end(), s) == next->end()) next->push_back(s);
  senders_.store(next);
}

void TrackLocal::unbind(const Sender* s) {
  std::lock_guard l(bind_mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<Sender>>>(*senders_.load());
  std::erase_if(*next, [s](const auto& x) { return x.get() == s; });
  senders_.store(next);
}

// Rebuilds the header for this connection: our SSRC and payload type, and a header-extension
// block with only our own transport-wide sequence number (the publisher's other extension
// ids may mean something else here).
Sender::Outcome Sender::send(const std::shared_ptr<const SharedPacket>& p, bool retransmit) {
  // The sender holds its connection weakly; once that is gone, the outcome Gone makes
  // TrackLocal::write drop the sender from the track.
  auto pc = pc_.lock();
  if (!pc) return Outcome::Gone;
  if (!p) return Outcome::Failed;
  // A connection still setting up drops media; one that has ended (both states are final)
  // will never send again.
  auto st = pc->transport_->state();
  // Reporting Sent keeps the sender bound until the transport connects.
  if (st == ConnState::New || st == ConnState::Connecting) return Outcome::Sent;
  if (st == ConnState::Failed || st == ConnState::Closed) return Outcome::Gone;
  // Only first transmissions of video are kept for loss requests. The slot is the sequence number
  // modulo kHistory and holds a reference to the shared packet, so viewers of one track do not
  // each store a copy.
  if (!retransmit && track_ && track_->kind() == MediaKind::Video) {
    std::lock_guard l(nack_mu_);
    if (!sent_) sent_ = std::make_unique<std::array<std::shared_ptr<const SharedPacket>, kHistory>>();
    (*sent_)[p->rtp.seq % kHistory] = p;
  }
  // Deliberate loss comes after the history store, so a packet dropped here can still be fetched
  // by a loss request, and before the transport-wide number is taken, so it leaves no gap in that
  // count.
  int drop = pc->drop_percent_.load(std::memory_order_relaxed);
  if (!retransmit && drop > 0) {
    uint32_t x = pc->drop_state_.load(std::memory_order_relaxed);
    // One xorshift step gives the next pseudo-random value; the state must not be zero, since zero
    // maps to itself. With drop at 5, remainders 0 to 4 out of 100 are dropped.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    pc->drop_state_.store(x, std::memory_order_relaxed);
    if (int(x % 100) < drop) {
      pc->counters_.dropped_on_purpose.fetch_add(1, std::memory_order_relaxed);
      return Outcome::Sent;
    }
  }
  uint8_t buf[1500 + kSrtpTrailer];
  uint8_t tw[2];
  // The extension only points at tw, whose two bytes are filled in further down, once the lock is
  // held.
  rtp::Extension ext{pc->remote_twcc_id_, Bytes(tw, 2)};
  bool twcc = pc->remote_twcc_;
  rtp::Header h{p->rtp.marker, pt_.load(std::memory_order_relaxed), p->rtp.seq, p->rtp.timestamp, ssrc_};
  // The lock spans numbering, building and sending, so that packets from several senders of this
  // connection leave in the order of their transport-wide numbers.
  std::lock_guard l(pc->send_mu_);
  if (twcc) store16(tw, pc->twcc_seq_++);
  // The build limit of 1500 leaves kSrtpTrailer bytes free in buf for what protection appends. A
  // result of 0 means no packet could be built.
  size_t n = rtp::build(MutBytes(buf, 1500), h,
                        twcc ? std::span(&ext, 1) : std::span<rtp::Extension>(), p->rtp.payload);
  if (n == 0 || !pc->transport_->send_rtp(buf, n, sizeof buf)) return Outcome::Failed;
  // Retransmissions count here as well, so the totals in sender reports cover everything sent
  // under this SSRC.
  packets_.fetch_add(1, std::memory_order_relaxed);
  octets_.fetch_add(p->rtp.payload.size(), std::memory_order_relaxed);
  last_ts_.store(p->rtp.timestamp, std::memory_order_relaxed);
  (retransmit ? pc->counters_.retransmitted : pc->counters_.forwarded).fetch_add(1, std::memory_order_relaxed);
  return Outcome::Sent;
}

// ---------------- construction ----------------

std::shared_ptr<PeerConnection> PeerConnection::create(PcConfig cfg) {
  auto pc = std::shared_ptr<PeerConnection>(new PeerConnection(std::move(cfg)));
  // Handlers are installed after construction because weak_from_this yields nothing until a
  // shared_ptr owns the object.
  pc->install_transport_handlers();
  return pc;
}

PeerConnection::PeerConnection(PcConfig cfg) : cfg_(std::move(cfg)) {
  transport_ = Transport::create(cfg_.mux, Certificate::process(), cfg_.timings);
  // An empty handler set is stored first, so later loads find an object even if set_handlers is
  // never called.
  handlers_.store(std::make_shared<const PcHandlers>());
  rtcp_ssrc_ = random_u32();
  cname_ = random_id(16);
  RAND_bytes(reinterpret_cast<uint8_t*>(&session_id_), sizeof session_id_);
  // Clearing the top two bits keeps the id within 62 bits, so it also fits a signed 64-bit number.
  session_id_ &= 0x3FFFFFFFFFFFFFFFULL;
}

PeerConnection::~PeerConnection() {
  // A sender left on a track would outlive its connection (it holds it weakly).
  for (auto& t : transceivers_)
    if (t->sender_ && t->sender_->track_) t->sender_->track_->unbind(t->sender_.get());
  // The handlers' weak pointers no longer lock at this point, so closing cannot trigger their
  // unbinding; the loop above has to do it.
  transport_->close();
}

void PeerConnection::install_transport_handlers() {
  // The connection owns the transport and the transport owns these handlers; a strong pointer here
  // would form a cycle and neither would be freed.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  TransportHandlers h;
  h.on_state = [weak](ConnState s) {
    auto pc = weak.lock();
    if (!pc) return;
    // Both are final: the tracks stop feeding this connection before anyone is told.
    if (s == ConnState::Closed || s == ConnState::Failed) pc->unbind_senders();
    if (auto& f = pc->handlers_.load()->on_state) f(s);
  };
  h.on_ice = [weak](IceState s) {
    if (auto pc = weak.lock())
      if (auto& f = pc->handlers_.load()->on_ice_state) f(s);
  };
  h.on_rtp = [weak](MutBytes d) {
    if (auto pc = weak.lock()) pc->on_rtp(d);
  };
  h.on_rtcp = [weak](MutBytes d) {
    if (auto pc = weak.lock()) pc->on_rtcp(d);
  };
  h.on_tick = [weak](Clock::time_point now) {
    if (auto pc = weak.lock()) pc->on_tick(now);
  };
  transport_->set_handlers(std::move(h));
}

// The whole set is replaced at once, so a lookup sees either the old handlers or the new ones,
// never a mixture.
void PeerConnection::set_handlers(PcHandlers h) { handlers_.store(std::make_shared<const PcHandlers>(std::move(h))); }

std::string PeerConnection::signaling_state() const {
  std::lock_guard l(mu_);
  return signaling_;
}

std::shared_ptr<Transceiver> PeerConnection::add_transceiver(MediaKind kind, sdp::Direction dir) {
  std::lock_guard l(mu_);
  auto t = std::make_shared<Transceiver>();
  t->kind_ = kind;
  t->direction_ = dir;
  t->mid_ = std::to_string(transceivers_.size());
  transceivers_.push_back(t);
  return t;
}

std::shared_ptr<Sender> PeerConnection::add_track(std::shared_ptr<TrackLocal> track) {
  std::lock_guard l(mu_);
  std::shared_ptr<Transceiver> t;
  // Reuses a transceiver of the same kind that has never sent, such as one made by add_transceiver
  // or by a remote offer. ever_sent_ survives remove_track, so a new track does not inherit the
  // m-line of a removed one.
  for (auto& x : transceivers_)
    if (!x->stopped_ && x->kind_ == track->kind() && !x->sender_ && !x->ever_sent_) { t = x; break; }
  if (!t) {
    t = std::make_shared<Transceiver>();
    t->kind_ = track->kind();
    t->direction_ = sdp::Direction::SendOnly;
    t->mid_ = std::to_string(transceivers_.size());
    transceivers_.push_back(t);
  } else {
    t->direction_ = sdp::Direction::SendRecv;
  }
  auto s = std::make_shared<Sender>();
  // The track is only attached here; packets start to flow when bind_senders_locked runs after
  // negotiation.
  s->pc_ = weak_from_this();
  s->track_ = std::move(track);
  s->ssrc_ = random_u32();
  s->mid_ = t->mid_;
  t->sender_ = s;
  t->ever_sent_ = true;
  return s;
}

Status PeerConnection::remove_track(const std::shared_ptr<Sender>& s) {
  std::lock_guard l(mu_);
  for (auto& t : transceivers_) {
    if (t->sender_ != s) continue;
    if (s->track_) s->track_->unbind(s.get());
    t->sender_.reset();
    // Only the sending half is withdrawn: SendRecv becomes RecvOnly, and SendOnly becomes
    // Inactive. The transceiver stays in the list, so its m-line keeps its place.
    t->direction_ = receives(t->direction_) ? sdp::Direction::RecvOnly : sdp::Direction::Inactive;
    return {};
  }
  return fail("NOT_FOUND", "sender is not part of this connection");
}

void PeerConnection::unbind_senders() {
  // senders takes mu_ and returns a copy, so this must be called without the lock, and the
  // unbinding runs outside it.
  for (auto& s : senders())
    if (s->track_) s->track_->unbind(s.get());
}

std::vector<std::shared_ptr<Transceiver>> PeerConnection::transceivers() const {
  std::lock_guard l(mu_);
  return transceivers_;
}

std::vector<std::shared_ptr<Sender>> PeerConnection::senders() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Sender>> out;
  for (auto& t : transceivers_)
    if (t->sender_) out.push_back(t->sender_);
  return out;
}

std::vector<std::shared_ptr<Receiver>> PeerConnection::receivers() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Receiver>> out;
  for (auto& [ssrc, r] : receivers_) out.push_back(r);
  return out;
}

// ---------------- descriptions ----------------

std::vector<std::string> PeerConnection::candidate_lines() const {
  std::vector<Address> addrs = cfg_.candidates;
  if (addrs.empty()) addrs.push_back(cfg_.mux->local());
  std::vector<std::string> out;
  uint32_t prio = 2130706431;
  int foundation = 1;
  for (auto& a : addrs) {
    Address x = a;
    // A configured address with port 0 stands for the port the mux listens on.
    if (x.port == 0) x.port = cfg_.mux->port();
    out.push_back("candidate:" + std::to_string(foundation++) + " 1 udp " + std::to_string(prio) + " " + x.ip_string() +
                  " " + std::to_string(x.port) + " typ host");
    // Each address gets a lower priority than the one before: 2130706431, then 2130706175, so the
    // configured order is the order of preference.
    prio -= 256;
  }
  return out;
}

sdp::Description PeerConnection::local_skeleton() const {
  sdp::Description d;
  d.session_id = session_id_;
  d.session_version = session_version_;
  d.ice_lite = true;
  d.msid_semantic = " WMS";
  return d;
}

sdp::Media PeerConnection::media_for(const Transceiver& t, bool offer, const sdp::Media* remote) const {
  sdp::Media m;
  m.kind = kind_name(t.kind_);
  m.proto = "UDP/TLS/RTP/SAVPF";
  m.mid = t.mid_;
  m.rtcp_mux = true;
  m.ice_ufrag = transport_->local_ice().ufrag;
  m.ice_pwd = transport_->local_ice().pwd;
  m.fingerprint = transport_->local_fingerprint();
  if (offer) {
    m.setup = "actpass";
  } else {
    std::string rs = remote && !remote->setup.empty() ? remote->setup
                     : pending_remote_offer_ ? pending_remote_offer_->setup_role() : "";
    // The answer is passive unless the offer is itself passive. set_remote_description derives the
    // DTLS role by the same rule, and the two must agree or both ends would wait for the other to
    // begin.
    m.setup = rs == "passive" ? "active" : "passive";
  }
  std::vector<CodecParams> codecs;
  if (!offer) {
    // An answer lists only negotiated codecs, which carry the offerer's payload types; an offer
    // lists the preferences or, without any, all codecs of that kind.
    codecs = t.negotiated_;
  } else {
    codecs = t.prefs_.empty() ? cfg_.engine->of_kind(t.kind_) : t.prefs_;
  }
  for (auto& c : codecs) {
    m.codecs.push_back(to_sdp(c));
    m.fmts.push_back(std::to_string(c.pt));
  }
  // An offer announces our own extension id, while an answer repeats the id the remote chose. The
  // next line removes the entry if the remote never listed the extension.
  m.extmaps = {{offer ? int(kTwccExtId) : int(remote_twcc_id_), kTwccUri}};
  if (!offer && !remote_twcc_) m.extmaps.clear();
  m.direction = t.direction_;
  // Stream, track and SSRC are announced only when there is a sender and the direction lets it
  // send.
  if (t.sender_ && sends(t.direction_)) {
    m.msid_stream = t.sender_->track_->stream_id();
    m.msid_track = t.sender_->track_->id();
    m.ssrcs = {t.sender_->ssrc_};
    m.cname = cname_;
  }
  return m;
}

void PeerConnection::finish_local(const std::string& type) {
  (void)type;
  auto h = handlers_.load();
  // Callers release mu_ first, so a candidate callback may call back into the connection. The
  // final nullopt marks the end of the list.
  if (h->on_candidate) {
    for (auto& c : candidate_lines()) h->on_candidate(c);
    h->on_candidate(std::nullopt);
  }
}

qirova::Result<std::string> PeerConnection::create_offer() {
  std::string text;
  {
    std::lock_guard l(mu_);
    if (signaling_ == "have-remote-offer") return fail("INVALID_STATE", "a remote offer is pending");
    auto d = local_skeleton();
    // The version is raised after the skeleton took the current value, so the next description
    // carries a higher one.
    ++session_version_;
    bool first = true;
    for (auto& t : transceivers_) {
      auto m = media_for(*t, true, nullptr);
      // A stopped transceiver stays as an m-line with port 0, because later descriptions rely on
      // m-lines keeping their position; it is left out of the bundle.
      if (t->stopped_) m.port = 0;
      else d.bundle.push_back(t->mid_);
      // All live m-lines share one transport through the bundle, so the first one carries the
      // candidates for all.
      if (first && !t->stopped_) {
        m.candidates = candidate_lines();
        m.end_of_candidates = true;
        first = false;
      }
      t->in_offer_ = true;
      d.media.push_back(std::move(m));
    }
    if (d.media.empty()) return fail("INVALID_STATE", "no transceivers to offer");
    signaling_ = "have-local-offer";
    text = sdp::write(d);
  }
  finish_local("offer");
  return text;
}

qirova::Result<std::string> PeerConnection::create_answer() {
  std::string text;
  {
    std::lock_guard l(mu_);
    if (signaling_ != "have-remote-offer" || !pending_remote_offer_) return fail("INVALID_STATE", "no remote offer");
    const auto& ro = *pending_remote_offer_;
    auto d = local_skeleton();
    ++session_version_;
    bool first = true;
    // The loop follows the offer's m-lines, not our transceivers, because an answer must have the
    // same m-lines in the same order.
    for (size_t i = 0; i < ro.media.size(); ++i) {
      const auto& rm = ro.media[i];
      std::shared_ptr<Transceiver> t;
      for (auto& x : transceivers_)
        if (x->mid_ == rm.mid) t = x;
      sdp::Media m;
      // Sections with no transceiver or a stopped one are refused by echoing their kind, protocol,
      // formats and mid with port 0.
      if (!t || t->stopped_) {
        m.kind = rm.kind;
        m.proto = rm.proto;
        m.fmts = rm.fmts;
        m.port = 0;
        m.mid = rm.mid;
      } else {
        m = media_for(*t, false, &rm);
        d.bundle.push_back(m.mid);
        if (first) {
          m.candidates = candidate_lines();
          m.end_of_candidates = true;
          first = false;
        }
      }
      d.media.push_back(std::move(m));
    }
    signaling_ = "stable";
    // ro refers into this object, so it can be cleared only after the loop; media_for may read it
    // too.
    pending_remote_offer_.reset();
    auto st = bind_senders_locked();
    if (!st) return std::unexpected(st.error());
    text = sdp::write(d);
  }
  finish_local("answer");
  return text;
}

// Records what the remote side sends: SSRC -> (mid, stream id, track id).
void PeerConnection::remember_remote_ssrcs(const sdp::Description& d) {
  for (auto& m : d.media)
    for (auto ssrc : m.ssrcs) remote_ssrcs_[ssrc] = {m.mid, m.msid_stream, m.msid_track};
}

Status PeerConnection::apply_remote_media(const sdp::Description& d, bool is_offer) {
  for (size_t i = 0; i < d.media.size(); ++i) {
    const auto& rm = d.media[i];
    auto kind = kind_of(rm.kind);
    std::shared_ptr<Transceiver> t;
    for (auto& x : transceivers_)
      if (x->mid_ == rm.mid) t = x;
    if (!t && is_offer && kind) {
      // An offered m-line we do not know gets a transceiver under the remote's mid. It starts
      // Inactive, and the direction is worked out below.
      t = std::make_shared<Transceiver>();
      t->kind_ = *kind;
      t->mid_ = rm.mid;
      t->direction_ = sdp::Direction::Inactive;
      transceivers_.push_back(t);
    }
    if (!t) continue;
    for (auto& e : rm.extmaps)
      if (e.uri == kTwccUri) {
        remote_twcc_ = true;
        remote_twcc_id_ = uint8_t(e.id);
      }
    // A port of 0 or a kind other than audio and video stops the transceiver, and create_answer
    // then refuses the section.
    if (rm.port == 0 || !kind) {
      t->stopped_ = true;
      continue;
    }
    std::vector<CodecParams> negotiated;
    // One branch returns a fresh vector, so the expression yields a temporary, which the reference
    // keeps alive until the end of this pass.
    const auto& ours = t->prefs_.empty() ? cfg_.engine->of_kind(t->kind_) : t->prefs_;
    // The result keeps the remote's order and payload types. A codec must match the engine's table
    // and also our preferences for this transceiver.
    for (auto& rc : rm.codecs) {
      auto m = cfg_.engine->match(t->kind_, rc);
      if (!m) continue;
      bool wanted = std::any_of(ours.begin(), ours.end(), [&](const CodecParams& o) { return same_codec(o, *m); });
      if (wanted) negotiated.push_back(*m);
    }
    t->negotiated_ = negotiated;
    if (negotiated.empty()) {
      if (is_offer) t->stopped_ = true;  // no common codec: answered with port 0
      continue;
    }
    bool we_send = t->sender_ != nullptr;
    if (is_offer) {
      // The remote's direction is seen from its own side, so it is mirrored. An offer of recvonly
      // becomes SendOnly if we have a sender and Inactive if not.
      t->direction_ = make_dir(we_send && receives(rm.direction), sends(rm.direction));
    } else {
      sdp::Direction ours_dir = t->direction_;
      // An answer can only narrow what we offered: SendRecv answered with recvonly leaves
      // SendOnly.
      t->direction_ = make_dir(sends(ours_dir) && receives(rm.direction), receives(ours_dir) && sends(rm.direction));
    }
  }
  return {};
}

// The caller holds mu_. A sender whose codec was not negotiated is unbound, and the loop goes on
// so that the others still get bound; the error returned names the last one that failed.
Status PeerConnection::bind_senders_locked() {
  std::string err;
  for (auto& t : transceivers_) {
    auto s = t->sender_;
    if (!s || t->stopped_ || !sends(t->direction_)) continue;
    auto it = std::find_if(t->negotiated_.begin(), t->negotiated_.end(),
                           [&](const CodecParams& c) { return same_codec(c, s->track_->codec()); });
    if (it == t->negotiated_.end()) {
      s->track_->unbind(s.get());
      err = "failed to bind track " + s->track_->id() + ": codec is not supported by remote";
      continue;
    }
    // The payload type is stored before bind, since a packet may be sent as soon as the sender is
    // on the track's list.
    s->pt_.store(it->pt);
    s->track_->bind(s);
  }
  if (!err.empty()) return fail("CODEC_NOT_SUPPORTED", err);
  return {};
}

Status PeerConnection::set_remote_description(std::string_view type, std::string_view text) {
  // Everything that can be checked from the text alone is checked before the lock, so a rejected
  // description leaves the connection as it was.
  auto parsed = sdp::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& d = *parsed;
  bool is_offer = type == "offer";
  if (!is_offer && type != "answer") return fail("VALIDATION_ERROR", "description type must be offer or answer");
  if (d.media.empty()) return fail("VALIDATION_ERROR", "description has no media");
  if (d.fp().empty() || d.ufrag().empty() || d.pwd().empty())
    return fail("VALIDATION_ERROR", "description lacks ICE credentials or a sha-256 fingerprint");
  for (auto& m : d.media)
    if (m.port != 0 && kind_of(m.kind) && !m.rtcp_mux) return fail("VALIDATION_ERROR", "rtcp-mux is required");
  Status bound;
  std::optional<RemoteParams> start;
  {
    std::lock_guard l(mu_);
    // Each side may have one exchange open at a time: an offer is refused while ours is
    // unanswered, and an answer is refused without one.
    if (is_offer && signaling_ == "have-local-offer") return fail("INVALID_STATE", "a local offer is pending");
    if (!is_offer && signaling_ != "have-local-offer") return fail("INVALID_STATE", "no local offer to answer");
    auto st = apply_remote_media(d, is_offer);
    if (!st) return st;
    remember_remote_ssrcs(d);
    remote_ = d;
    if (is_offer) {
      pending_remote_offer_ = d;
      signaling_ = "have-remote-offer";
    } else {
      signaling_ = "stable";
      // Our offer is now answered, so the senders can be bound. For a remote offer this happens
      // later, in create_answer, when the answer is built.
      bound = bind_senders_locked();
    }
    // ICE credentials, fingerprint and role are taken from the first description only; later ones
    // change the media but do not restart the transport.
    if (!transport_started_) {
      transport_started_ = true;
      RemoteParams p{d.ufrag(), d.pwd(), d.fp(), DtlsRole::Server};
      std::string setup = d.setup_role();
      // As answerer we are passive (DTLS server) unless the offer is passive; as offerer
      // (actpass) we follow the answer's choice.
      p.our_role = setup == "passive" ? DtlsRole::Client : DtlsRole::Server;
      start = p;
    }
  }
  // Outside the lock: starting may report a state change, whose handling takes it.
  if (start) transport_->set_remote(*start);
  // A codec failure is reported only here, after the transport was started, so the remaining
  // tracks can still connect.
  return bound;
}

Status PeerConnection::add_ice_candidate(std::string_view candidate) {
  // ICE-lite: the peer's checks tell us its addresses; a candidate is only checked for form.
  if (!candidate.empty() && candidate.find("candidate:") == std::string_view::npos)
    return fail("VALIDATION_ERROR", "not an ICE candidate");
  return {};
}

void PeerConnection::close() {
  {
    // The lock ends before the calls below, because unbind_senders takes mu_ itself and closing
    // the transport can report a state change that does the same.
    std::lock_guard l(mu_);
    for (auto& t : transceivers_) t->stopped_ = true;
    signaling_ = "closed";
  }
  unbind_senders();
  transport_->close();
}

// ---------------- media path (mux thread) ----------------

std::shared_ptr<Receiver> PeerConnection::receiver_for(const rtp::Packet& p) {
  std::shared_ptr<Receiver> r;
  std::shared_ptr<RemoteTrack> fresh;
  {
    std::lock_guard l(mu_);
    auto it = receivers_.find(p.ssrc);
    if (it != receivers_.end()) return it->second;
    // A connection keeps at most 64 receivers; packets from further SSRCs are ignored.
    if (receivers_.size() >= 64) return nullptr;
    // A new SSRC: its m-line from the description's a=ssrc lines, else by payload type.
    std::shared_ptr<Transceiver> t;
    RemoteSsrc info;
    auto known = remote_ssrcs_.find(p.ssrc);
    if (known != remote_ssrcs_.end()) {
      info = known->second;
      for (auto& x : transceivers_)
        if (x->mid_ == info.mid) t = x;
    }
    if (!t)
      for (auto& x : transceivers_) {
        // Without an announced SSRC, the first m-line that receives, negotiated this payload type
        // and has no receiver yet is chosen. The last condition sends two unannounced streams with
        // equal payload types to two different m-lines.
        if (x->stopped_ || !receives(x->direction_)) continue;
        bool has_pt = std::any_of(x->negotiated_.begin(), x->negotiated_.end(),
                                  [&](const CodecParams& c) { return c.pt == p.payload_type; });
        bool taken = std::any_of(receivers_.begin(), receivers_.end(),
                                 [&](const auto& kv) { return kv.second->track_->mid == x->mid_; });
        if (has_pt && !taken) { t = x; break; }
      }
    if (!t) return nullptr;
    auto codec = std::find_if(t->negotiated_.begin(), t->negotiated_.end(),
                              [&](const CodecParams& c) { return c.pt == p.payload_type; });
    // A payload type that was not negotiated for the m-line creates no receiver, even if the SSRC
    // was announced.
    if (codec == t->negotiated_.end()) return nullptr;
    fresh = std::make_shared<RemoteTrack>();
    // Names come from the description if it gave any; otherwise the SSRC forms them, for example
    // track-1234.
    fresh->id = info.track.empty() ? "track-" + std::to_string(p.ssrc) : info.track;
    fresh->stream_id = info.stream.empty() ? "stream-" + std::to_string(p.ssrc) : info.stream;
    fresh->mid = t->mid_;
    fresh->ssrc = p.ssrc;
    fresh->kind = t->kind_;
    fresh->codec_ = *codec;
    fresh->pt_ = p.payload_type;
    r = std::make_shared<Receiver>();
    r->track_ = fresh;
    receivers_[p.ssrc] = r;
    // The first SSRC received becomes the media source named in all arrival feedback.
    if (!twcc_media_ssrc_) twcc_media_ssrc_ = p.ssrc;
  }
  // Called without mu_ and before the packet is passed on, so a handler set on the track in this
  // callback already gets the first packet.
  if (auto& f = handlers_.load()->on_track) f(fresh, r);
  return r;
}

void PeerConnection::note_received(Receiver& r, const rtp::Packet& p, Clock::time_point now) {
  uint16_t seq = p.seq;
  if (!r.started) {
    r.started = true;
    r.max_seq = seq;
    r.base_seq = seq;
  } else {
    // The 16-bit difference read as signed tells newer from older across the wrap: from 65534 to 1
    // it is 3, so 65535 and 0 are noted as missing and cycles grows by 65536.
    int16_t delta = int16_t(uint16_t(seq - r.max_seq));
    if (delta > 0) {
      // Everything between the old highest and this one is missing for now.
      for (uint16_t s = uint16_t(r.max_seq + 1); s != seq && r.missing.size() < kNackWindow; ++s) r.missing.emplace(s, 0);
      if (seq < r.max_seq) r.cycles += 65536;
      r.max_seq = seq;
    } else {
      // A late packet fills its gap and is not asked for again. For a duplicate there is nothing
      // to erase, yet it still counts as received.
      r.missing.erase(seq);
    }
  }
  ++r.received;
  // Interarrival jitter (RFC 3550 A.8) in RTP units.
  auto clock = r.track_->codec_.clock ? r.track_->codec_.clock : 90000;
  // Arrival is converted to the codec's clock so it can be subtracted from the RTP timestamp; at
  // 48000 Hz, 20 ms are 960 units.
  int64_t arrival = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count() * clock / 1000000;
  int64_t transit = arrival - int64_t(p.timestamp);
  if (r.have_transit) {
    int64_t d = std::llabs(transit - r.last_transit);
    // Each change in transit time moves the estimate by a sixteenth of the difference: from 0, a
    // change of 160 gives 10.
    r.jitter += (double(d) - r.jitter) / 16.0;
  }
  r.last_transit = transit;
  r.have_transit = true;
}

void PeerConnection::on_rtp(MutBytes d) {
  auto p = rtp::parse(d);
  if (!p) return;
  auto now = Clock::now();
  if (remote_twcc_) {
    // Arrivals are noted before the receiver lookup, so the feedback also covers packets whose
    // SSRC is not accepted. The list stops growing at 4096 until send_feedback clears it.
    if (auto tw = rtp::twcc_seq(*p, remote_twcc_id_)) {
      if (twcc_arrivals_.size() < 4096)
        twcc_arrivals_.push_back({*tw, std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count()});
    }
  }
  auto r = receiver_for(*p);
  if (!r) return;
  auto& track = *r->track_;
  if (p->payload_type != track.pt_.load(std::memory_order_relaxed)) {
    // The publisher switched to another negotiated payload type: the track's codec follows.
    std::lock_guard l(mu_);
    for (auto& t : transceivers_)
      if (t->mid_ == track.mid)
        for (auto& c : t->negotiated_)
          if (c.pt == p->payload_type) {
            // mu_ protects the negotiated list and track.mu_ the codec. They are taken in this
            // order, and code needing both must do the same.
            std::lock_guard tl(track.mu_);
            track.codec_ = c;
            track.pt_.store(c.pt);
          }
  }
  note_received(*r, *p, now);
  track.packets_.fetch_add(1, std::memory_order_relaxed);
  if (auto h = track.handler_.load(); h && *h) (*h)(*p, d);
}

void PeerConnection::on_rtcp(MutBytes d) {
  rtcp::Reader reader(d);
  std::vector<std::pair<std::shared_ptr<Sender>, rtcp::View>> for_senders;
  while (auto v = reader.next()) {
    if (v->type == rtcp::kSR) {
      auto rep = rtcp::parse_report(*v);
      if (!rep) continue;
      std::shared_ptr<Receiver> r;
      {
        std::lock_guard l(mu_);
        auto it = receivers_.find(rep->ssrc);
        if (it != receivers_.end()) r = it->second;
      }
      if (r) {
        // A receiver report returns the middle 32 bits of the NTP time, so only those are kept,
        // along with the local arrival time for the delay field.
        r->last_sr = uint32_t(rep->sender->ntp >> 16);
        r->last_sr_at = Clock::now();
        if (auto h = r->rtcp_.load(); h && *h) (*h)(*v);
      }
      continue;
    }
    auto fb = rtcp::parse_feedback(*v);
    if (!fb) continue;
    std::shared_ptr<Sender> s;
    {
      std::lock_guard l(mu_);
      for (auto& t : transceivers_)
        if (t->sender_ && t->sender_->ssrc_ == fb->media_ssrc) s = t->sender_;
      // A keyframe request of this kind names its target in its own entries rather than in the
      // media SSRC field; with several entries the last one is used.
      if (!s && v->type == rtcp::kPSFB && v->count == rtcp::kFir) {
        uint32_t target = 0;
        rtcp::parse_fir(*fb, [&](uint32_t ssrc, uint8_t) { target = ssrc; });
        for (auto& t : transceivers_)
          if (t->sender_ && t->sender_->ssrc_ == target) s = t->sender_;
      }
      if (!s && v->type == rtcp::kPSFB && v->count == rtcp::kAfb) {
        // REMB names the streams it is about in its own list.
        if (auto remb = rtcp::parse_remb(*fb))
          for (size_t i = 0; i < remb->ssrc_count && !s; ++i)
            for (auto& t : transceivers_)
              if (t->sender_ && t->sender_->ssrc_ == remb->ssrcs[i]) s = t->sender_;
      }
    }
    if (!s) continue;
    if (v->type == rtcp::kRTPFB && v->count == rtcp::kNack) {
      rtcp::parse_nack(*fb, [&](uint16_t seq) {
        std::shared_ptr<const SharedPacket> p;
        {
          std::lock_guard l(s->nack_mu_);
          if (s->sent_) p = (*s->sent_)[seq % Sender::kHistory];
        }
        // Sequence numbers with the same remainder share a slot, so the stored packet may be
        // another one; it is resent only if its number is the one asked for.
        if (p && p->rtp.seq == seq) s->send(p, true);
      });
    }
    // The handler also sees loss requests that were already answered above.
    if (auto h = s->rtcp_.load(); h && *h) (*h)(*v);
  }
}

bool PeerConnection::send_plain_rtcp(Writer& w, uint8_t* buf, size_t cap) {
  // A writer that ran out of room or wrote nothing sends nothing, and the callers then leave their
  // counters alone.
  if (!w.ok() || w.size() == 0) return false;
  return transport_->send_rtcp(buf, w.size(), cap);
}

Status PeerConnection::write_rtcp(Bytes compound) {
  if (!rtcp::valid_compound(compound)) return fail("VALIDATION_ERROR", "malformed RTCP");
  // The limit leaves room in buf for the bytes that protection adds behind the packet.
  if (compound.size() > 1400) return fail("VALIDATION_ERROR", "RTCP packet too large");
  uint8_t buf[1500 + kSrtpTrailer];
  std::memcpy(buf, compound.data(), compound.size());
  if (!transport_->send_rtcp(buf, compound.size(), sizeof buf)) return fail("RTCP could not be sent");
  return {};
}

void PeerConnection::send_nacks() {
  std::vector<std::shared_ptr<Receiver>> rs = receivers();
  for (auto& r : rs) {
    // Loss is requested for video only; receivers and their gap lists are read without a lock,
    // which relies on this running on the mux thread.
    if (r->missing.empty() || r->track_->kind != MediaKind::Video) continue;
    std::vector<uint16_t> ask;
    for (auto it = r->missing.begin(); it != r->missing.end();) {
      // Age is the distance behind the newest packet in 16-bit arithmetic: with max_seq 3, number
      // 65534 has age 5. Entries that are too old or were asked for too often are given up.
      uint16_t age = uint16_t(r->max_seq - it->first);
      if (it->second >= kNackMaxAsks || age >= kNackWindow) {
        it = r->missing.erase(it);
        continue;
      }
      ++it->second;
      ask.push_back(it->first);
      ++it;
    }
    if (ask.empty()) continue;
    // Unwrapped order for packing.
    std::sort(ask.begin(), ask.end(), [&](uint16_t a, uint16_t b) {
      // Sorting by age, oldest first, keeps numbers around the wrap together: 65534, 65535, 0
      // rather than 0, 65534, 65535.
      return uint16_t(r->max_seq - a) > uint16_t(r->max_seq - b);
    });
    if (ask.size() > 200) ask.resize(200);
    uint8_t buf[1500 + kSrtpTrailer];
    Writer w(MutBytes(buf, 1400));
    // An empty receiver report goes first, since an RTCP compound packet normally has to begin
    // with a report.
    rtcp::write_rr(w, rtcp_ssrc_, {});
    rtcp::write_nack(w, rtcp_ssrc_, r->track_->ssrc, ask);
    if (send_plain_rtcp(w, buf, sizeof buf)) counters_.nack_sent.fetch_add(1, std::memory_order_relaxed);
  }
}

void PeerConnection::send_feedback(Clock::time_point) {
  if (twcc_arrivals_.empty() || !remote_twcc_) return;
  auto& a = twcc_arrivals_;
  uint16_t base = a.front().seq;
  for (auto& x : a)
    if (int16_t(uint16_t(x.seq - base)) < 0) base = x.seq;
  std::sort(a.begin(), a.end(), [base](const rtcp::TwccArrival& x, const rtcp::TwccArrival& y) {
    return uint16_t(x.seq - base) < uint16_t(y.seq - base);
  });
  // Duplicates are adjacent after the sort, so one arrival per number remains.
  a.erase(std::unique(a.begin(), a.end(), [](auto& x, auto& y) { return x.seq == y.seq; }), a.end());
  size_t off = 0;
  while (off < a.size()) {
    uint8_t buf[1500 + kSrtpTrailer];
    Writer w(MutBytes(buf, 1200));
    // One message may not hold all arrivals. n is how many it covered, and the next message, with
    // its own feedback count, continues from there; 0 would make the loop endless, hence the
    // break.
    size_t n = rtcp::write_twcc(w, rtcp_ssrc_, twcc_media_ssrc_, twcc_fb_count_++, std::span(a).subspan(off));
    if (n == 0 || !w.ok()) break;
    if (send_plain_rtcp(w, buf, sizeof buf)) counters_.twcc_sent.fetch_add(1, std::memory_order_relaxed);
    off += n;
  }
  a.clear();
}

void PeerConnection::send_reports(Clock::time_point now) {
  uint8_t buf[1500 + kSrtpTrailer];
  for (auto& s : senders()) {
    // A sender that has sent nothing has no timestamp to report yet.
    if (s->packets_.load() == 0) continue;
    Writer w(MutBytes(buf, 1400));
    rtcp::SenderInfo si{s->ssrc_, ntp_now(), s->last_ts_.load(), uint32_t(s->packets_.load()),
                        uint32_t(s->octets_.load())};
    rtcp::write_sr(w, si, {});
    rtcp::write_sdes_cname(w, s->ssrc_, cname_);
    if (send_plain_rtcp(w, buf, sizeof buf)) counters_.sr_sent.fetch_add(1, std::memory_order_relaxed);
  }
  for (auto& r : receivers()) {
    if (!r->started) continue;
    rtcp::ReportBlock b;
    b.ssrc = r->track_->ssrc;
    uint64_t ext_max = r->cycles + r->max_seq;
    // With base_seq 65530, one wrap and max_seq 5, the extended maximum is 65541, so 12 packets
    // were expected.
    uint64_t expected = ext_max - r->base_seq + 1;
    int64_t lost = int64_t(expected) - int64_t(r->received);
    // Duplicates can push received above expected, so the loss may be negative; it is clamped to
    // the signed 24 bits the report field holds.
    b.cumulative_lost = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
    // These are the counts since the previous report; the saved totals must be updated right
    // after, or the next interval would include this one again.
    uint64_t exp_int = expected - r->expected_prior, rec_int = r->received - r->received_prior;
    r->expected_prior = expected;
    r->received_prior = r->received;
    int64_t lost_int = int64_t(exp_int) - int64_t(rec_int);
    b.fraction_lost = exp_int == 0 || lost_int <= 0 ? 0 : uint8_t((lost_int << 8) / int64_t(exp_int));
    b.highest_seq = uint32_t(ext_max);
    b.jitter = uint32_t(r->jitter);
    b.lsr = r->last_sr;
    // The delay since the last sender report is given in units of 1/65536 second, so 500000
    // microseconds become 32768. It stays unset if no sender report has arrived.
    if (r->last_sr) {
      auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - r->last_sr_at).count();
      b.dlsr = uint32_t(since * 65536 / 1000000);
    }
    Writer w(MutBytes(buf, 1400));
    rtcp::write_rr(w, rtcp_ssrc_, std::span(&b, 1));
    rtcp::write_sdes_cname(w, rtcp_ssrc_, cname_);
    if (send_plain_rtcp(w, buf, sizeof buf)) counters_.rr_sent.fetch_add(1, std::memory_order_relaxed);
  }
}

void PeerConnection::on_tick(Clock::time_point now) {
  // Before the connection is up there is nothing to send over, and leaving the timers alone lets
  // the first tick after connecting act as soon as an interval has passed.
  if (transport_->state() != ConnState::Connected) return;
  if (now - last_nack_ >= kNackInterval) {
    last_nack_ = now;
    send_nacks();
  }
  if (now - last_twcc_ >= kTwccInterval) {
    last_twcc_ = now;
    send_feedback(now);
  }
  if (now - last_report_ >= kReportInterval) {
    last_report_ = now;
    send_reports(now);
  }
}

}  // namespace rtc
