#pragma once
// A browser-compatible peer connection on the shared media transport: transceivers, SDP offer
// and answer (ice-lite, max-bundle, rtcp-mux), remote tracks, forwarding local tracks, and
// per-connection feedback (NACK both ways, transport-cc, receiver and sender reports).
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/engine.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/transport.h"

namespace rtc {

using qirova::Status;

class PeerConnection;
class Sender;

// One forwarded RTP packet, shared by every sender it goes to and by their NACK buffers.
struct SharedPacket {
  std::vector<uint8_t> bytes;
  rtp::Packet rtp;  // points into `bytes`
  static std::shared_ptr<const SharedPacket> from(Bytes plain);
};

// A local track that forwards packets unchanged (but for SSRC, payload type and the
// per-connection transport-wide sequence number) to every bound sender.
class TrackLocal : public std::enable_shared_from_this<TrackLocal> {
 public:
  TrackLocal(std::string id, std::string stream_id, CodecParams codec)
      : id_(std::move(id)), stream_id_(std::move(stream_id)), codec_(std::move(codec)) {}
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const CodecParams& codec() const { return codec_; }
  MediaKind kind() const { return codec_.kind(); }
  // Sends to every bound sender. A viewer's trouble stays the viewer's: a send that fails
  // on a live connection loses that packet for that viewer alone, and a sender whose
  // connection has ended (closed, failed or destroyed) is unbound here, since it can never
  // send again. False only when the packet itself cannot be forwarded (not RTP).
  bool write(Bytes plain_rtp);
  bool write(const std::shared_ptr<const SharedPacket>& p);
  size_t bound() const;

 private:
  friend class PeerConnection;
  void bind(const std::shared_ptr<Sender>& s);
  void unbind(const Sender* s);
  std::string id_, stream_id_;
  CodecParams codec_;
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<Sender>>>> senders_{
      std::make_shared<const std::vector<std::shared_ptr<Sender>>>()};
  mutable std::mutex bind_mu_;
};

// An incoming track: starts on the first packet of a new SSRC.
class RemoteTrack {
 public:
  std::string id, stream_id, mid;
  uint32_t ssrc = 0;
  MediaKind kind = MediaKind::Audio;
  CodecParams codec() const {
    std::lock_guard l(mu_);
    return codec_;
  }
  uint8_t payload_type() const { return pt_.load(); }
  uint64_t packets() const { return packets_.load(); }
  // Called on the media thread for every packet (must not block); replaceable.
  void on_rtp(std::function<void(const rtp::Packet&, Bytes raw)> fn) {
    handler_.store(std::make_shared<const std::function<void(const rtp::Packet&, Bytes)>>(std::move(fn)));
  }

 private:
  friend class PeerConnection;
  mutable std::mutex mu_;
  CodecParams codec_;
  std::atomic<uint8_t> pt_{0};
  std::atomic<uint64_t> packets_{0};
  std::atomic<std::shared_ptr<const std::function<void(const rtp::Packet&, Bytes)>>> handler_;
};

using RtcpHandler = std::function<void(const rtcp::View&)>;

class Sender {
 public:
  uint32_t ssrc() const { return ssrc_; }
  uint8_t payload_type() const { return pt_.load(); }
  std::shared_ptr<TrackLocal> track() const { return track_; }
  // RTCP about this sender's stream (PLI, FIR, NACK, REMB, RR blocks): replaceable.
  void on_rtcp(RtcpHandler h) { rtcp_.store(std::make_shared<const RtcpHandler>(std::move(h))); }
  uint64_t packets() const { return packets_.load(); }

 private:
  friend class PeerConnection;
  friend class TrackLocal;
  // Gone: the connection has ended or is destroyed; nothing will ever go out here again.
  enum class Outcome { Sent, Failed, Gone };
  Outcome send(const std::shared_ptr<const SharedPacket>& p, bool retransmit);
  std::weak_ptr<PeerConnection> pc_;
  std::shared_ptr<TrackLocal> track_;
  uint32_t ssrc_ = 0;
  std::atomic<uint8_t> pt_{0};
  std::string mid_;
  std::atomic<std::shared_ptr<const RtcpHandler>> rtcp_;
  std::atomic<uint64_t> packets_{0}, octets_{0};
  std::atomic<uint32_t> last_ts_{0};
  std::mutex nack_mu_;
  // NACK responder, by seq % 4096; video only (audio negotiates no NACK), made on first use.
  static constexpr size_t kHistory = 4096;
  std::unique_ptr<std::array<std::shared_ptr<const SharedPacket>, kHistory>> sent_;
};

class Receiver {
 public:
  std::shared_ptr<RemoteTrack> track() const { return track_; }
  void on_rtcp(RtcpHandler h) { rtcp_.store(std::make_shared<const RtcpHandler>(std::move(h))); }

 private:
  friend class PeerConnection;
  std::shared_ptr<RemoteTrack> track_;
  std::atomic<std::shared_ptr<const RtcpHandler>> rtcp_;
  // Receive statistics and NACK generation (media thread only).
  bool started = false;
  uint16_t max_seq = 0;
  uint32_t cycles = 0;
  uint32_t base_seq = 0;
  uint64_t received = 0;
  uint64_t expected_prior = 0, received_prior = 0;
  double jitter = 0;
  int64_t last_transit = 0;
  bool have_transit = false;
  uint32_t last_sr = 0;
  Clock::time_point last_sr_at{};
  std::map<uint16_t, int> missing;  // seq -> NACKs sent for it
};

class Transceiver {
 public:
  MediaKind kind() const { return kind_; }
  sdp::Direction direction() const { return direction_; }
  const std::string& mid() const { return mid_; }
  std::shared_ptr<Sender> sender() const { return sender_; }
  // Codec preferences for the next offer or answer; an empty list means the engine's.
  void set_codec_preferences(std::vector<CodecParams> prefs) { prefs_ = std::move(prefs); }
  const std::vector<CodecParams>& negotiated() const { return negotiated_; }
  bool stopped() const { return stopped_; }

 private:
  friend class PeerConnection;
  MediaKind kind_ = MediaKind::Audio;
  sdp::Direction direction_ = sdp::Direction::RecvOnly;
  std::string mid_;
  std::vector<CodecParams> prefs_;
  std::vector<CodecParams> negotiated_;  // with the remote's payload types
  std::shared_ptr<Sender> sender_;
  bool ever_sent_ = false;
  bool stopped_ = false;
  bool in_offer_ = false;
};

struct PcHandlers {
  std::function<void(ConnState)> on_state;
  std::function<void(IceState)> on_ice_state;
  // A local candidate ("candidate:..." with mid "0" and index 0); nullopt ends gathering.
  std::function<void(std::optional<std::string>)> on_candidate;
  std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<Receiver>)> on_track;
};

struct PcConfig {
  std::shared_ptr<UdpMux> mux;
  const Engine* engine = &Engine::standard();
  std::vector<IceServer> ice_servers;
  std::vector<Address> candidates;  // host candidates; empty: the mux's own address
  TransportTimings timings;
};

struct PcCounters {
  std::atomic<uint64_t> forwarded{0}, retransmitted{0}, twcc_sent{0}, rr_sent{0}, sr_sent{0}, nack_sent{0};
  std::atomic<uint64_t> dropped_on_purpose{0};
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static std::shared_ptr<PeerConnection> create(PcConfig cfg);
  ~PeerConnection();

  std::shared_ptr<Transceiver> add_transceiver(MediaKind kind, sdp::Direction dir);
  // Reuses a never-sent transceiver of the track's kind (it becomes sendrecv) or adds one.
  std::shared_ptr<Sender> add_track(std::shared_ptr<TrackLocal> track);
  Status remove_track(const std::shared_ptr<Sender>& s);
  // Takes every sender of this connection off its track at once (the senders stay on their
  // transceivers). Closing does it too; a connection being replaced calls it before handing
  // its close to another thread, and the transport's end (closed or failed, e.g. by the
  // peer's close alert) does it on its own.
  void unbind_senders();
  std::vector<std::shared_ptr<Transceiver>> transceivers() const;
  std::vector<std::shared_ptr<Sender>> senders() const;
  std::vector<std::shared_ptr<Receiver>> receivers() const;

  // Each also becomes the local description; gathering completes at once.
  qirova::Result<std::string> create_offer();
  qirova::Result<std::string> create_answer();
  Status set_remote_description(std::string_view type, std::string_view sdp);
  Status add_ice_candidate(std::string_view candidate);
  Status write_rtcp(Bytes compound);
  void close();

  void set_handlers(PcHandlers h);
  ConnState state() const { return transport_->state(); }
  IceState ice_state() const { return transport_->ice_state(); }
  std::string signaling_state() const;
  TransportStats selected_pair() const { return transport_->stats(); }
  const std::vector<IceServer>& ice_servers() const { return cfg_.ice_servers; }
  PcCounters& counters() { return counters_; }
  // Test hook: drop this percentage of forwarded packets before they are sent (kept for NACK).
  void set_drop_percent(int p) { drop_percent_.store(p); }

 private:
  friend class Sender;
  explicit PeerConnection(PcConfig cfg);
  void install_transport_handlers();
  std::vector<std::string> candidate_lines() const;
  sdp::Media media_for(const Transceiver& t, bool offer, const sdp::Media* remote) const;
  sdp::Description local_skeleton() const;
  Status apply_remote_media(const sdp::Description& d, bool is_offer);
  Status bind_senders_locked();
  void remember_remote_ssrcs(const sdp::Description& d);
  void finish_local(const std::string& type);
  void on_rtp(MutBytes d);
  void on_rtcp(MutBytes d);
  void on_tick(Clock::time_point now);
  std::shared_ptr<Receiver> receiver_for(const rtp::Packet& p);
  void note_received(Receiver& r, const rtp::Packet& p, Clock::time_point now);
  void send_feedback(Clock::time_point now);
  void send_reports(Clock::time_point now);
  void send_nacks();
  bool send_plain_rtcp(Writer& w, uint8_t* buf, size_t cap);

  PcConfig cfg_;
  std::shared_ptr<Transport> transport_;
  std::atomic<std::shared_ptr<const PcHandlers>> handlers_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Transceiver>> transceivers_;
  std::unordered_map<uint32_t, std::shared_ptr<Receiver>> receivers_;  // by remote SSRC
  struct RemoteSsrc { std::string mid, stream, track; };
  std::unordered_map<uint32_t, RemoteSsrc> remote_ssrcs_;
  std::string signaling_ = "stable";
  std::optional<sdp::Description> remote_;
  std::optional<sdp::Description> pending_remote_offer_;
  uint64_t session_version_ = 1;
  uint64_t session_id_ = 0;
  bool remote_twcc_ = false;
  uint8_t remote_twcc_id_ = kTwccExtId;
  bool transport_started_ = false;
  uint32_t rtcp_ssrc_ = 0;
  std::string cname_;

  // Media-thread state.
  std::vector<rtcp::TwccArrival> twcc_arrivals_;
  uint32_t twcc_media_ssrc_ = 0;
  uint8_t twcc_fb_count_ = 0;
  Clock::time_point last_nack_{}, last_twcc_{}, last_report_{};
  Clock::time_point epoch_ = Clock::now();

  std::mutex send_mu_;  // transport-wide sequence numbers of sent media
  uint16_t twcc_seq_ = 0;
  std::atomic<int> drop_percent_{0};
  std::atomic<uint32_t> drop_state_{0x12345};
  PcCounters counters_;
};

}  // namespace rtc
