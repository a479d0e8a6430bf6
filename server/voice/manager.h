#pragma once
// The one voice manager of the process: room ids to rooms, admissions that keep a room alive
// while they run, destruction of a room that stayed empty for the grace period, and one
// operation per client action. It never touches a room's state itself: it posts to the
// room's actor and, for most operations, waits for the reply while holding its read lock.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/scheduler.h"
#include "voice/room.h"

namespace qirova::voice {

struct ManagerOptions {
  MediaSetup media;
  Timings timings;
};

struct JoinResult {
  std::shared_ptr<Room> room;
  std::shared_ptr<Peer> peer;
};

class Manager {
 public:
  explicit Manager(ManagerOptions opt);
  ~Manager();  // Shutdown()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installed once at start-up, before the first room exists.
  void SetWHIPStatusCallback(decltype(RoomCallbacks::onWHIPStatus) fn) { cb_.onWHIPStatus = std::move(fn); }
  void SetScreenStateCallback(decltype(RoomCallbacks::onScreenState) fn) { cb_.onScreenState = std::move(fn); }
  void SetCameraStateCallback(decltype(RoomCallbacks::onCameraState) fn) { cb_.onCameraState = std::move(fn); }
  void SetVoiceStateCallback(decltype(RoomCallbacks::onVoiceState) fn) { cb_.onVoiceState = std::move(fn); }

  Result<JoinResult> Join(const std::string& room_id, const std::string& user_id, const std::string& session_id,
                          const std::string& attempt_id, SendFunc send);
  void Leave(const std::string& room_id, const std::string& user_id);
  Status HandleAnswer(const std::string& room_id, const std::string& user_id, SessionDescription answer);
  Status HandleICECandidate(const std::string& room_id, const std::string& user_id, IceCandidateInit c);

  // ErrNotInVoiceRoom when the room is gone.
  Status StartScreenShare(const std::string& room_id, const std::string& user_id);
  void StopScreenShare(const std::string& room_id, const std::string& user_id);
  // No error when the room is gone.
  Status StartCamera(const std::string& room_id, const std::string& user_id, const std::string& stream_id);
  void StopCamera(const std::string& room_id, const std::string& user_id);
  void SubscribeScreen(const std::string& room_id, const std::string& viewer_id, const std::string& sharer_id);
  void UnsubscribeScreen(const std::string& room_id, const std::string& viewer_id, const std::string& sharer_id);

  std::vector<std::string> GetRoomUsers(const std::string& room_id);
  std::vector<std::string> GetScreenShareUsers(const std::string& room_id);
  std::vector<std::string> GetWHIPStreamers(const std::string& room_id);
  std::map<std::string, std::vector<std::string>> RoomMembers();
  std::string GetUserVoiceChannel(const std::string& user_id);
  std::optional<time::TimePoint> GetRoomCreatedAt(const std::string& room_id);
  int64_t TotalPeerCount();
  int64_t TotalScreenShareCount();
  std::optional<DebugRoomInfo> GetDebugInfo(const std::string& room_id);
  std::vector<DebugRoomInfo> GetAllDebugInfo();

  // ---- stream ingest (manager_ingest.cpp) ----
  // Takes the channel's one ingest slot for a new push; its session id, or nullopt when the
  // slot is taken. The room is made when missing.
  std::optional<std::string> TryReserveWHIP(const std::string& channel_id, const std::string& publisher_id,
                                            const std::string& display_name);
  // Builds the reserved push; ErrWHIPStoppedDuringSetup when a stop ran meanwhile.
  Result<IngestAnswer> HandleWHIP(const std::string& channel_id, const std::string& publisher_id,
                                  const std::string& session_id, const std::string& offer);
  // Gives the slot back after a failed set-up (only the push that holds it can).
  void ReleaseWHIPReservation(const std::string& channel_id, const std::string& publisher_id,
                              const std::string& session_id);
  void StopWHIP(const std::string& session_id);
  // False when the session is unknown or belongs to another channel.
  bool StopWHIPForChannel(const std::string& channel_id, const std::string& session_id);
  // Ends every stream-ingest push of the room, then lets an empty room be cleaned up.
  void StopWHIPInRoom(const std::string& room_id);
  const std::shared_ptr<WHIPManager>& whipSessions() const { return whip_; }

  // ---- capture sidecars ----
  // A member's sidecar offer for the room it is in; never makes a room.
  Result<IngestAnswer> HandleSidecarScreen(const std::string& channel_id, const std::string& user_id,
                                           const std::string& offer);
  // Ends the user's running sidecar, wherever the user is; nothing when none runs.
  void StopSidecarScreen(const std::string& user_id);

  // Stops every room and waits for their actors (shutdown).
  void Shutdown();
  size_t RoomCount() const;

 private:
  struct PendingDestroy {};
  // endAdmit runs exactly once on every way out of an admission's work.
  struct AdmitGuard {
    Manager* m;
    const std::string& id;
    bool done = false;
    void end() {
      if (!done) done = true, m->endAdmit(id);
    }
    ~AdmitGuard() { end(); }
  };
  std::shared_ptr<Room> lookup(const std::string& room_id) const;  // under the read lock
  // Under the write lock: cancels a pending destruction, finds or makes the room (logging
  // `created` with its "channel") and raises its admission count; endAdmit lowers it.
  std::shared_ptr<Room> admitLocked(const std::string& room_id, std::string_view created);
  void stopWHIPSession(const WHIPSession& s);
  void endAdmit(const std::string& room_id);
  void cancelDestroyTimerLocked(const std::string& room_id);
  void cleanupEmptyRoom(const std::string& room_id);
  void destroyEmptyRoomAfterGrace(const std::string& room_id, const std::shared_ptr<PendingDestroy>& rec);

  ManagerOptions opt_;
  RoomCallbacks cb_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
  std::unordered_map<std::string, int> pendingAdmits_;
  std::unordered_map<std::string, std::shared_ptr<PendingDestroy>> destroyTimers_;
  std::shared_ptr<WHIPManager> whip_ = std::make_shared<WHIPManager>();
  // Room-empty notices run on threads of their own and may outlive the manager.
  struct Guard {
    std::shared_mutex mu;
    Manager* mgr = nullptr;
  };
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  Scheduler timers_;
};

// The debug snapshot as the gateway sends it.
boost::json::object DebugRoomJSON(const DebugRoomInfo& d);

}  // namespace qirova::voice
