#include "io/room.h"

#include <boost/json.hpp>
#include <thread>

#include "common/log.h"

namespace qirova::io {
namespace json = boost::json;

namespace {

constexpr size_t kQueueCap = 256;

std::string who(const Player& p) { return "user:" + p.name + "(uid:" + p.id + ")"; }

}  // namespace

Frame MakeFrame(std::string_view op, const json::value& payload) {
  json::object env;
  env["v"] = 1;
  env["op"] = op;
  env["d"] = payload;
  return std::make_shared<const std::string>(json::serialize(env));
}

Frame NotJoinedStorageRes(std::string_view channel_id, int64_t seq) {
  return MakeFrame("IO_STORAGE_RES", json::object{{"channel_id", channel_id},
                                                  {"error", "not joined"},
                                                  {"seq", seq},
                                                  {"status", "error"},
                                                  {"value", nullptr}});
}

Room::Room(std::string channel_id, std::string app_id, std::string mode, Limits limits, int64_t storage_quota,
           AppLog& log, RoomTimings timings, RoomOwner owner)
    : channel_id_(std::move(channel_id)),
      app_id_(std::move(app_id)),
      mode_(std::move(mode)),
      limits_(limits),
      storage_quota_(storage_quota),
      log_(log),
      timings_(timings),
      owner_(std::move(owner)) {}

void Room::Start() {
  if (owner_.active_rooms) ++*owner_.active_rooms;
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

bool Room::Post(RoomEvent ev) {
  std::unique_lock lk(qmu_);
  bool room = space_cv_.wait_for(lk, timings_.post_wait, [&] { return stopped_ || queue_.size() < kQueueCap; });
  if (stopped_) return false;
  if (!room) {
    log::warn("[IO] room queue full, event dropped", {{"channel_id", json::value(channel_id_)}});
    return false;
  }
  queue_.push_back(std::move(ev));
  qcv_.notify_one();
  return true;
}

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

void Room::run() {
  log_.Info(app_id_, channel_id_, "ROOM_CREATE");
  for (;;) {
    RoomEvent ev;
    {
      std::unique_lock lk(qmu_);
      auto ready = [&] { return stopped_ || !queue_.empty(); };
      if (destroy_at_) qcv_.wait_until(lk, *destroy_at_, ready);
      else qcv_.wait(lk, ready);
      if (stopped_) break;
      if (queue_.empty()) {
        // The destroy deadline passed with nothing queued: the room stops taking
        // events before it leaves the registry, so no event can land in it after.
        if (destroy_at_ && std::chrono::steady_clock::now() >= *destroy_at_ && players_.empty()) {
          stopped_ = true;
          space_cv_.notify_all();
          lk.unlock();
          if (owner_.destroy) owner_.destroy(channel_id_, this);
          break;
        }
        continue;
      }
      ev = std::move(queue_.front());
      queue_.pop_front();
      space_cv_.notify_one();
    }
    dispatch(ev);
  }
  {
    std::lock_guard lk(qmu_);
    stopped_ = true;
    queue_.clear();
    space_cv_.notify_all();
  }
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
        send(MakeFrame("IO_SETTINGS_CHANGE", json::object{{"channel_id", channel_id_}, {"settings", ev.payload}}));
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

void Room::publish() { published_players_ = int(players_.size()); }

void Room::sendTo(const std::string& user_id, const Frame& f) {
  auto it = conns_.find(user_id);
  if (it != conns_.end() && it->second) it->second(f);
}

void Room::sendAllExcept(const std::string& user_id, const Frame& f) {
  for (auto& [uid, send] : conns_)
    if (uid != user_id && send) send(f);
}

void Room::handleJoin(RoomEvent& ev) {
  destroy_at_.reset();
  auto joined = [&](const Player& me) {
    return MakeFrame("IO_JOINED", json::object{{"app_id", app_id_},
                                               {"channel_id", channel_id_},
                                               {"host_id", host_id_},
                                               {"me", playerJSON(me)},
                                               {"mode", mode_},
                                               {"players", playersJSON()}});
  };
  if (auto it = players_.find(ev.user_id); it != players_.end()) {
    it->second.name = ev.name;
    it->second.avatar = ev.avatar;
    conns_[ev.user_id] = ev.send;
    if (ev.send) ev.send(joined(it->second));
    return;
  }
  if (limits_.MaxPlayers > 0 && int(players_.size()) >= limits_.MaxPlayers) {
    if (ev.send)
      ev.send(MakeFrame("IO_ERROR", json::object{{"channel_id", channel_id_},
                                                 {"code", "ROOM_FULL"},
                                                 {"error", "Room is full"},
                                                 {"seq", 0}}));
    if (players_.empty()) destroy_at_ = std::chrono::steady_clock::now() + timings_.destroy_after;
    return;
  }
  Player p{ev.user_id, ev.name, ev.avatar, false, time::now()};
  if (players_.empty() && mode_ == "host-authoritative") {
    p.is_host = true;
    host_id_ = p.id;
  }
  players_[p.id] = p;
  conns_[p.id] = ev.send;
  if (owner_.active_players) ++*owner_.active_players;
  publish();
  log_.Info(app_id_, channel_id_, "PLAYER_JOIN", who(p));
  if (ev.send) ev.send(joined(p));
  sendAllExcept(p.id, MakeFrame("IO_PLAYER_JOIN", json::object{{"channel_id", channel_id_}, {"player", playerJSON(p)}}));
}

void Room::handleLeave(const std::string& user_id) {
  auto it = players_.find(user_id);
  if (it == players_.end()) return;
  Player gone = it->second;
  players_.erase(it);
  conns_.erase(user_id);
  buckets_.erase(user_id);
  if (owner_.active_players) --*owner_.active_players;
  publish();
  log_.Info(app_id_, channel_id_, "PLAYER_LEAVE", who(gone));
  sendAllExcept("", MakeFrame("IO_PLAYER_LEAVE", json::object{{"channel_id", channel_id_}, {"player_id", user_id}}));
  if (gone.id == host_id_ && !players_.empty() && mode_ == "host-authoritative") migrateHost();
  if (players_.empty()) destroy_at_ = std::chrono::steady_clock::now() + timings_.destroy_after;
}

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

bool Room::admitMessage(const std::string& user_id, size_t bytes) {
  auto now_t = std::chrono::steady_clock::now();
  auto [it, fresh] = buckets_.try_emplace(user_id);
  Bucket& b = it->second;
  double rate = limits_.MaxMessageRate, byte_rate = double(limits_.MaxPayloadPerSec);
  if (fresh) {
    b = {rate, byte_rate, now_t};
  } else {
    double secs = std::chrono::duration<double>(now_t - b.at).count();
    b.msgs = std::min(rate, b.msgs + secs * rate);
    b.bytes = std::min(byte_rate, b.bytes + secs * byte_rate);
    b.at = now_t;
  }
  if ((rate > 0 && b.msgs < 1) || (byte_rate > 0 && b.bytes < double(bytes))) return false;
  b.msgs -= 1;
  b.bytes -= double(bytes);
  return true;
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
  if ((tv && !tv->is_string() && !tv->is_null()) || (iv && !iv->is_string() && !iv->is_null())) return;
  json::value data = o.contains("data") ? o.at("data") : json::value(nullptr);
  size_t bytes = json::serialize(data).size();
  if (!admitMessage(ev.user_id, bytes)) {
    sendTo(ev.user_id, MakeFrame("ERROR", json::object{{"code", "RATE_LIMITED"},
                                                        {"message", "Too many app messages: slow down"}}));
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  Frame f = MakeFrame("IO_MESSAGE", json::object{{"channel_id", channel_id_},
                                                 {"data", std::move(data)},
                                                 {"from", ev.user_id},
                                                 {"timestamp", int64_t(ms.count())}});
  std::string target = text("target"), target_id = text("target_id");
  if (target == "broadcast") sendAllExcept(ev.user_id, f);
  else if (target == "unicast" && !target_id.empty()) sendTo(target_id, f);
  else if (target == "host" && !host_id_.empty()) sendTo(host_id_, f);
}

void Room::handleStorage(RoomEvent& ev) {
  if (!players_.contains(ev.user_id)) {
    if (ev.send) ev.send(NotJoinedStorageRes(channel_id_, ev.seq));
    return;
  }
  // The store itself is not served yet.
  if (ev.send)
    ev.send(MakeFrame("IO_STORAGE_RES", json::object{{"channel_id", channel_id_},
                                                     {"error", "storage unavailable"},
                                                     {"seq", ev.seq},
                                                     {"status", "error"},
                                                     {"value", nullptr}}));
}

}  // namespace qirova::io
