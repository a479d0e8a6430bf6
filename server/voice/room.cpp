// The room actor: queues, loop, stop and drain, queries, the recovery tick, frames to one
// member and the empty-room check.
#include "voice/room.h"

#include <boost/json.hpp>

#include "common/log.h"
#include "common/repeat_log.h"
#include "config/filelog.h"

namespace qirova::voice {
namespace json = boost::json;

// Runs a voice room as one actor thread: other threads queue events and queries under mu_, and the
// loop takes them one at a time, so handlers use the member and track tables without locking
// those. Public calls such as HandleAnswer or HasPeer wrap a request with a promise and block on
// its future, so they must not run on the actor thread, which would then wait for itself. Stop
// raises a flag the loop picks up; a drain then answers what is still queued and sets ended_,
// after which later requests are refused at once.
Error ErrNotInVoiceRoom() { return Error{std::string(kNotInVoiceRoomCode), "not in voice room"}; }
bool IsNotInVoiceRoom(const Error& e) { return e.code == kNotInVoiceRoomCode; }

// Takes the part before the first colon, so "u1:a:b" gives "u1". A key with no colon, or one that
// starts with a colon, gives an empty owner.
std::string track_owner(std::string_view key) {
  auto c = key.find(':');
  return c == std::string_view::npos ? std::string() : std::string(key.substr(0, c));
}

// The payload goes in verbatim and must already be valid JSON, while op is serialized to get its
// quotes and escapes. For op "X" and payload {} the result is {"v":1,"op":"X","d":{}}.
std::string newEnvelope(std::string_view op, std::string_view payload_json) {
  std::string out;
  // The fixed text and the quotes around op take 20 characters, so 24 covers any op that needs no
  // escaping without a second allocation.
  out.reserve(payload_json.size() + op.size() + 24);
  out += R"({"v":1,"op":)";
  out += json::serialize(json::string(op));
  out += R"(,"d":)";
  out += payload_json;
  out += '}';
  return out;
}

Room::Room(std::string id, MediaSetup media, RoomCallbacks cb, Timings t)
    : ID(std::move(id)), CreatedAt(time::now()), media_(std::move(media)), cb_(std::move(cb)), timings_(t) {}

std::shared_ptr<Room> Room::NewRoom(std::string id, MediaSetup media, RoomCallbacks cb, Timings t) {
  auto r = std::shared_ptr<Room>(new Room(std::move(id), std::move(media), std::move(cb), t));
  // The thread gets a bare pointer on purpose: a shared_ptr held by the loop would keep the room
  // alive for as long as it runs, and the destructor that stops the loop would never be reached.
  r->actor_ = std::thread([raw = r.get()] { raw->run(); });
  r->actor_id_ = r->actor_.get_id();
  return r;
}

Room::~Room() {
  // The stop has to come before the join, since the loop ends only once it sees stop_, and the
  // join keeps the members alive until the loop has finished with them.
  Stop();
  if (!actor_.joinable()) return;
  if (std::this_thread::get_id() == actor_.get_id()) actor_.detach();
  else actor_.join();
}

void Room::Join() {
  std::unique_lock lk(mu_);
  // Waits for ended_, not for the thread itself, so several callers can wait at once. It does not
  // request the stop; without a call to Stop it blocks on.
  cv_space_.wait(lk, [&] { return ended_; });
}

// ---------------- posting ----------------

namespace {
// Events refused for a full queue, over all rooms: any member can cause them at will, so they
// go through the throttled record (the first at once, then counts per interval).
void noteDroppedEvent(int type, const std::string& room) {
  static log::RepeatLog dropped(log::RepeatLog::Shape{.msg = "Voice actor: event channel full, dropping",
                                                      .count = "dropped",
                                                      .key = "room",
                                                      .keys = "rooms",
                                                      .kinds = "types"});
  const std::string kind = std::to_string(type);
  dropped.add({.key = room, .kind = kind, .detail = [type] { return boost::json::object{{"type", type}}; }});
}
}  // namespace

// Whether ev.Err is set decides what a full queue means. With 256 events waiting, a caller
// expecting a reply blocks until one is taken, while an event without a reply is counted, logged
// and discarded, so its poster is not held up.
void Room::Send(RoomEvent ev) {
  std::unique_lock lk(mu_);
  if (ev.Err) {
    cv_space_.wait(lk, [&] { return events_.size() < kEventQueue || ended_; });
    // The wait also ends when the room does, so the two outcomes are told apart here. The promise
    // is fulfilled at once because no actor is left to do it.
    if (ended_) {
      ev.Err->set_value(fail("VOICE_ROOM_CLOSED", "voice room closed"));
      return;
    }
  } else if (events_.size() >= kEventQueue || ended_) {
    // The lock is released before logging so that a flood of refused events does not hold up the
    // actor or other posters.
    lk.unlock();
    dropped_.fetch_add(1);
    noteDroppedEvent(ev.Type, ID);
    return;
  }
  events_.push_back(std::move(ev));
  lk.unlock();
  // One wake-up is enough because only the actor waits on cv_.
  cv_.notify_one();
}

void Room::post(RoomEvent ev) { Send(std::move(ev)); }

QueryAnswer Room::Query(int type, std::string user_id, std::string display_name, std::string session_id) {
  RoomQuery q{type, std::move(user_id), std::move(display_name), std::move(session_id),
              std::make_shared<std::promise<QueryAnswer>>()};
  // The future is taken before q is moved into the queue, after which q.Reply no longer belongs to
  // this call.
  auto fut = q.Reply->get_future();
  {
    std::unique_lock lk(mu_);
    cv_space_.wait(lk, [&] { return queries_.size() < kQueryQueue || ended_; });
    // An ended room gives a default answer instead of an error. The typed wrappers below turn an
    // answer without the expected type into their own fallback value.
    if (ended_) return {};
    queries_.push_back(std::move(q));
  }
  cv_.notify_one();
  return fut.get();
}

void Room::Stop() {
  {
    std::lock_guard lk(mu_);
    // stop_ does not close the queues: requests are still accepted until ended_ is set, and the
    // loop may handle some more before it picks the halt.
    stop_ = true;
  }
  cv_.notify_one();
}

// ---------------- loop ----------------

void Room::run() {
  log::info("Voice actor started", {{"room", jv(ID)}});
  auto next_tick = std::chrono::steady_clock::now() + timings_.tick;
  for (;;) {
    enum Source { Ev, Qu, Tick, Halt };
    Source chosen;
    RoomEvent ev;
    RoomQuery q;
    {
      std::unique_lock lk(mu_);
      // At the deadline this returns even when the predicate is false, which is how an idle room
      // still gets its tick.
      cv_.wait_until(lk, next_tick, [&] { return !events_.empty() || !queries_.empty() || stop_; });
      // Collects the sources that are ready and picks one evenly: with an event, a due tick and a
      // stop, each has a one in three chance per pass. Events keep their order among themselves,
      // and so do queries, but a query may overtake an event posted before it. A caller that must
      // see an event's effect has to wait for that event's reply first.
      Source ready[4];
      int n = 0;
      if (!events_.empty()) ready[n++] = Ev;
      if (!queries_.empty()) ready[n++] = Qu;
      if (std::chrono::steady_clock::now() >= next_tick) ready[n++] = Tick;
      if (stop_) ready[n++] = Halt;
      if (n == 0) continue;
      // No source has priority: a burst of events does not hold back the tick or a stop.
      chosen = ready[std::uniform_int_distribution<int>(0, n - 1)(rng_)];
      if (chosen == Ev) {
        ev = std::move(events_.front());
        events_.pop_front();
      } else if (chosen == Qu) {
        q = std::move(queries_.front());
        queries_.pop_front();
      }
    }
    // Event posters, query askers and Join share this condition variable, each with its own
    // predicate. Waking just one could pick a waiter that cannot proceed and leave the right one
    // asleep.
    cv_space_.notify_all();
    if (chosen == Halt) break;
    if (chosen == Ev) dispatch(ev);
    else if (chosen == Qu) handleQuery(q);
    else {
      // The next deadline counts from now, not from the missed one, so a late tick is not followed
      // by a burst of catch-up ticks.
      next_tick = std::chrono::steady_clock::now() + timings_.tick;
      handleRecoveryTick();
    }
  }
  drainAndExit();
}

// Empties both queues after the stop so that no caller stays blocked on a future. Queries are
// still answered from the current tables, events with a reply get VOICE_ROOM_CLOSED, and events
// without one are discarded unhandled.
void Room::drainAndExit() {
  for (;;) {
    RoomEvent ev;
    RoomQuery q;
    bool is_query = false;
    {
      std::lock_guard lk(mu_);
      if (events_.empty() && queries_.empty()) {
        // Set under the same lock that found both queues empty. Send and Query check ended_ under
        // that lock, so nothing can slip in behind the last look and go unanswered.
        ended_ = true;
        break;
      }
      // The coin is tossed only when both queues hold something; otherwise the one that is not
      // empty is taken.
      bool take_query = !queries_.empty() && (events_.empty() || std::uniform_int_distribution<int>(0, 1)(rng_) == 1);
      if (take_query) {
        q = std::move(queries_.front());
        queries_.pop_front();
        is_query = true;
      } else {
        ev = std::move(events_.front());
        events_.pop_front();
      }
    }
    if (is_query) handleQuery(q);
    else if (ev.Err) ev.Err->set_value(fail("VOICE_ROOM_CLOSED", "voice room closed"));
  }
  // Posters blocked on a full queue are not woken during the drain. They wake here, find ended_
  // set and return their closed result, as does Join.
  cv_space_.notify_all();
  log::info("Voice actor stopped", {{"room", jv(ID)}});
}

// A reply promise is not fulfilled here; that is left to the handler, which gets it through ev or,
// for a leave, as ev.Err.
void Room::dispatch(RoomEvent& ev) {
  switch (ev.Type) {
    case EventPeerJoin: return handlePeerJoin(ev);
    case EventPeerLeave: return handlePeerLeave(ev.UserID, ev.SessionID, ev.Err);
    case EventAnswer: return handleAnswer(ev);
    case EventICECandidate: return handleICECandidate(ev);
    case EventTrackAdded: return handleTrackAdded(ev);
    case EventTrackRemoved: return handleTrackRemoved(ev);
    case EventPeerConnected: return handlePeerConnected(ev);
    case EventScreenStart: return handleScreenStart(ev);
    case EventScreenStop: return handleScreenStop(ev);
    case EventCameraStart: return handleCameraStart(ev);
    case EventCameraStop: return handleCameraStop(ev);
    case EventScreenSubscribe: return handleScreenSubscribe(ev);
    case EventScreenUnsubscribe: return handleScreenUnsubscribe(ev);
    case EventTrackCodecChanged: return handleTrackCodecChanged(ev);
    case EventWHIPTrackAdded: return handleWHIPTrackAdded(ev);
    case EventWHIPTrackRemoved: return handleWHIPTrackRemoved(ev);
    case EventWHIPStatus: return handleWHIPStatus(ev);
    case EventSidecarTrackAdded: return handleSidecarTrackAdded(ev);
    case EventSidecarTrackRemoved: return handleSidecarTrackRemoved(ev);
    case EventSidecarStatus: return handleSidecarStatus(ev);
    default:
      break;
  }
  log::warn("Voice actor event (unhandled)", {{"room", jv(ID)}, {"type", jv(ev.Type)}, {"user", jv(ev.UserID)}});
}

// ---------------- queries ----------------

bool Room::emptyNow() const { return peers.empty() && whipPCs.empty() && whipReserved.empty() && sidecarPCs.empty(); }

void Room::handleQuery(RoomQuery& q) {
  auto reply = [&](QueryAnswer a) { q.Reply->set_value(std::move(a)); };
  switch (q.Type) {
    case QueryHasPeer: return reply(peers.contains(q.UserID));
    case QueryPeerCount: return reply(int64_t(peers.size()));
    case QueryUserIDs: {
      std::vector<std::string> ids;
      for (auto& [u, p] : peers) ids.push_back(u);
      return reply(std::move(ids));
    }
    case QueryScreenShareUsers: {
      std::vector<std::string> ids;
      for (auto& [u, p] : peers)
        if (p->ScreenSharing) ids.push_back(u);
      return reply(std::move(ids));
    }
    case QueryDebugInfo: return reply(debugInfo());
    case QueryWHIPStreamers: {
      std::vector<std::string> ids;
      for (auto& [u, pc] : whipPCs) ids.push_back(u);
      return reply(std::move(ids));
    }
    case QueryTryReserveWHIP: {
      // The check and the claim happen in one actor step, so two pushes cannot both succeed. There
      // is one reservation for the whole room: while u1 holds it, u2 is refused, and so is a
      // second push by u1.
      if (!whipReserved.empty() || whipPCs.contains(q.UserID)) return reply(false);
      whipReserved = q.UserID;
      whipDisplayName = q.DisplayName;
      whipSession = q.SessionID;
      whipAnnounced = false;
      return reply(true);
    }
    case QueryReleaseWHIP:
      // Only the push that took the reservation gives it back.
      if (q.UserID == whipReserved && q.SessionID == whipSession)
        whipReserved.clear(), whipDisplayName.clear(), whipSession.clear(), whipAnnounced = false;
      return reply(std::monostate{});
    case QueryIsEmpty: return reply(emptyNow());
    default:
      return;  // no reply: no asker sends another type
  }
}

DebugRoomInfo Room::debugInfo() const {
  DebugRoomInfo d;
  d.room_id = ID;
  d.created_at = CreatedAt;
  d.peer_count = int64_t(peers.size());
  for (auto& [u, p] : peers) {
    DebugPeerInfo i;
    i.user_id = u;
    i.connection_state = rtc::conn_state_name(p->PC->state());
    i.signaling_state = p->PC->signaling_state();
    i.offered = p->Offered;
    // A default time means no offer time was recorded, so the field is left unset rather than
    // showing a meaningless date.
    if (p->OfferedAt != time::TimePoint{}) i.offered_at = p->OfferedAt;
    i.screen_sharing = p->ScreenSharing;
    i.camera_on = p->CameraOn;
    i.sender_count = int64_t(p->PC->senders().size());
    i.receiver_count = int64_t(p->PC->receivers().size());
    d.peers.push_back(std::move(i));
  }
  for (auto& [key, t] : trackInfos) {
    DebugTrackInfo i;
    i.id = key;
    i.owner_id = track_owner(key);
    i.kind = t->Kind;
    i.codec = t->CodecMime;
    i.ssrc = t->SSRC;
    if (t->Stats) {
      i.packet_count = t->Stats->PacketCount.load();
      i.write_errors = t->Stats->WriteErrCount.load();
    }
    d.tracks.push_back(std::move(i));
  }
  return d;
}

// ---------------- tick, frames, empty check ----------------

void Room::handleRecoveryTick() {
  // The counter is raised first, so health is logged on ticks 10, 20 and so on, not on the first.
  if (++tickCount % 10 == 0) logPeerHealth();
  processPendingPLI();
  {
    // maxREMB is shared with the media threads, hence the lock, held just for the decay. The
    // values shrink geometrically: with a factor of 0.5, 1000 would become 500, then 250.
    std::lock_guard l(pliMu);
    for (auto& [k, v] : maxREMB) v *= timings_.remb_decay;
  }
  signalAllPeersActor();
}

void Room::logPeerHealth() {
  for (auto& [u, p] : peers) {
    auto ice = rtc::ice_state_name(p->PC->ice_state());
    auto st = p->PC->selected_pair();
    if (!st.selected_remote) {
      log::info("Voice health: pair=none", {{"user", jv(u)}, {"ice", jv(ice)}});
      continue;
    }
    // The stack keeps no round-trip time per pair.
    log::info("Voice health: rtt=n/a", {{"user", jv(u)},
                                        {"ice", jv(ice)},
                                        {"remote_address", jv(st.selected_remote->ip_string())},
                                        {"remote_port", jv(int64_t(st.selected_remote->port))}});
  }
}

void Room::handlePeerConnected(const RoomEvent& ev) {
  auto it = pendingConnectedPLI.find(ev.UserID);
  if (it == pendingConnectedPLI.end()) return;
  // The list is moved out and its entry erased before any request is sent, so each deferred list
  // fires once; a repeated connected event for the same user finds nothing and returns.
  auto list = std::move(it->second);
  pendingConnectedPLI.erase(it);
  if (list.empty()) return;
  json::array targets;
  for (auto& t : list) targets.emplace_back(t);
  log::info("Voice PeerConnected: firing deferred PLI", {{"user", jv(ev.UserID)}, {"targets", jv(targets)}});
  for (auto& owner : list) {
    sendImmediatePLI(owner);
    // The owner has just been asked, so its waiting entry is removed and the next tick does not
    // find it still pending.
    pendingPLI.erase(owner);
  }
}

void Room::sendToUser(const std::string& user_id, std::string_view op, const json::object& payload,
                      Delivery delivery) {
  auto it = peers.find(user_id);
  if (it == peers.end() || !it->second->SendFn) {
    log::warn("Voice sendToUser: no peer to deliver to, message discarded",
              {{"room", jv(ID)}, {"user", jv(user_id)}, {"op", jv(op)}, {"peer_present", jv(it != peers.end())}});
    return;
  }
  it->second->SendFn(newEnvelope(op, json::serialize(payload)), delivery);
}

// Emptiness is a snapshot taken on the actor, and the room may have filled again by the time the
// callback runs. The thread copies the callback and the id, so it does not depend on the room
// still existing.
void Room::scheduleRoomCleanupIfEmpty() {
  if (!cb_.onRoomEmpty || !emptyNow()) return;
  // The manager may be waiting for this very actor: the notice runs on a thread of its own.
  std::thread([fn = cb_.onRoomEmpty, id = ID] { fn(id); }).detach();
}

// ---------------- member operations ----------------

bool Room::IsEmpty() {
  auto a = Query(QueryIsEmpty);
  auto* b = std::get_if<bool>(&a);
  // An ended room gives no bool and counts as empty, whereas HasPeer and PeerCount fall back to
  // false and 0.
  return b ? *b : true;
}
bool Room::HasPeer(const std::string& user_id) {
  auto a = Query(QueryHasPeer, user_id);
  auto* b = std::get_if<bool>(&a);
  return b && *b;
}
int64_t Room::PeerCount() {
  auto a = Query(QueryPeerCount);
  auto* n = std::get_if<int64_t>(&a);
  return n ? *n : 0;
}
static std::vector<std::string> ids_of(QueryAnswer a) {
  auto* v = std::get_if<std::vector<std::string>>(&a);
  return v ? std::move(*v) : std::vector<std::string>{};
}
std::vector<std::string> Room::GetUserIDs() { return ids_of(Query(QueryUserIDs)); }
std::vector<std::string> Room::GetScreenShareUsers() { return ids_of(Query(QueryScreenShareUsers)); }
std::vector<std::string> Room::GetWHIPStreamers() { return ids_of(Query(QueryWHIPStreamers)); }
DebugRoomInfo Room::DebugInfo() {
  auto a = Query(QueryDebugInfo);
  auto* d = std::get_if<DebugRoomInfo>(&a);
  if (d) return std::move(*d);
  // ID and CreatedAt are const, so they can be read here without the actor and still identify a
  // room that has ended.
  DebugRoomInfo empty;
  empty.room_id = ID;
  empty.created_at = CreatedAt;
  return empty;
}

// Blocks until the leave has been handled or refused because the room closed. The status is
// dropped, so the caller cannot tell the two apart.
void Room::RemovePeer(const std::string& user_id) {
  RoomEvent ev;
  ev.Type = EventPeerLeave;
  ev.UserID = user_id;
  ev.Err = std::make_shared<std::promise<Status>>();
  auto fut = ev.Err->get_future();
  Send(std::move(ev));
  (void)fut.get();
}

Status Room::HandleAnswer(const std::string& user_id, SessionDescription answer) {
  RoomEvent ev;
  ev.Type = EventAnswer;
  ev.UserID = user_id;
  ev.Answer = std::move(answer);
  ev.Err = std::make_shared<std::promise<Status>>();
  // The future must be taken before Send, because ev and its promise are moved away there.
  auto fut = ev.Err->get_future();
  Send(std::move(ev));
  return fut.get();
}

// No reply is attached, so this returns without waiting, and the candidate is lost if the queue is
// full or the room has ended.
void Room::HandleICECandidate(const std::string& user_id, IceCandidateInit c) {
  RoomEvent ev;
  ev.Type = EventICECandidate;
  ev.UserID = user_id;
  ev.Candidate = std::move(c);
  Send(std::move(ev));
}

}  // namespace qirova::voice
