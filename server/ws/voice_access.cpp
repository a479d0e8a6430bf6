/*
 * Keeps who sits in a voice room in line with who may be there, and brings a user who can see a
 * room up to date on its state. Re-check requests merge into one background sweep that goes
 * through the occupied rooms and evicts members whose access is gone. A check that could not be
 * completed evicts nobody; it arms a timer that starts another sweep, up to a configured number of
 * retries. The flags and counters behind this live in `vr_` under `vr_.mu`, and its task count is
 * what waitVoiceRechecks waits on.
 */
#include "ws/voice_access.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "calls/calls.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "perm/access.h"
#include "voice/manager.h"
#include "ws/hub.h"
#include "ws/voice_rooms.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

constexpr std::string_view kCallPrefix = "call:";

struct RoomSnapshot {
  std::vector<std::string> peers, publishers, sharers;
  bool sharing(const std::string& u) const { return std::find(sharers.begin(), sharers.end(), u) != sharers.end(); }
  bool has(const std::string& u) const { return std::find(peers.begin(), peers.end(), u) != peers.end(); }
  bool publishes(const std::string& p) const {
    return std::find(publishers.begin(), publishers.end(), p) != publishers.end();
  }
};

// Three separate reads, so the lists may differ slightly if the room changes between them.
RoomSnapshot readRoomSnapshot(voice::Manager& m, const std::string& room) {
  return {m.GetRoomUsers(room), m.GetWHIPStreamers(room), m.GetScreenShareUsers(room)};
}

void addFrame(std::vector<Frame>& batch, std::string_view op, const json::object& payload) {
  if (auto f = NewEnvelope(op, payload)) batch.push_back(*f);
}

// Each session gets the whole batch in order, so a user's join arrives ahead of the screen share
// that depends on it.
void sendBatch(Hub& hub, std::string_view user_id, const std::vector<Frame>& batch) {
  for (auto& s : hub.GetUserSessions(user_id))
    for (auto& f : batch) s->TrySend(f);
}

json::object voiceState(Hub& hub, const std::string& user, std::string_view room, std::string_view action) {
  auto mute = hub.GetVoiceMuteState(user);
  return {{"user_id", user},
          {"channel_id", json::string(room)},
          {"is_muted", mute.IsMuted},
          {"is_deafened", mute.IsDeafened},
          {"action", json::string(action)}};
}

}  // namespace

// The room is compared first, so a user who has already moved elsewhere keeps both the new seat
// and the mute state.
void EvictVoiceIfInRoom(Hub& hub, std::string_view user_id, std::string_view room_id) {
  auto* m = hub.VoiceManager();
  if (!m) return;
  const std::string user(user_id), room(room_id);
  if (m->GetUserVoiceChannel(user) != room) return;
  hub.ClearVoiceMuteState(user);
  m->Leave(room, user);
}

// A failed lookup counts as "cannot see", so an error never reveals a room.
bool canSeeRoom(Hub& hub, std::string_view user_id, std::string_view room_id) {
  if (room_id.starts_with(kCallPrefix)) {
    auto ok = isCallParticipant(hub.db(), user_id, room_id);
    return ok && *ok;
  }
  auto ok = perm::CanSeeChannel(user_id, room_id);
  return ok && *ok;
}

// Sends the room's state, then reads it again and corrects whatever ended in between. People who
// arrived meanwhile are not added here.
void sendVoiceRoomSnapshot(Hub& hub, std::string_view user_id, std::string_view room_id) {
  auto* m = hub.VoiceManager();
  if (!m) return;
  const std::string user(user_id), room(room_id);
  auto before = readRoomSnapshot(*m, room);
  if (before.peers.empty() && before.publishers.empty()) return;
  if (auto ok = perm::CanSeeChannel(user, room); !ok || !*ok) return;
  auto created = m->GetRoomCreatedAt(room);
  const std::string started = created ? time::format_rfc3339(*created) : "";
  std::vector<Frame> batch;
  for (auto& u : before.peers) {
    auto st = voiceState(hub, u, room, "join");
    st["session_started_at"] = started;
    addFrame(batch, "VOICE_STATE", st);
    if (before.sharing(u)) addFrame(batch, "SCREEN_STATE", {{"user_id", u}, {"channel_id", room}, {"action", "start"}});
  }
  std::string display;
  if (!before.publishers.empty()) {
    // A missing or unreadable setting leaves the display name empty; the status still goes out.
    auto row = db::find<db::ChannelSetting>(hub.db(), room, std::string("whip_display_name"));
    if (row && *row) display = (*row)->value;
    for (auto& p : before.publishers)
      addFrame(batch, "WHIP_STATUS",
               {{"channel_id", room}, {"user_id", p}, {"streaming", true}, {"source", "whip"}, {"display_name", display}});
  }
  sendBatch(hub, user, batch);

  // What ended while the first batch went out.
  auto after = readRoomSnapshot(*m, room);
  std::vector<Frame> fixes;
  for (auto& u : before.peers) {
    if (!after.has(u)) {
      auto current = m->GetUserVoiceChannel(u);
      // Someone who moved from room A to B is reported as joining B, but only if the viewer can
      // see B. Otherwise the viewer gets a plain leave for A, which does not give away where the
      // user went.
      if (!current.empty() && current != room && canSeeRoom(hub, user, current)) {
        if (before.sharing(u)) addFrame(fixes, "SCREEN_STATE", {{"user_id", u}, {"channel_id", room}, {"action", "stop"}});
        addFrame(fixes, "VOICE_STATE", voiceState(hub, u, current, "join"));
      } else {
        addFrame(fixes, "VOICE_STATE",
                 {{"user_id", u}, {"channel_id", room}, {"is_muted", false}, {"is_deafened", false}, {"action", "leave"}});
      }
    } else if (before.sharing(u) && !after.sharing(u)) {
      addFrame(fixes, "SCREEN_STATE", {{"user_id", u}, {"channel_id", room}, {"action", "stop"}});
    }
  }
  for (auto& p : before.publishers)
    if (!after.publishes(p))
      addFrame(fixes, "WHIP_STATUS",
               {{"channel_id", room}, {"user_id", p}, {"streaming", false}, {"source", "whip"}, {"display_name", display}});
  if (!fixes.empty()) sendBatch(hub, user, fixes);
}

// An error is kept apart from false because the sweep stops WHIP streams on false but merely
// retries on error. A channel whose type is not "voice" counts as absent.
Result<bool> voiceRoomExists(Hub& hub, std::string_view room_id) {
  if (room_id.starts_with(kCallPrefix)) {
    return calls::ConversationExists(hub.db(), room_id.substr(kCallPrefix.size()));
  }
  auto c = db::find<db::Channel>(hub.db(), std::string(room_id));
  if (!c) return std::unexpected(c.error());
  return *c && (*c)->type == "voice";
}

// The result says whether the check could be completed, not whether the user may stay: true also
// follows an eviction, and false means the lookup failed and the user was left in place.
bool recheckVoiceMember(Hub& hub, const std::string& user_id, const std::string& room_id) {
  auto ok = canJoinVoiceRoom(hub.db(), user_id, room_id);
  if (!ok) {
    log::error(fmt::format("Voice access re-check failed for {} in {}: {}", user_id, room_id, ok.error().message));
    return false;
  }
  if (*ok) return true;
  log::info(fmt::format("Voice access re-check: removing {} from {} (access lost)", user_id, room_id));
  EvictVoiceIfInRoom(hub, user_id, room_id);
  return true;
}

// ---------------- the sweep (hub) ----------------

void Hub::RecheckVoiceAccess() {
  if (!VoiceManager()) return;
  {
    std::lock_guard lk(vr_.mu);
    // Set before looking at `running`, so a request made during a sweep causes one more pass;
    // three such requests still cost a single extra pass.
    vr_.pending = true;
    if (vr_.running) return;
    vr_.running = true;
    // Counted before the spawn, so a waiter cannot see zero while the task has yet to start.
    ++vr_.tasks;
  }
  spawn([this] { voiceRecheckSweep(); });
}

void Hub::voiceRecheckSweep() {
  for (;;) {
    {
      std::lock_guard lk(vr_.mu);
      // Checking `pending` and clearing `running` under one lock means a new request is either
      // picked up by this loop or starts a fresh task.
      if (!vr_.pending || stopping()) {
        vr_.pending = false;
        vr_.running = false;
        --vr_.tasks;
        vr_.idle.notify_all();
        return;
      }
      vr_.pending = false;
    }
    noteVoiceRecheckResult(recheckVoiceRooms());
  }
}

void Hub::noteVoiceRecheckResult(bool failed) {
  std::lock_guard lk(vr_.mu);
  if (failed) scheduleVoiceRetryLocked();
  else vr_.retries = 0;
}

// The caller must hold `vr_.mu`. With a limit of 3, failed sweeps arm the timer at counts 1, 2 and
// 3, and the next failure only logs. A sweep without failures resets the count.
void Hub::scheduleVoiceRetryLocked() {
  if (vr_.timer_armed) return;
  if (vr_.retries >= timings().voice_recheck_retries) {
    log::warn(fmt::format("Voice access re-check: still failing after {} retries; giving up until the next trigger",
                          timings().voice_recheck_retries));
    return;
  }
  ++vr_.retries;
  vr_.timer_armed = true;
  sched_->after(timings().voice_recheck_retry, [this] {
    {
      // The lock is released before RecheckVoiceAccess, which takes it again.
      std::lock_guard lk(vr_.mu);
      vr_.timer_armed = false;
    }
    RecheckVoiceAccess();
  });
}

void Hub::retryVoiceRecheck() {
  std::lock_guard lk(vr_.mu);
  scheduleVoiceRetryLocked();
}

// Returns true when something failed, the reverse of recheckVoiceMember. Members are checked even
// if their room is gone or its lookup failed.
bool Hub::recheckVoiceRooms() {
  auto* m = VoiceManager();
  if (!m) return false;
  bool failed = false;
  for (auto& [room, users] : m->RoomMembers()) {
    if (stopping()) break;
    auto exists = voiceRoomExists(*this, room);
    if (!exists) {
      log::error("[voice] room existence check failed",
                 {{"room_id", json::string(room)}, {"error", json::string(exists.error().message)}});
      failed = true;
    } else if (!*exists) {
      m->StopWHIPInRoom(room);
    }
    for (auto& u : users)
      if (!recheckVoiceMember(*this, u, room)) failed = true;
  }
  return failed;
}

void Hub::recheckVoiceUserAsync(const std::string& user_id) {
  if (!VoiceManager()) return;
  {
    std::lock_guard lk(vr_.mu);
    ++vr_.tasks;
  }
  spawn([this, user_id] {
    if (auto* m = VoiceManager()) {
      // The room is looked up when the task runs, so a move since the request is respected. A
      // failed check leads to a retry that sweeps all rooms, not just this user.
      auto room = m->GetUserVoiceChannel(user_id);
      if (!room.empty() && !recheckVoiceMember(*this, user_id, room)) retryVoiceRecheck();
    }
    std::lock_guard lk(vr_.mu);
    --vr_.tasks;
    vr_.idle.notify_all();
  });
}

// False on timeout. An armed retry timer is not counted as a task, so true can be returned while a
// retry is still due.
bool Hub::waitVoiceRechecks(std::chrono::milliseconds timeout) {
  std::unique_lock lk(vr_.mu);
  return vr_.idle.wait_for(lk, timeout, [&] { return vr_.tasks == 0; });
}

}  // namespace qirova::ws
