#pragma once
// The records of the voice rooms: members, forwarded tracks, the room's event and query
// records, and the debug snapshot.
#include <atomic>
#include <boost/json/value.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/delivery.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "rtc/peer_connection.h"

namespace qirova::voice {

// Delivers one encoded gateway frame to the session a member joined with; must not block.
// Offers, their candidates and track maps, and the answers to the member's own requests
// are answers (Delivery::Answer); what other members do is an event.
using SendFunc = std::function<void(const std::string& frame, Delivery)>;

// The error StartScreenShare answers for a room or member that is not there.
inline constexpr std::string_view kNotInVoiceRoomCode = "NOT_IN_VOICE_ROOM";
Error ErrNotInVoiceRoom();
bool IsNotInVoiceRoom(const Error& e);

// The durations of the voice rooms; tests shorten them.
struct Timings {
  std::chrono::milliseconds destroy_grace{5000};   // an empty room lives on this long
  std::chrono::milliseconds tick{3000};            // the room's recovery tick
  std::chrono::milliseconds offer_timeout{30000};  // an unanswered offer closes the connection
  rtc::TransportTimings transport;
  // Keyframe requests passed to one track's publisher: minimum gaps by class, normal / storm.
  std::chrono::milliseconds pli_fast{500}, pli_fast_storm{2000}, pli_slow{2000}, pli_slow_storm{5000};
  std::chrono::milliseconds pli_window{60000};  // storm counting window
  int pli_storm_on = 15;                        // more passed requests in the window: storm
  int pli_storm_off = 10;                       // fewer: storm over
  std::chrono::milliseconds pending_pli{2000};  // a new viewer's second keyframe request
  float remb_decay = 0.9f;                      // per recovery tick
  // How long an ingest or capture answer waits for ICE gathering (ours completes at once).
  std::chrono::milliseconds ingest_gather{5000};
};

struct TrackStats {
  std::atomic<int64_t> PacketCount{0};
  std::atomic<int64_t> WriteErrCount{0};
};

// One incoming track the room forwards. Shared by the actor (tables) and the media path
// (counters and LocalRef only).
struct TrackInfo {
  std::shared_ptr<rtc::RemoteTrack> Remote;
  std::shared_ptr<rtc::TrackLocal> Local;
  std::string Kind;  // "audio" or "video"
  uint32_t SSRC = 0;
  std::string ID;  // track key: owner id, colon, track id
  std::shared_ptr<TrackStats> Stats;
  std::string CodecMime;
  rtc::CodecParams CodecParam;
  std::atomic<std::shared_ptr<rtc::TrackLocal>> LocalRef;
  // Arrived on a transceiver a screen start added: gated until it ends (actor only).
  bool Screen = false;
};

// What the handlers of one connection share: the events they post carry it, so that
// a replaced connection can be silenced and its tracks told apart.
struct PcContext {
  std::atomic<bool> detached{false};
  std::mutex mu;
  std::vector<std::shared_ptr<TrackInfo>> tracks;  // tracks received on this connection
  std::vector<std::string> candidates;             // local candidates, sent after the first offer
  bool candidates_sent = false;
};

struct Peer {
  std::string UserID;
  std::string SessionID;
  std::string AttemptID;
  std::shared_ptr<rtc::PeerConnection> PC;
  std::shared_ptr<PcContext> Ctx;
  SendFunc SendFn;
  bool Offered = false;
  bool OfferSentOnce = false;
  bool ScreenSharing = false;
  time::TimePoint OfferedAt{};
  std::set<std::string> ScreenSubs;
  std::set<std::string> ScreenStreamIDs;
  bool CameraOn = false;
  std::set<std::string> CameraStreamIDs;
  int offerFailures = 0;
  std::set<std::string> ScreenMids;   // mids of the receive transceivers screen starts added
  // Starts that came while an offer was out, in their order: each gets its receive
  // transceivers once the answer is applied (a screen video and audio, a camera video).
  enum class Deferred { Screen, Camera };
  std::vector<Deferred> DeferredTransceivers;

  // Clears OfferSentOnce and counts the failure; true when it is the first of a run.
  bool offerFailed() {
    OfferSentOnce = false;
    return ++offerFailures == 1;
  }
};

struct SessionDescription {
  std::string type;
  std::string sdp;
};

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum EventType : int {
  EventPeerJoin = 0,
  EventPeerLeave = 1,
  EventAnswer = 2,
  EventICECandidate = 3,
  EventScreenStart = 4,
  EventScreenStop = 5,
  EventTrackAdded = 6,
  EventTrackRemoved = 7,
  EventWHIPTrackAdded = 9,
  EventWHIPTrackRemoved = 10,
  EventWHIPStatus = 11,
  EventScreenSubscribe = 12,
  EventScreenUnsubscribe = 13,
  EventSidecarTrackAdded = 14,
  EventSidecarTrackRemoved = 15,
  EventSidecarStatus = 16,
  EventPeerConnected = 17,
  EventTrackCodecChanged = 18,
  EventCameraStart = 19,
  EventCameraStop = 20,
};

using ErrReply = std::shared_ptr<std::promise<Status>>;

struct RoomEvent {
  int Type = 0;
  std::string UserID;
  std::string SessionID;
  std::string TargetUserID;
  std::shared_ptr<Peer> NewPeer;
  SessionDescription Answer;
  IceCandidateInit Candidate;
  std::shared_ptr<TrackInfo> Track;
  std::shared_ptr<PcContext> FromCtx;  // the connection that posted a track or state event
  std::string StreamID;
  ErrReply Err;
  // Stream ingest and capture: the publisher's connection, and the streaming flag of a status
  // event (absent: the event is ignored). SessionID names the push or capture connection an
  // ingest or capture event comes from.
  std::shared_ptr<rtc::PeerConnection> PC;
  std::optional<bool> Streaming;
};

enum QueryType : int {
  QueryHasPeer = 0,
  QueryPeerCount = 1,
  QueryUserIDs = 2,
  QueryScreenShareUsers = 3,
  QueryDebugInfo = 4,
  QueryWHIPStreamers = 5,
  QueryTryReserveWHIP = 6,
  QueryReleaseWHIP = 7,
  QueryIsEmpty = 8,
};

struct DebugPeerInfo {
  std::string user_id;
  std::string connection_state;
  std::string signaling_state;
  bool offered = false;
  std::optional<time::TimePoint> offered_at;
  bool screen_sharing = false;
  bool camera_on = false;
  int64_t sender_count = 0;
  int64_t receiver_count = 0;
};

struct DebugTrackInfo {
  std::string id;
  std::string owner_id;
  std::string kind;
  std::string codec;
  uint32_t ssrc = 0;
  int64_t packet_count = 0;
  int64_t write_errors = 0;
};

struct DebugRoomInfo {
  std::string room_id;
  time::TimePoint created_at{};
  int64_t peer_count = 0;
  std::vector<DebugPeerInfo> peers;
  std::vector<DebugTrackInfo> tracks;
};

using QueryAnswer = std::variant<std::monostate, bool, int64_t, std::vector<std::string>, DebugRoomInfo>;

struct RoomQuery {
  int Type = 0;
  std::string UserID;
  std::string DisplayName;
  std::string SessionID;  // the push a stream-ingest reservation belongs to
  std::shared_ptr<std::promise<QueryAnswer>> Reply;
};

// A log attribute value from any text or number.
inline boost::json::value jv(std::string_view s) { return boost::json::string(s); }
inline boost::json::value jv(const std::string& s) { return boost::json::string(s); }
inline boost::json::value jv(const char* s) { return boost::json::string(s); }
template <class T>
boost::json::value jv(const T& v) {
  return boost::json::value(v);
}

// A stream-ingest or capture answer: the session id (the Location's last segment) and the SDP.
struct IngestAnswer {
  std::string session_id;
  std::string sdp;
};

// The owner part of a track key (before the first colon); empty when the key has no colon.
std::string track_owner(std::string_view key);

}  // namespace qirova::voice
