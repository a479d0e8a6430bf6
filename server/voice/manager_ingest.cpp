// The manager's stream-ingest and capture-sidecar operations. A push is admitted like a
// join (its room is made when missing and kept alive while the push is built); a sidecar
// never makes a room, and its set-up holds only an admission, not the manager's lock.
#include <boost/json.hpp>

#include "common/crypto.h"
#include "common/log.h"
#include "voice/manager.h"

namespace qirova::voice {

std::optional<std::string> Manager::TryReserveWHIP(const std::string& channel_id, const std::string& publisher_id,
                                                   const std::string& display_name) {
  std::shared_ptr<Room> room;
  {
    std::unique_lock lk(mu_);
    room = admitLocked(channel_id, "WHIP: room created (reserve)");
  }
  AdmitGuard admit{this, channel_id};
  std::string session_id = crypto::uuid_v4();
  auto a = room->Query(QueryTryReserveWHIP, publisher_id, display_name, session_id);
  auto* acquired = std::get_if<bool>(&a);
  // A refusal is a failed admission: endAdmit runs the empty-room check.
  if (!acquired || !*acquired) return std::nullopt;
  return session_id;
}

Result<IngestAnswer> Manager::HandleWHIP(const std::string& channel_id, const std::string& publisher_id,
                                         const std::string& session_id, const std::string& offer) {
  std::shared_ptr<Room> room;
  {
    std::unique_lock lk(mu_);
    room = admitLocked(channel_id, "WHIP: room created");
  }
  AdmitGuard admit{this, channel_id};
  auto r = room->AddWHIPPeer(publisher_id, session_id, offer, whip_);
  admit.end();
  if (!r) cleanupEmptyRoom(channel_id);
  return r;
}

void Manager::ReleaseWHIPReservation(const std::string& channel_id, const std::string& publisher_id,
                                     const std::string& session_id) {
  {
    std::shared_lock lk(mu_);
    auto room = lookup(channel_id);
    if (!room) return;
    room->Query(QueryReleaseWHIP, publisher_id, {}, session_id);
  }
  cleanupEmptyRoom(channel_id);
}

void Manager::stopWHIPSession(const WHIPSession& s) {
  std::shared_ptr<Room> room;
  {
    std::shared_lock lk(mu_);
    room = lookup(s.ChannelID);
  }
  if (room) {
    RoomEvent ev;
    ev.Type = EventWHIPTrackRemoved;
    ev.UserID = s.UserID;
    ev.SessionID = s.ID;
    room->Send(std::move(ev));
  }
  whip_->RemoveSession(s.ID);
}

void Manager::StopWHIP(const std::string& session_id) {
  if (auto s = whip_->GetSession(session_id)) stopWHIPSession(*s);
}

bool Manager::StopWHIPForChannel(const std::string& channel_id, const std::string& session_id) {
  auto s = whip_->GetSession(session_id);
  if (!s || s->ChannelID != channel_id) return false;
  stopWHIPSession(*s);
  return true;
}

void Manager::StopWHIPInRoom(const std::string& room_id) {
  for (auto& id : whip_->sessionIDsForChannel(room_id)) StopWHIP(id);
  cleanupEmptyRoom(room_id);
}

// ---------------- capture sidecars ----------------

Result<IngestAnswer> Manager::HandleSidecarScreen(const std::string& channel_id, const std::string& user_id,
                                                  const std::string& offer) {
  std::shared_ptr<Room> room;
  {
    std::unique_lock lk(mu_);
    room = lookup(channel_id);
    if (!room) return fail("ROOM_NOT_FOUND", "room " + channel_id + " does not exist");
    ++pendingAdmits_[channel_id];
  }
  // Joins and clean-ups go on while the connection is built; the count keeps the room.
  AdmitGuard admit{this, channel_id};
  if (!room->HasPeer(user_id))
    return fail("NOT_IN_ROOM", "user " + user_id + " is not in room " + channel_id);
  return room->AddSidecarPeer(user_id, offer);
}

void Manager::StopSidecarScreen(const std::string& user_id) {
  std::shared_lock lk(mu_);
  for (auto& [id, room] : rooms_) {
    if (!room->HasPeer(user_id)) continue;
    RoomEvent ev;
    ev.Type = EventSidecarTrackRemoved;
    ev.UserID = user_id;  // no session: whichever sidecar is current
    room->Send(std::move(ev));
    return;
  }
}

}  // namespace qirova::voice
