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

  // Ends every stream-ingest push of the room, then lets an empty room be cleaned up.
  // (No ingest exists yet: only the clean-up runs.)
  void StopWHIPInRoom(const std::string& room_id);

  // Stops every room and waits for their actors (shutdown).
  void Shutdown();
  size_t RoomCount() const;

 private:
  struct PendingDestroy {};
  std::shared_ptr<Room> lookup(const std::string& room_id) const;  // under the read lock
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
