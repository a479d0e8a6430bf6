/*
 * Maps room ids to running rooms and decides when a room is made and when it goes. A join raises
 * an admission count under the write lock, does its work without that lock and lowers the count
 * again. A room found empty with no admission running gets a grace timer, which a join cancels.
 * Client actions and queries look the room up under the read lock and hand it the work. Room-empty
 * notices and timers come in through a shared guard that shutdown clears.
 */
#include "voice/manager.h"

#include <algorithm>
#include <boost/json.hpp>

#include "common/log.h"
#include "telemetry/stats_buffer.h"

namespace qirova::voice {
namespace json = boost::json;

Manager::Manager(ManagerOptions opt) : opt_(std::move(opt)) {
  std::unique_lock lk(guard_->mu);
  guard_->mgr = this;
}

Manager::~Manager() {
  Shutdown();
  timers_.stop();
}

void Manager::Shutdown() {
  {
    // Exclusive, so it waits for notices and timers already inside the manager under a shared
    // lock; later ones find a null mgr and return. Released before mu_ is taken, because those
    // callbacks lock the guard first and mu_ second.
    std::unique_lock lk(guard_->mu);
    guard_->mgr = nullptr;
  }
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
  {
    std::unique_lock lk(mu_);
    rooms.swap(rooms_);
    destroyTimers_.clear();
  }
  // Two passes, so every room is told to stop before the first wait and they wind down side by
  // side.
  for (auto& [id, r] : rooms) r->Stop();
  for (auto& [id, r] : rooms) r->Join();
}

size_t Manager::RoomCount() const {
  std::shared_lock lk(mu_);
  return rooms_.size();
}

// Takes no lock, since one thread must not lock a std::shared_mutex twice; the caller holds mu_.
// The returned pointer keeps the room object alive after unlocking, not its place in rooms_.
std::shared_ptr<Room> Manager::lookup(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : it->second;
}

// ---------------- admission and clean-up ----------------

void Manager::cancelDestroyTimerLocked(const std::string& room_id) { destroyTimers_.erase(room_id); }

Result<JoinResult> Manager::Join(const std::string& room_id, const std::string& user_id, const std::string& session_id,
                                 const std::string& attempt_id, SendFunc send) {
  std::shared_ptr<Room> room;
  {
    std::unique_lock lk(mu_);
    room = admitLocked(room_id, "Voice room created");
  }
  AdmitGuard admit{this, room_id};
  // Runs without mu_, so other rooms stay reachable while the peer is set up. The admission count
  // stops a clean-up from removing the room before the peer is in it.
  auto peer = room->AddPeer(user_id, session_id, attempt_id, std::move(send));
  admit.end();
  if (!peer) {
    cleanupEmptyRoom(room_id);
    return std::unexpected(peer.error());
  }
  return JoinResult{room, *peer};
}

// All steps share the caller's one hold of the write lock, so no destruction can fall between
// finding the room and raising its count.
std::shared_ptr<Room> Manager::admitLocked(const std::string& room_id, std::string_view created) {
  cancelDestroyTimerLocked(room_id);
  auto room = lookup(room_id);
  if (!room) {
    RoomCallbacks cb = cb_;
    std::weak_ptr<Guard> g = guard_;
    cb.onRoomEmpty = [g](const std::string& id) {
      auto guard = g.lock();
      if (!guard) return;
      std::shared_lock gl(guard->mu);
      if (guard->mgr) guard->mgr->cleanupEmptyRoom(id);
    };
    room = Room::NewRoom(room_id, opt_.media, std::move(cb), opt_.timings);
    rooms_[room_id] = room;
    log::info(created, {{"channel", jv(room_id)}});
  }
  // A missing key starts at 0. Two overlapping joins take it to 2; the first to finish leaves 1
  // and the second erases the key, so a present key means an admission is running.
  ++pendingAdmits_[room_id];
  return room;
}

void Manager::endAdmit(const std::string& room_id) {
  bool last = false;
  {
    std::unique_lock lk(mu_);
    auto it = pendingAdmits_.find(room_id);
    if (it == pendingAdmits_.end() || it->second <= 1) {
      if (it != pendingAdmits_.end()) pendingAdmits_.erase(it);
      last = true;
    } else {
      --it->second;
    }
  }
  // Outside the block, because cleanupEmptyRoom locks mu_ itself. It makes up for empty notices
  // that were ignored during the admission.
  if (last) cleanupEmptyRoom(room_id);
}

void Manager::cleanupEmptyRoom(const std::string& room_id) {
  std::unique_lock lk(mu_);
  auto room = lookup(room_id);
  // An armed timer is left to run, so repeated notices do not extend the grace. While an admission
  // runs, its last endAdmit asks again.
  if (!room || pendingAdmits_.contains(room_id) || destroyTimers_.contains(room_id)) return;
  if (!room->IsEmpty()) return;
  // The record's address identifies this one timer. Cancelling erases only the map entry; the
  // timer still fires and compares its record with the current one.
  auto rec = std::make_shared<PendingDestroy>();
  destroyTimers_[room_id] = rec;
  std::weak_ptr<Guard> g = guard_;
  timers_.after(opt_.timings.destroy_grace, [g, room_id, rec] {
    auto guard = g.lock();
    if (!guard) return;
    std::shared_lock gl(guard->mu);
    if (guard->mgr) guard->mgr->destroyEmptyRoomAfterGrace(room_id, rec);
  });
}

void Manager::destroyEmptyRoomAfterGrace(const std::string& room_id, const std::shared_ptr<PendingDestroy>& rec) {
  std::shared_ptr<Room> room;
  int64_t lifetime = 0;
  {
    std::unique_lock lk(mu_);
    auto t = destroyTimers_.find(room_id);
    // With a 300 ms grace, a room empty at 0, joined at 100 and empty again at 200 has two timers.
    // The one firing at 300 finds the second record and returns; the one at 500 destroys the room.
    if (t == destroyTimers_.end() || t->second != rec) return;
    // Erased before the checks, so that if one of them keeps the room, a later clean-up can arm a
    // new timer. A sidecar offer raises the admission count without cancelling the timer, hence
    // the check for it.
    destroyTimers_.erase(t);
    room = lookup(room_id);
    if (!room || pendingAdmits_.contains(room_id)) return;
    if (!room->IsEmpty()) return;
    // Counted from creation, grace included, in whole seconds: 60.4 s of use and a 30 s grace give
    // 90.
    lifetime = std::chrono::duration_cast<std::chrono::seconds>(time::now() - room->CreatedAt).count();
    room->Stop();
    rooms_.erase(room_id);
  }
  log::info("Voice room destroyed", {{"channel", jv(room_id)}, {"duration_s", jv(lifetime)}});
  if (auto* b = telemetry::GetStatsBuffer()) b->RecordVoiceSessionEnd(lifetime);
  room->Join();
}

// ---------------- client operations ----------------

void Manager::Leave(const std::string& room_id, const std::string& user_id) {
  {
    std::shared_lock lk(mu_);
    auto room = lookup(room_id);
    if (!room) return;
    room->RemovePeer(user_id);
  }
  // The read lock must be gone here: cleanupEmptyRoom wants mu_ exclusively and would deadlock on
  // this thread's own shared hold.
  cleanupEmptyRoom(room_id);
}

Status Manager::HandleAnswer(const std::string& room_id, const std::string& user_id, SessionDescription answer) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  if (!room) {
    log::warn("Voice HandleAnswer: room gone, answer discarded", {{"user", jv(user_id)}, {"channel", jv(room_id)}});
    return {};
  }
  return room->HandleAnswer(user_id, std::move(answer));
}

Status Manager::HandleICECandidate(const std::string& room_id, const std::string& user_id, IceCandidateInit c) {
  std::shared_ptr<Room> room;
  {
    std::shared_lock lk(mu_);
    room = lookup(room_id);
  }
  if (!room) {
    log::info("Voice HandleICE: room gone, candidate discarded", {{"user", jv(user_id)}, {"channel", jv(room_id)}});
    return {};
  }
  room->HandleICECandidate(user_id, std::move(c));
  return {};
}

Status Manager::StartScreenShare(const std::string& room_id, const std::string& user_id) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  if (!room) return std::unexpected(ErrNotInVoiceRoom());
  return room->StartScreenShare(user_id);
}

Status Manager::StartCamera(const std::string& room_id, const std::string& user_id, const std::string& stream_id) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  if (!room) return {};
  return room->StartCamera(user_id, stream_id);
}

// Posted without waiting; nothing happens when the room is gone.
template <class F>
static void post_to(std::shared_mutex& mu, const std::unordered_map<std::string, std::shared_ptr<Room>>& rooms,
                    const std::string& room_id, F f) {
  std::shared_ptr<Room> room;
  {
    std::shared_lock lk(mu);
    auto it = rooms.find(room_id);
    if (it != rooms.end()) room = it->second;
  }
  // Called after unlocking on a copied pointer, so a room removed in between is still a valid
  // object and f holds up no join.
  if (room) f(*room);
}

void Manager::StopScreenShare(const std::string& room_id, const std::string& user_id) {
  post_to(mu_, rooms_, room_id, [&](Room& r) { r.StopScreenShare(user_id); });
}
void Manager::StopCamera(const std::string& room_id, const std::string& user_id) {
  post_to(mu_, rooms_, room_id, [&](Room& r) { r.StopCamera(user_id); });
}
void Manager::SubscribeScreen(const std::string& room_id, const std::string& viewer, const std::string& sharer) {
  post_to(mu_, rooms_, room_id, [&](Room& r) { r.SubscribeScreen(viewer, sharer); });
}
void Manager::UnsubscribeScreen(const std::string& room_id, const std::string& viewer, const std::string& sharer) {
  post_to(mu_, rooms_, room_id, [&](Room& r) { r.UnsubscribeScreen(viewer, sharer); });
}


// ---------------- questions ----------------

std::vector<std::string> Manager::GetRoomUsers(const std::string& room_id) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  return room ? room->GetUserIDs() : std::vector<std::string>{};
}

std::vector<std::string> Manager::GetScreenShareUsers(const std::string& room_id) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  return room ? room->GetScreenShareUsers() : std::vector<std::string>{};
}

std::vector<std::string> Manager::GetWHIPStreamers(const std::string& room_id) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  return room ? room->GetWHIPStreamers() : std::vector<std::string>{};
}

std::map<std::string, std::vector<std::string>> Manager::RoomMembers() {
  std::shared_lock lk(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [id, r] : rooms_) out[id] = r->GetUserIDs();
  return out;
}

std::string Manager::GetUserVoiceChannel(const std::string& user_id) {
  std::shared_lock lk(mu_);
  for (auto& [id, r] : rooms_)
    if (r->HasPeer(user_id)) return id;
  return {};
}

std::optional<time::TimePoint> Manager::GetRoomCreatedAt(const std::string& room_id) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  if (!room) return std::nullopt;
  return room->CreatedAt;
}

int64_t Manager::TotalPeerCount() {
  std::shared_lock lk(mu_);
  int64_t n = 0;
  // The lock fixes the set of rooms, not their members, as AddPeer runs without it. A user moving
  // from a room already counted to one still ahead is counted twice.
  for (auto& [id, r] : rooms_) n += r->PeerCount();
  return n;
}

int64_t Manager::TotalScreenShareCount() {
  std::shared_lock lk(mu_);
  int64_t n = 0;
  for (auto& [id, r] : rooms_) n += int64_t(r->GetScreenShareUsers().size());
  return n;
}

std::optional<DebugRoomInfo> Manager::GetDebugInfo(const std::string& room_id) {
  std::shared_lock lk(mu_);
  auto room = lookup(room_id);
  if (!room) return std::nullopt;
  return room->DebugInfo();
}

std::vector<DebugRoomInfo> Manager::GetAllDebugInfo() {
  std::vector<DebugRoomInfo> out;
  {
    std::shared_lock lk(mu_);
    for (auto& [id, r] : rooms_) out.push_back(r->DebugInfo());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.room_id < b.room_id; });
  return out;
}

json::object DebugRoomJSON(const DebugRoomInfo& d) {
  json::array peers, tracks;
  for (auto& p : d.peers) {
    json::object o{{"user_id", p.user_id},
                   {"connection_state", p.connection_state},
                   {"signaling_state", p.signaling_state},
                   {"offered", p.offered}};
    // Absent rather than null when no time is set. It lands before "screen_sharing", as a
    // Boost.JSON object keeps insertion order.
    if (p.offered_at) o["offered_at"] = time::format_local_rfc3339(*p.offered_at);
    o["screen_sharing"] = p.screen_sharing;
    o["camera_on"] = p.camera_on;
    o["sender_count"] = p.sender_count;
    o["receiver_count"] = p.receiver_count;
    peers.push_back(std::move(o));
  }
  for (auto& t : d.tracks)
    tracks.push_back(json::object{{"id", t.id},
                                  {"owner_id", t.owner_id},
                                  {"kind", t.kind},
                                  {"codec", t.codec},
                                  {"ssrc", t.ssrc},
                                  {"packet_count", t.packet_count},
                                  {"write_errors", t.write_errors}});
  return json::object{{"room_id", d.room_id},
                      {"created_at", time::format_rfc3339_nano(d.created_at)},
                      {"peer_count", d.peer_count},
                      {"peers", std::move(peers)},
                      {"tracks", std::move(tracks)}};
}

}  // namespace qirova::voice
