#pragma once
// One voice room: an actor thread that alone owns the room's members, connections and track
// tables. Every other thread reaches it by posting an event (optionally with a reply) or a
// query. Media never passes through the actor: packets go from a member's remote track to
// its forwarding local track on the media thread.
#include <boost/json/object.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "voice/candidates.h"
#include "voice/pli_throttle.h"
#include "voice/types.h"
#include "voice/whip_sessions.h"

namespace qirova::voice {

struct RoomCallbacks {
  std::function<void(const std::string& room, const std::string& publisher, const std::string& display_name,
                     bool streaming)>
      onWHIPStatus;
  std::function<void(const std::string& room, const std::string& user, const std::string& action)> onScreenState;
  std::function<void(const std::string& room, const std::string& user, const std::string& action,
                     const std::string& stream_id)>
      onCameraState;
  std::function<void(const std::string& room, const std::string& user, const std::string& action)> onVoiceState;
  std::function<void(const std::string& room)> onRoomEmpty;  // called on a thread of its own
};

// What every connection of every room is built from (the shared media port and engine).
struct MediaSetup {
  std::shared_ptr<rtc::UdpMux> mux;
  HostCandidates candidates;  // read anew for every connection
  std::vector<rtc::IceServer> ice_servers;
  const rtc::Engine* engine = &rtc::Engine::standard();
};

// The gateway frame {"v":1,"op":op,"d":<payload json>}.
std::string newEnvelope(std::string_view op, std::string_view payload_json);

class Room : public std::enable_shared_from_this<Room> {
 public:
  static constexpr size_t kEventQueue = 256;
  static constexpr size_t kQueryQueue = 16;

  static std::shared_ptr<Room> NewRoom(std::string id, MediaSetup media, RoomCallbacks cb, Timings t);
  ~Room();  // stops the actor and waits for it (unless called on the actor itself)
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const std::string ID;
  const time::TimePoint CreatedAt;

  // With a reply queue: waits while the queue is full. Without: dropped when full.
  void Send(RoomEvent ev);
  // Waits while the query queue is full, then for the answer.
  QueryAnswer Query(int type, std::string user_id = {}, std::string display_name = {}, std::string session_id = {});
  void Stop();
  // Waits until the actor has drained and ended (bounded by the caller's patience: it ends
  // promptly once stopped).
  void Join();

  Result<std::shared_ptr<Peer>> AddPeer(const std::string& user_id, const std::string& session_id,
                                        const std::string& attempt_id, SendFunc send);
  bool IsEmpty();
  bool HasPeer(const std::string& user_id);
  int64_t PeerCount();
  std::vector<std::string> GetUserIDs();
  std::vector<std::string> GetScreenShareUsers();
  std::vector<std::string> GetWHIPStreamers();
  DebugRoomInfo DebugInfo();
  void RemovePeer(const std::string& user_id);
  Status HandleAnswer(const std::string& user_id, SessionDescription answer);
  void HandleICECandidate(const std::string& user_id, IceCandidateInit c);
  Status StartScreenShare(const std::string& user_id);
  void StopScreenShare(const std::string& user_id);
  Status StartCamera(const std::string& user_id, const std::string& stream_id);
  void StopCamera(const std::string& user_id);
  void SubscribeScreen(const std::string& viewer_id, const std::string& sharer_id);
  void UnsubscribeScreen(const std::string& viewer_id, const std::string& sharer_id);

  // Stream ingest: the answerer connection of one push, recorded in `sessions` under
  // `session_id` (the id its reservation was taken with). ErrWHIPStoppedDuringSetup when the
  // session was stopped while it was built.
  Result<IngestAnswer> AddWHIPPeer(const std::string& publisher_id, const std::string& session_id,
                                   const std::string& offer, const std::shared_ptr<WHIPManager>& sessions);
  // A capture sidecar's answerer connection for a member; its tracks become the member's screen.
  Result<IngestAnswer> AddSidecarPeer(const std::string& user_id, const std::string& offer);

  // Test hook: events dropped because the queue was full.
  uint64_t droppedEvents() const { return dropped_.load(); }

 private:
  Room(std::string id, MediaSetup media, RoomCallbacks cb, Timings t);
  struct Item;

  // ---- actor ----
  void run();
  void drainAndExit();
  void dispatch(RoomEvent& ev);
  void handleQuery(RoomQuery& q);
  void handleRecoveryTick();
  void logPeerHealth();
  void handlePeerConnected(const RoomEvent& ev);
  void sendToUser(const std::string& user_id, std::string_view op, const boost::json::object& payload,
                  Delivery delivery);
  void scheduleRoomCleanupIfEmpty();
  bool emptyNow() const;
  DebugRoomInfo debugInfo() const;

  // member handlers
  void handlePeerJoin(RoomEvent& ev);
  void handlePeerLeave(const std::string& user_id, const std::string& session_id, const ErrReply& err);
  void handleAnswer(RoomEvent& ev);
  void handleICECandidate(const RoomEvent& ev);
  void handleTrackAdded(const RoomEvent& ev);
  void handleTrackRemoved(const RoomEvent& ev);
  void resetPeerOrClose(const std::shared_ptr<Peer>& p);

  // screens, cameras, subscriptions
  void handleScreenStart(const RoomEvent& ev);
  void handleScreenStop(const RoomEvent& ev);
  void handleCameraStart(const RoomEvent& ev);
  void handleCameraStop(const RoomEvent& ev);
  void handleScreenSubscribe(const RoomEvent& ev);
  void handleScreenUnsubscribe(const RoomEvent& ev);
  std::shared_ptr<rtc::Transceiver> addRecvVideo(Peer& p);
  void addDeferredTransceivers(Peer& p);

  // keyframes and RTCP relay
  void drainSenderRTCP(const std::shared_ptr<rtc::Sender>& sender, const std::shared_ptr<rtc::PeerConnection>& publisher,
                       const std::string& key, uint32_t ssrc, bool fast);
  bool shouldSendPLI(const std::string& key, bool fast);
  void sendImmediatePLI(const std::string& owner);
  void processPendingPLI();
  void clearTrackPLIState(const std::string& key);
  void handleTrackCodecChanged(const RoomEvent& ev);
  void detachLocalFromViewers(const std::shared_ptr<rtc::TrackLocal>& local);
  std::shared_ptr<rtc::PeerConnection> publisherPC(const std::string& owner) const;
  void dropTrackKey(const std::string& key);

  // connections
  Result<std::shared_ptr<rtc::PeerConnection>> newPeerConnection();
  void installPcHandlers(const std::shared_ptr<rtc::PeerConnection>& pc, const std::shared_ptr<PcContext>& ctx,
                         const std::string& user_id, const std::string& session_id);
  void startForwarding(const std::shared_ptr<rtc::RemoteTrack>& remote, const std::shared_ptr<PcContext>& ctx,
                       const std::string& user_id);
  Status resetPeerPC(const std::shared_ptr<Peer>& p);
  void dropTracksReceivedOn(const std::shared_ptr<PcContext>& ctx, const std::string& user_id);
  void post(RoomEvent ev);  // from media threads: never waits
  // Media-thread state of one forwarding path (a remote track to its local track).
  struct ForwardState {
    int64_t failures = 0;  // consecutive failed writes
    bool ended = false;
    std::string remembered_mime;
  };
  // Writes one incoming packet to the path's local track on the media thread. Failures
  // are counted and logged (messages start with `source`: "Voice", "WHIP", "Sidecar");
  // a long unbroken run of them ends the path and tells the room the track is gone.
  // False when the packet did not go out.
  static bool forwardPacket(const std::weak_ptr<Room>& room, ForwardState& st, const std::shared_ptr<TrackInfo>& info,
                            std::span<const uint8_t> raw, std::string_view source, const std::string& user);

  // stream ingest and capture sidecars (room_ingest.cpp, room_whip.cpp, room_sidecar.cpp)
  Result<std::shared_ptr<rtc::PeerConnection>> newAnswererConnection();
  // The end of gathering, reported by the connection's candidate handler.
  struct Gathering {
    std::promise<void> done;
    std::once_flag once;
    void finish() {
      std::call_once(once, [&] { done.set_value(); });
    }
  };
  Result<std::string> answerOffer(rtc::PeerConnection& pc, const std::string& offer, Gathering& g);
  void startIngestForwarding(const std::shared_ptr<rtc::RemoteTrack>& remote, const std::shared_ptr<rtc::PeerConnection>& pc,
                             const std::string& owner, const std::string& session_id, bool whip);
  void handleWHIPTrackAdded(const RoomEvent& ev);
  void handleWHIPTrackRemoved(const RoomEvent& ev);
  void handleWHIPStatus(const RoomEvent& ev);
  void broadcastWHIPStatusActor(const std::string& publisher_id, bool streaming);
  void handleSidecarTrackAdded(const RoomEvent& ev);
  void handleSidecarTrackRemoved(const RoomEvent& ev);
  void handleSidecarStatus(const RoomEvent& ev);
  void stopSidecarActor(const std::string& user_id);
  void dropSidecarOnLeave(const std::string& user_id);
  void announceSidecar(const std::string& user_id, bool start);

  // sync run
  void signalAllPeersActor();
  bool syncPeersActor();
  bool syncOnePeer(const std::shared_ptr<Peer>& p, const std::set<std::string>& cameraStreams,
                   const std::set<std::string>& screenStreams, bool& endPass);
  void makeOffer(const std::shared_ptr<Peer>& p, bool changed, bool& wantMore);
  boost::json::object trackMap(const std::shared_ptr<Peer>& p, const std::set<std::string>& cameraStreams);
  enum class TrackClass { Open, Camera, Gated };
  TrackClass classify(const std::string& key, const rtc::TrackLocal& local, const std::set<std::string>& cameraStreams,
                      const std::set<std::string>& screenStreams) const;

  MediaSetup media_;
  RoomCallbacks cb_;
  Timings timings_;

  // queues
  std::mutex mu_;
  std::condition_variable cv_;        // the actor waits for work
  std::condition_variable cv_space_;  // posters wait for room in a queue
  std::deque<RoomEvent> events_;
  std::deque<RoomQuery> queries_;
  bool stop_ = false;
  bool ended_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread actor_;
  std::thread::id actor_id_;
  std::mt19937 rng_{std::random_device{}()};

  // actor-owned state
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::map<std::string, std::shared_ptr<rtc::PeerConnection>> whipPCs;
  std::map<std::string, std::shared_ptr<rtc::PeerConnection>> sidecarPCs;
  std::map<std::string, std::shared_ptr<rtc::TrackLocal>> trackLocals;
  std::map<std::string, std::string> trackKinds;
  std::map<std::string, uint32_t> trackSSRCs;
  std::map<std::string, std::shared_ptr<TrackInfo>> trackInfos;
  std::string whipDisplayName;
  std::string whipReserved;
  std::string whipSession;     // the push holding the reservation; its events alone count
  bool whipAnnounced = false;  // WHIP_STATUS streaming true went out for whipSession
  // The current capture sidecar of each member, from its answer until it ends.
  struct Sidecar {
    std::string id;  // session id: events from any other connection are stale
    std::shared_ptr<rtc::PeerConnection> pc;
    std::vector<std::shared_ptr<TrackInfo>> tracks;
    std::set<std::string> streams;
    bool announced = false;      // the share was announced (first track)
    bool markedSharing = false;  // the sidecar, not a browser share, made the member a sharer
  };
  std::map<std::string, Sidecar> sidecars;
  std::map<std::string, std::vector<std::string>> pendingConnectedPLI;
  std::optional<std::map<std::string, std::set<std::string>>> savedScreenSubs;
  int64_t tickCount = 0;
  std::map<std::string, time::TimePoint> pendingPLI;

  // shared with the media threads' RTCP relay
  std::mutex pliMu;
  PliThrottle pliThrottle{timings_};  // lastPLI, pliCount, pliStorm
  std::map<std::string, float> maxREMB;
  std::map<std::string, uint8_t> firSeq;
};

}  // namespace qirova::voice
