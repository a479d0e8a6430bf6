/*
 * Runs one room on a thread of its own: Post queues events from other threads and run handles them
 * one at a time, so players, connections, rate buckets and the storage cache are used without a
 * lock. The mutex qmu_ guards the queue, the per-player counts and the stop flag. The first
 * admitted, well-formed storage request loads the channel's store into a cache; later operations
 * work on that cache, and a delayed write-back or the final flush saves it. A room ends through
 * Stop, or by itself after standing empty for the destroy delay.
 */
#include "io/room.h"

#include <boost/json.hpp>
#include <thread>

#include "common/encoding.h"
#include "common/text_guard.h"
#include "common/log.h"

namespace qirova::io {
namespace json = boost::json;

namespace {

constexpr size_t kQueueCap = 256;

std::string who(const Player& p) { return "user:" + p.name + "(uid:" + p.id + ")"; }

}  // namespace

// The envelope is serialized once and held as shared constant text, so one frame can go to many
// players without being rebuilt. Mending the finished text covers strings at any depth of the
// payload.
Frame MakeFrame(std::string_view op, const json::value& payload) {
  json::object env;
  env["v"] = 1;
  env["op"] = op;
  env["d"] = payload;
  std::string text = json::serialize(env);
  str::mend_utf8(text);  // names and values from older rows may hold invalid bytes
  return std::make_shared<const std::string>(std::move(text));
}

// Has the same members as the replies of storageAnswer but needs no Room, so a client reads one
// shape in either case.
Frame NotJoinedStorageRes(std::string_view channel_id, int64_t seq) {
  return MakeFrame("IO_STORAGE_RES", json::object{{"channel_id", channel_id},
                                                  {"error", "not joined"},
                                                  {"seq", seq},
                                                  {"status", "error"},
                                                  {"value", nullptr}});
}

// The quota is capped at kMaxStorageQuota whatever the caller asks for. No thread runs and no
// counter moves until Start.
Room::Room(std::string channel_id, std::string app_id, std::string mode, Limits limits, int64_t storage_quota,
           AppLog& log, Storage& storage, RoomTimings timings, RoomOwner owner)
    : channel_id_(std::move(channel_id)),
      app_id_(std::move(app_id)),
      mode_(std::move(mode)),
      limits_(limits),
      storage_quota_(std::min(storage_quota, kMaxStorageQuota)),
      log_(log),
      storage_(storage),
      timings_(timings),
      owner_(std::move(owner)) {}

// The thread holds a shared_ptr to the room, which keeps it alive until run returns; the room must
// therefore already be owned by one. Call this once, since a second thread would share state that
// has no lock. Counting before the thread starts keeps the decrement at the end of run from coming
// first.
void Room::Start() {
  if (owner_.active_rooms) ++*owner_.active_rooms;
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

// Waits up to post_wait for a place, then drops the event and returns false. True means queued,
// not handled: a later Stop still discards events that are waiting.
bool Room::Post(RoomEvent ev) {
  std::unique_lock lk(qmu_);
  const bool counted = perPlayer(ev) && limits_.MaxQueuedPerPlayer > 0;
  auto fits = [&] {
    // A stopped room counts as having a place so that waiting posters wake at once; the check
    // after the wait then refuses them.
    if (stopped_) return true;
    if (queue_.size() >= kQueueCap) return false;
    if (!counted) return true;
    auto it = queued_.find(ev.user_id);
    return it == queued_.end() || it->second < limits_.MaxQueuedPerPlayer;
  };
  bool room = space_cv_.wait_for(lk, timings_.post_wait, fits);
  if (stopped_) return false;
  if (!room) {
    log::warn("[IO] room queue full, event dropped", {{"channel_id", json::value(channel_id_)}});
    return false;
  }
  // The count goes up before the move, which may leave ev.user_id empty.
  if (counted) ++queued_[ev.user_id];
  queue_.push_back(std::move(ev));
  qcv_.notify_one();
  return true;
}

// Does not wait for the room thread: run notices the flag, discards what is queued and makes the
// final flush afterwards.
void Room::Stop() {
  std::lock_guard lk(qmu_);
  stopped_ = true;
  qcv_.notify_all();
  space_cv_.notify_all();
}

bool Room::Stopped() const {
  std::lock_guard lk(qmu_);
  return stopped_;
}

// Each pass sleeps until an event, the stop flag or a deadline, then picks one piece of work under
// the lock. The work itself runs after the lock is released, so posters are not held up by a slow
// save or send.
void Room::run() {
  using clock = std::chrono::steady_clock;
  log_.Info(app_id_, channel_id_, "ROOM_CREATE");
  for (;;) {
    RoomEvent ev;
    bool flush = false;
    {
      std::unique_lock lk(qmu_);
      auto ready = [&] { return stopped_ || !queue_.empty(); };
      // Sleeps until the nearer deadline: with the destroy due in 30 seconds and a write-back in
      // 5, it wakes after 5.
      std::optional<clock::time_point> wake = destroy_at_;
      if (flush_at_ && (!wake || *flush_at_ < *wake)) wake = flush_at_;
      if (wake) qcv_.wait_until(lk, *wake, ready);
      else qcv_.wait(lk, ready);
      if (stopped_) break;
      auto now_t = clock::now();
      // A due write-back goes first, so a busy queue never postpones it.
      if (flush_at_ && now_t >= *flush_at_) {
        flush = true;
      } else if (queue_.empty()) {
        // The destroy deadline passed with nothing queued: the room stops taking
        // events before it leaves the registry, so no event can land in it after.
        if (destroy_at_ && now_t >= *destroy_at_ && players_.empty()) {
          stopped_ = true;
          space_cv_.notify_all();
          // The callback runs without the lock, so it may call Stop or Stopped on this room, which
          // take the same mutex.
          lk.unlock();
          if (owner_.destroy) owner_.destroy(channel_id_, this);
          break;
        }
        continue;
      } else {
        // A queued event goes ahead of a destroy deadline that has passed, so a Join already
        // waiting cancels the destroy instead of being lost.
        ev = std::move(queue_.front());
        queue_.pop_front();
        // Undoes the count made in Post. Dropping the entry at zero keeps the map down to players
        // with events still queued.
        if (auto it = queued_.find(ev.user_id); it != queued_.end() && perPlayer(ev) && --it->second <= 0)
          queued_.erase(it);
        // Posters may wait on the whole queue or on their own share of it.
        space_cv_.notify_all();
      }
    }
    if (flush) {
      // Reset before the flush, because a failed flushCache sets a new deadline for the retry and
      // a later reset would erase it.
      flush_at_.reset();
      flushCache();
      continue;
    }
    dispatch(ev);
  }
  {
    // Both ways out of the loop come through here, so posters still waiting are released and
    // leftover events are discarded.
    std::lock_guard lk(qmu_);
    stopped_ = true;
    queue_.clear();
    queued_.clear();
    space_cv_.notify_all();
  }
  flush_at_.reset();
  destroy_at_.reset();
  finalFlush();
  // Players still present get no Leave event any more, so their share of the common count is taken
  // off in one step.
  if (owner_.active_players) *owner_.active_players -= int64_t(players_.size());
  log_.Info(app_id_, channel_id_, "ROOM_DESTROY");
  if (owner_.active_rooms) --*owner_.active_rooms;
}

void Room::dispatch(RoomEvent& ev) {
  switch (ev.type) {
    case EventType::Join: return handleJoin(ev);
    case EventType::Leave: return handleLeave(ev.user_id);
    case EventType::Message: return handleMessage(ev);
    case EventType::Storage: return handleStorage(ev);
    case EventType::Settings:
      for (auto& [uid, send] : conns_)
        send(MakeFrame("IO_SETTINGS_CHANGE", json::object{{"channel_id", channel_id_}, {"settings", ev.payload}}),
             Delivery::Event);
      return;
  }
}

json::object Room::playerJSON(const Player& p) const {
  // Members in key order ("JoinedAt" sorts before the lower-case keys).
  json::object o;
  o["JoinedAt"] = time::format_rfc3339_nano(p.joined_at);
  o["avatar"] = p.avatar;
  o["id"] = p.id;
  o["is_host"] = p.is_host;
  o["name"] = p.name;
  return o;
}

json::array Room::playersJSON() const {
  json::array a;
  for (auto& [id, p] : players_) a.push_back(playerJSON(p));
  return a;
}

// Must follow every change in the size of players_, as it does on a new join and on a leave.
void Room::publish() { published_players_ = int(players_.size()); }

// An unknown id is ignored without a reply, so a unicast to a player who has just left simply
// vanishes.
void Room::sendTo(const std::string& user_id, const Frame& f) {
  auto it = conns_.find(user_id);
  if (it != conns_.end() && it->second) it->second(f, Delivery::Event);
}

void Room::sendAllExcept(const std::string& user_id, const Frame& f) {
  for (auto& [uid, send] : conns_)
    if (uid != user_id && send) send(f, Delivery::Event);
}

void Room::handleJoin(RoomEvent& ev) {
  // Cancels a destroy that was set when the last player left.
  destroy_at_.reset();
  auto joined = [&](const Player& me) {
    return MakeFrame("IO_JOINED", json::object{{"app_id", app_id_},
                                               {"channel_id", channel_id_},
                                               {"host_id", host_id_},
                                               {"me", playerJSON(me)},
                                               {"mode", mode_},
                                               {"players", playersJSON()}});
  };
  // A second join by the same id is a reconnect: name, avatar and connection are replaced, while
  // host role, join time and rate buckets stay. The others are not told and the player count does
  // not move.
  if (auto it = players_.find(ev.user_id); it != players_.end()) {
    it->second.name = ev.name;
    it->second.avatar = ev.avatar;
    conns_[ev.user_id] = ev.send;
    if (ev.send) ev.send(joined(it->second), Delivery::Answer);
    return;
  }
  // Tested after the reconnect case, so a member of a full room can come back: with a limit of 4
  // and four players, a fifth id is refused but any of the four gets in. A limit of zero or less
  // means no cap.
  if (limits_.MaxPlayers > 0 && int(players_.size()) >= limits_.MaxPlayers) {
    if (ev.send)
      ev.send(MakeFrame("IO_ERROR", json::object{{"channel_id", channel_id_},
                                                 {"code", "ROOM_FULL"},
                                                 {"error", "Room is full"},
                                                 {"seq", 0}}),
              Delivery::Answer);
    if (players_.empty()) destroy_at_ = std::chrono::steady_clock::now() + timings_.destroy_after;
    return;
  }
  Player p{ev.user_id, ev.name, ev.avatar, false, time::now()};
  if (players_.empty() && mode_ == "host-authoritative") {
    p.is_host = true;
    host_id_ = p.id;
  }
  // Stored before the reply is built, so the player list in IO_JOINED includes the newcomer.
  players_[p.id] = p;
  conns_[p.id] = ev.send;
  if (owner_.active_players) ++*owner_.active_players;
  publish();
  log_.Info(app_id_, channel_id_, "PLAYER_JOIN", who(p));
  if (ev.send) ev.send(joined(p), Delivery::Answer);
  sendAllExcept(p.id, MakeFrame("IO_PLAYER_JOIN", json::object{{"channel_id", channel_id_}, {"player", playerJSON(p)}}));
}

// An unknown id returns at once, so a repeated leave cannot lower the shared count twice.
void Room::handleLeave(const std::string& user_id) {
  auto it = players_.find(user_id);
  if (it == players_.end()) return;
  // Copied because erase destroys the record, while the log line and the host check still need it.
  Player gone = it->second;
  players_.erase(it);
  conns_.erase(user_id);
  buckets_.erase(user_id);
  storage_buckets_.erase(user_id);
  if (owner_.active_players) --*owner_.active_players;
  publish();
  log_.Info(app_id_, channel_id_, "PLAYER_LEAVE", who(gone));
  // The leaver's connection is already gone, so this reaches those who remain. It goes out before
  // any host change, so clients see the departure first.
  sendAllExcept("", MakeFrame("IO_PLAYER_LEAVE", json::object{{"channel_id", channel_id_}, {"player_id", user_id}}));
  if (gone.id == host_id_ && !players_.empty() && mode_ == "host-authoritative") migrateHost();
  if (players_.empty()) destroy_at_ = std::chrono::steady_clock::now() + timings_.destroy_after;
}

// The player with the earliest join time takes over; on equal times the first one met stays, as
// the comparison is strict. A reconnect keeps its join time and so its place in line.
void Room::migrateHost() {
  const Player* best = nullptr;
  for (auto& [id, p] : players_)
    if (!best || p.joined_at < best->joined_at) best = &p;
  if (!best) return;
  std::string next = best->id;
  for (auto& [id, p] : players_) p.is_host = id == next;
  host_id_ = next;
  log_.Warn(app_id_, channel_id_, "HOST_MIGRATE", "to:" + players_[next].name + "(uid:" + next + ")");
  sendAllExcept("", MakeFrame("IO_HOST_CHANGE", json::object{{"channel_id", channel_id_}, {"new_host_id", next}}));
}

bool Room::Bucket::take(double cap, double rate, double byte_cap, double byte_rate, size_t n) {
  auto now_t = std::chrono::steady_clock::now();
  if (at == std::chrono::steady_clock::time_point{}) {
    msgs = cap;
    bytes = byte_cap;
  } else {
    double secs = std::chrono::duration<double>(now_t - at).count();
    msgs = std::min(cap, msgs + secs * rate);
    bytes = std::min(byte_cap, bytes + secs * byte_rate);
  }
  // Moved forward on a refusal too; nothing is lost, since the refill up to now has already been
  // added.
  at = now_t;
  // A rate of zero switches that limit off. A refusal takes no tokens, and both limits must pass
  // before either is charged.
  if ((rate > 0 && msgs < 1) || (byte_rate > 0 && bytes < double(n))) return false;
  msgs -= 1;
  bytes -= double(n);
  return true;
}

bool Room::admitMessage(const std::string& user_id, size_t bytes) {
  double rate = limits_.MaxMessageRate, byte_rate = double(limits_.MaxPayloadPerSec);
  return buckets_[user_id].take(rate, rate, byte_rate, byte_rate, bytes);
}

// Kept apart from the message buckets and more tolerant of bursts: with rate 5 and burst 20,
// twenty requests pass at once and then five a second. Four seconds' worth of bytes may be saved
// up.
bool Room::admitStorage(const std::string& user_id, size_t bytes) {
  double rate = limits_.MaxStorageRate, byte_rate = double(limits_.MaxStoragePayloadPerSec);
  return storage_buckets_[user_id].take(std::max<double>(rate, limits_.MaxStorageBurst), rate, 4 * byte_rate,
                                        byte_rate, bytes);
}

void Room::handleMessage(RoomEvent& ev) {
  if (!players_.contains(ev.user_id) || !ev.payload.is_object()) return;
  const auto& o = ev.payload.get_object();
  auto text = [&](std::string_view k) -> std::string {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto* tv = o.if_contains("target");
  auto* iv = o.if_contains("target_id");
  // A target of the wrong type drops the message before it is charged; null reads as absent.
  if ((tv && !tv->is_string() && !tv->is_null()) || (iv && !iv->is_string() && !iv->is_null())) return;
  json::value data = o.contains("data") ? o.at("data") : json::value(nullptr);
  // The charge is the size of data written out again as JSON, not of the whole incoming message.
  size_t bytes = json::serialize(data).size();
  if (!admitMessage(ev.user_id, bytes)) {
    Frame refused =
        MakeFrame("ERROR", json::object{{"code", "RATE_LIMITED"}, {"message", "Too many app messages: slow down"}});
    if (ev.send) ev.send(refused, Delivery::Answer);
    else sendTo(ev.user_id, refused);
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The sender id comes from the event and not from the payload, so a client cannot name another
  // player as the source.
  Frame f = MakeFrame("IO_MESSAGE", json::object{{"channel_id", channel_id_},
                                                 {"data", std::move(data)},
                                                 {"from", ev.user_id},
                                                 {"timestamp", int64_t(ms.count())}});
  std::string target = text("target"), target_id = text("target_id");
  // Broadcast skips the sender, but a host that addresses "host" gets its own message back. An
  // unknown target sends nothing, though the message has already been charged.
  if (target == "broadcast") sendAllExcept(ev.user_id, f);
  else if (target == "unicast" && !target_id.empty()) sendTo(target_id, f);
  else if (target == "host" && !host_id_.empty()) sendTo(host_id_, f);
}

// An empty error means success; the status member is derived from it.
void Room::storageAnswer(const SendFunc& reply, int64_t seq, std::string_view error, json::value value) {
  if (!reply) return;
  reply(MakeFrame("IO_STORAGE_RES", json::object{{"channel_id", channel_id_},
                                                       {"error", error},
                                                       {"seq", seq},
                                                       {"status", error.empty() ? "ok" : "error"},
                                                       {"value", std::move(value)}}),
        Delivery::Answer);
}

void Room::handleStorage(RoomEvent& ev) {
  if (!players_.contains(ev.user_id)) {
    if (ev.send) ev.send(NotJoinedStorageRes(channel_id_, ev.seq), Delivery::Answer);
    return;
  }
  // The request's members: op and key must be text (null reads as ""), value any JSON.
  const json::object* o = ev.payload.if_object();
  auto text = [&](std::string_view k, std::string& out) {
    auto* v = o->if_contains(k);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
  };
  // Charged before the payload is checked, so malformed requests use up the allowance too.
  // Non-members were answered above and never get a bucket.
  if (!admitStorage(ev.user_id, ev.bytes))
    return storageAnswer(ev.send, ev.seq, "too many storage requests: slow down", nullptr);
  std::string op, key;
  // The test of o has to come first, because text dereferences it.
  if (!o || !text("op", op) || !text("key", key)) return storageAnswer(ev.send, ev.seq, "invalid payload", nullptr);
  // Loading waits for the first request that needs it. A failure leaves cache_loaded_ false, so
  // the next request tries again.
  if (!cache_loaded_) {
    auto loaded = storage_.LoadAll(channel_id_);
    if (!loaded) {
      log_.Warn(app_id_, channel_id_, "STORAGE_LOAD_FAILED", loaded.error().message);
      return storageAnswer(ev.send, ev.seq, "storage unavailable", nullptr);
    }
    cache_ = std::move(*loaded);
    cache_loaded_ = true;
  }
  // Stands in for a missing value, so a set without one stores null.
  static const json::value null_value;
  auto* value = o->if_contains("value");
  storageOp(ev.send, op, key, value ? *value : null_value, ev.seq);
}

void Room::storageOp(const SendFunc& reply, const std::string& op, const std::string& key, const json::value& value,
                     int64_t seq) {
  if (op == "get") {
    // The cache holds values as JSON text. A missing key and text that does not parse both answer
    // null with status ok.
    const std::string* v = cache_.Get(key);
    json::error_code ec;
    json::value out = v ? json::parse(*v, ec) : json::value(nullptr);
    return storageAnswer(reply, seq, "", ec ? json::value(nullptr) : std::move(out));
  }
  if (op == "set") {
    std::string enc, err;
    if (!AppendStoreJSON(enc, value, &err)) return storageAnswer(reply, seq, err, nullptr);
    // Checked before Put, so a refused set leaves the old value in place and schedules no
    // write-back.
    if (cache_.LengthWith(key, enc.size()) > uint64_t(quota())) {
      log_.Warn(app_id_, channel_id_, "STORAGE_QUOTA_EXCEEDED", "key:" + key);
      return storageAnswer(reply, seq, "storage quota exceeded", nullptr);
    }
    // Read here because the move below may empty enc.
    size_t size = enc.size();
    cache_.Put(key, std::move(enc));
    markDirty(&key);
    log_.Info(app_id_, channel_id_, "STORAGE_WRITE", "key:" + key + " size:" + FormatStorageSize(size));
    return storageAnswer(reply, seq, "", nullptr);
  }
  if (op == "list") {
    json::array keys;
    for (auto& k : cache_.Keys()) keys.emplace_back(k);
    return storageAnswer(reply, seq, "", std::move(keys));
  }
  if (op == "clear") {
    cache_.Clear();
    // Needed besides the key set: after a clear there may be no dirty keys, and flushCache would
    // otherwise find nothing to do.
    dirty_clear_ = true;
    markDirty(nullptr);
    return storageAnswer(reply, seq, "", nullptr);
  }
  if (op == "delete") {
    // Deleting a key that is not there still answers ok but schedules no write.
    if (cache_.Erase(key)) markDirty(&key);
    return storageAnswer(reply, seq, "", nullptr);
  }
  if (op == "getUsage")
    return storageAnswer(reply, seq, "", json::object{{"quota", quota()}, {"used", int64_t(cache_.Length())}});
  storageAnswer(reply, seq, "unknown op: " + op, nullptr);
}

// Arms the write-back timer, with null when no single key changed. With a delay of 5 seconds,
// changes at 0, 3 and 4 seconds are all saved by the one flush due at 5.
void Room::markDirty(const std::string* key) {
  if (key) dirty_keys_.insert(*key);
  // Later changes neither extend nor re-arm a pending write-back.
  if (!flush_at_) flush_at_ = std::chrono::steady_clock::now() + timings_.flush_after;
}

// True means nothing is left to retry, which includes the permanent quota error; false asks for
// another try. SaveAll receives the whole cache, so the dirty keys only decide whether to write
// and supply the logged count. Stopped takes qmu_, so this must not be called with that lock held.
bool Room::flushCache() {
  if (!cache_loaded_ || (dirty_keys_.empty() && !dirty_clear_)) return true;
  auto saved = storage_.SaveAll(channel_id_, cache_, storage_quota_);
  size_t n = dirty_keys_.size();
  if (saved) {
    log_.Info(app_id_, channel_id_, "STORAGE_FLUSH", "keys:" + std::to_string(n));
  } else if (saved.error().quota) {
    // The store is over the quota although every set passed it (a file written under a
    // larger quota, then only shrunk): the file keeps its older content.
    log_.Warn(app_id_, channel_id_, "STORAGE_FLUSH_DROPPED",
              "permanent error, " + std::to_string(n) + " dirty keys discarded: " + saved.error().text);
  } else {
    log_.Warn(app_id_, channel_id_, "STORAGE_FLUSH_ERROR", saved.error().text);
    // Once the room has stopped no loop would serve the timer, and finalFlush does the retrying
    // instead.
    if (!Stopped()) flush_at_ = std::chrono::steady_clock::now() + timings_.flush_after;
    return false;
  }
  dirty_keys_.clear();
  dirty_clear_ = false;
  return true;
}

// Makes up to three tries, pausing after each failure. It runs when the event loop has ended, so
// the cache no longer changes between tries.
void Room::finalFlush() {
  for (int i = 0; i < 3; ++i) {
    if (flushCache()) return;
    std::this_thread::sleep_for(timings_.final_retry);
  }
  log_.Warn(app_id_, channel_id_, "STORAGE_SHUTDOWN_LOST",
            "final flush failed after retries; " + std::to_string(dirty_keys_.size()) + " dirty keys lost");
}

}  // namespace qirova::io
