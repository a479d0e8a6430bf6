#pragma once
// One live app room: the players of one app channel, its host, the relay of app
// messages. A room task (its own thread) alone reads and changes the room; callers
// post events to its bounded queue. Frames are encoded here in the gateway's
// envelope form and handed to each player's SendFunc, which never blocks.
#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/delivery.h"
#include "common/timeutil.h"
#include "io/app_log.h"
#include "io/storage.h"

namespace qirova::io {

using Frame = std::shared_ptr<const std::string>;
// Delivers one frame to one player: events (other players' messages, joins, leaves) may be
// dropped for a player that is behind; the answers to its join and storage requests may not.
using SendFunc = std::function<void(const Frame&, Delivery)>;

struct Limits {
  int64_t MaxMessageSize = 65536;
  int MaxMessageRate = 30;             // app messages per second per player
  int64_t MaxPayloadPerSec = 524288;   // app message bytes per second per player
  int64_t MaxStorageSize = 5242880;
  int MaxStorageWriteRate = 10;
  // Storage requests per player: a sustained rate and the burst a bucket holds (apps
  // read and write their state in batches), and bytes per second (4 seconds' worth
  // held). 0 turns a limit off.
  int MaxStorageRate = 100;
  int MaxStorageBurst = 500;
  int64_t MaxStoragePayloadPerSec = 1048576;
  // A player's messages and storage requests waiting in the room's queue at once; a
  // further one waits for the player's own earlier ones, never for other players.
  int MaxQueuedPerPlayer = 32;
  int MaxPlayers = 50;
  int MaxRooms = 50;
};

struct RoomTimings {
  std::chrono::milliseconds destroy_after{30000};  // empty room lifetime
  std::chrono::milliseconds post_wait{5000};       // longest wait for room in a full queue
  std::chrono::milliseconds flush_after{5000};     // storage write-back after the first unwritten change
  std::chrono::milliseconds final_retry{100};      // pause between the final write's tries
};

enum class EventType { Join, Leave, Message, Storage, Settings };

struct RoomEvent {
  EventType type = EventType::Leave;
  std::string user_id, name, avatar;
  SendFunc send;  // join: the player's events from then on; join, message, storage: the request's answer
  boost::json::value payload;  // message: {target, target_id, data}; storage: {op, key, value}; settings
  int64_t seq = 0;
  size_t bytes = 0;  // storage: the request's size as the client sent it
};

struct Player {
  std::string id, name, avatar;
  bool is_host = false;
  time::TimePoint joined_at;
};

// Gateway frames built by the room (payload members in key order).
Frame MakeFrame(std::string_view op, const boost::json::value& payload);
Frame NotJoinedStorageRes(std::string_view channel_id, int64_t seq);

class Room;
// What a room needs of the manager: removal of itself (only while it is still the
// channel's room) and the counters.
struct RoomOwner {
  std::function<void(const std::string& channel_id, const Room* room)> destroy;
  std::atomic<int64_t>* active_rooms = nullptr;
  std::atomic<int64_t>* active_players = nullptr;
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  Room(std::string channel_id, std::string app_id, std::string mode, Limits limits, int64_t storage_quota,
       AppLog& log, Storage& storage, RoomTimings timings, RoomOwner owner);
  // Starts the room task (it holds the room alive until it ends).
  void Start();
  // Queues an event: waits while the queue is full, never on a stopped room and never
  // past post_wait. False when the event was not taken.
  bool Post(RoomEvent ev);
  // Raises the stop signal (once).
  void Stop();
  bool Stopped() const;
  const std::string& AppID() const { return app_id_; }
  int64_t StorageQuota() const { return storage_quota_; }
  int PlayerCount() const { return published_players_.load(); }

 private:
  struct Bucket {
    double msgs = 0, bytes = 0;
    std::chrono::steady_clock::time_point at;
    // Takes one request of `bytes` when both fit; refills first (capacities and rates
    // of 0 or below leave that part unlimited).
    bool take(double cap, double rate, double byte_cap, double byte_rate, size_t n);
  };
  static bool perPlayer(const RoomEvent& ev) {
    return ev.type == EventType::Message || ev.type == EventType::Storage;
  }
  void run();
  void dispatch(RoomEvent& ev);
  void handleJoin(RoomEvent& ev);
  void handleLeave(const std::string& user_id);
  void handleMessage(RoomEvent& ev);
  void handleStorage(RoomEvent& ev);
  void storageOp(const SendFunc& reply, const std::string& op, const std::string& key, const boost::json::value& value,
                 int64_t seq);
  void storageAnswer(const SendFunc& reply, int64_t seq, std::string_view error, boost::json::value value);
  void markDirty(const std::string* key);
  // Writes the store back when it has unwritten changes; false while changes remain.
  bool flushCache();
  void finalFlush();
  int64_t quota() const { return storage_quota_ > 0 ? storage_quota_ : storage_.DefaultQuota(); }
  void migrateHost();
  bool admitMessage(const std::string& user_id, size_t bytes);
  bool admitStorage(const std::string& user_id, size_t bytes);
  void sendTo(const std::string& user_id, const Frame& f);
  void sendAllExcept(const std::string& user_id, const Frame& f);
  boost::json::object playerJSON(const Player& p) const;
  boost::json::array playersJSON() const;
  void publish();

  const std::string channel_id_, app_id_, mode_;
  const Limits limits_;
  const int64_t storage_quota_;
  AppLog& log_;
  Storage& storage_;
  const RoomTimings timings_;
  RoomOwner owner_;

  // Queue and stop signal.
  mutable std::mutex qmu_;
  std::condition_variable qcv_;      // the room task waits for events
  std::condition_variable space_cv_; // posters wait for room in the queue
  std::deque<RoomEvent> queue_;
  std::map<std::string, int> queued_;  // per-player events in queue_
  bool stopped_ = false;

  // The room task's own state.
  std::map<std::string, Player> players_;
  std::map<std::string, SendFunc> conns_;
  std::map<std::string, Bucket> buckets_, storage_buckets_;
  std::string host_id_;
  std::optional<std::chrono::steady_clock::time_point> destroy_at_;
  // The channel's store, loaded on the first storage request.
  Store cache_;
  bool cache_loaded_ = false;
  std::set<std::string> dirty_keys_;
  bool dirty_clear_ = false;
  std::optional<std::chrono::steady_clock::time_point> flush_at_;

  std::atomic<int> published_players_{0};
};

}  // namespace qirova::io
