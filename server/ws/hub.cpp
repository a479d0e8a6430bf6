/*
 * Keeps the registry of live sessions and fans frames out to them. Sessions come and go through a
 * queue emptied by one loop thread, so registry changes happen one at a time and in order, and
 * they drive the presence events. The maps by session, user and subscription key share mu_: the
 * loop and subscription changes take it exclusively, while fan-outs either queue frames under its
 * shared side or copy the session pointers and send without it. Follow-up work that may take long
 * goes to the worker pool through spawn, which counts it so that shutdown can wait for it.
 */
#include "ws/hub.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "chat/note_locks.h"
#include "common/log.h"
#include "db/sqlite.h"
#include "net/ws.h"
#include "perm/access.h"
#include "perm/visibility_model.h"
#include "presence/presence.h"
#include "ws/droplog.h"
#include "ws/session_log.h"
#include "ws/ops.h"
#include "common/scheduler.h"
#include "ws/visibility.h"

namespace qirova::ws {
namespace json = boost::json;

Hub::Hub(HubDeps deps) : deps_(std::move(deps)) {
  sched_ = std::make_unique<Scheduler>();
  // The logs time their windows on the scheduler through this raw pointer, so the scheduler has to
  // be built before them.
  auto after = [s = sched_.get()](std::chrono::milliseconds d, std::function<void()> fn) { s->after(d, std::move(fn)); };
  drop_log_ = std::make_unique<DropLog>(deps_.timings.drop_window, after);
  close_log_ = std::make_unique<CloseLog>(deps_.timings.close_log_window, after);
  unreadable_log_ = std::make_unique<UnreadableLog>(deps_.timings.unreadable_window, after);
  // Each session has at most one message in the pool at a time, so the queue is
  // bounded by the number of sessions; it never refuses in practice.
  pool_ = std::make_unique<WorkerPool>(deps_.handler_threads ? deps_.handler_threads : 1, size_t(1) << 22);
  transport_ = net::WsTransport::create(deps_.io_threads, deps_.timings.write_coalesce, deps_.timings.write_pace);
  RegisterGatewayOps();
}

Hub::~Hub() { Stop(); }

void Hub::Start() {
  // A second call finds the thread joinable and does nothing. stopping_ is never set back to
  // false, so a stopped hub cannot be started again.
  std::lock_guard lk(q_mu_);
  if (loop_.joinable() || stopping_) return;
  loop_ = std::thread([this] { run(); });
}

// Ends the parts in order of dependence: the loop first, so no session is registered any more,
// then the work that uses connections, then the transport, the timers and last the maps. The waits
// have limits, so a task that hangs delays shutdown by seconds instead of blocking it for good.
void Hub::Stop() {
  {
    std::lock_guard lk(q_mu_);
    if (stopping_ && !loop_.joinable() && !transport_) return;
    // Set under the lock that both condition variables wait with; otherwise a waiter could test
    // the flag, miss the notification and sleep on.
    stopping_ = true;
  }
  q_cv_.notify_all();
  // Releases callers blocked in handOver, whose items the loop may no longer take.
  taken_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  // Voice access checks get a short while to end (they stop between rooms once stopping).
  waitVoiceRechecks(std::chrono::seconds(2));
  side_.stopAll(std::chrono::seconds(5));
  // Handlers and background tasks end first: they still talk to connections, and a
  // call reaching a stopped transport would stay queued in it for good.
  if (pool_) pool_->stop();
  (void)WaitBackground(std::chrono::seconds(5));
  if (transport_) transport_->stop();
  if (sched_) sched_->stop();
  {
    // Hand-overs the loop never took: their sessions go now, not with the members.
    std::lock_guard lk(q_mu_);
    q_.clear();
  }
  std::unique_lock lk(mu_);
  sessions_.clear();
  user_sessions_.clear();
}

bool Hub::stopping() const {
  std::lock_guard lk(const_cast<std::mutex&>(q_mu_));
  return stopping_;
}

void Hub::run() {
  // Work in the queue comes before the sweep: after each item the loop starts over, and the time
  // is looked at only once the queue is empty. The wait ends at next_sweep at the latest, so an
  // idle hub still sweeps on time.
  auto next_sweep = std::chrono::steady_clock::now() + deps_.timings.sweep_interval;
  std::unique_lock lk(q_mu_);
  while (!stopping_) {
    if (q_.empty()) q_cv_.wait_until(lk, next_sweep, [&] { return stopping_ || !q_.empty(); });
    if (stopping_) break;
    if (!q_.empty()) {
      auto item = q_.front();
      q_.pop_front();
      // Marked before the work is done: Register and Unregister return once the loop has picked
      // the item up, not once the maps have changed. The item is shared, so it stays valid for
      // whichever of the two threads finishes last.
      item->taken = true;
      lk.unlock();
      taken_cv_.notify_all();
      if (item->reg) onRegister(item->s);
      else onUnregister(item->s);
      lk.lock();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_sweep) {
      // Counted from now and not from the missed due time, so a long delay leads to one sweep, not
      // to several in a row.
      next_sweep = std::chrono::steady_clock::now() + deps_.timings.sweep_interval;
      lk.unlock();
      cleanupStaleSessions();
      lk.lock();
    }
  }
}

// Queues the session and blocks until the loop takes it or the hub stops. One queue serves both
// directions, so a session registered and then unregistered by the same thread is handled in that
// order. It must not be called from the loop thread, which would wait for itself.
void Hub::handOver(const SessionPtr& s, bool reg) {
  auto item = std::make_shared<Item>();
  item->s = s;
  item->reg = reg;
  std::unique_lock lk(q_mu_);
  // Once stopping, the hand-over is dropped silently: the session never enters the maps.
  if (stopping_) return;
  q_.push_back(item);
  q_cv_.notify_one();
  taken_cv_.wait(lk, [&] { return item->taken || stopping_; });
}

void Hub::Register(const SessionPtr& s) { handOver(s, true); }
void Hub::Unregister(const SessionPtr& s) { handOver(s, false); }

// The key views the id of the session mapped: an entry of another session under the
// same id goes first, so no key outlives the id it views.
void Hub::put(BySessionID& m, const SessionPtr& s) {
  auto [it, fresh] = m.try_emplace(s->ID(), s);
  // Either the id was free or this very session is already there; registering twice changes
  // nothing.
  if (fresh || it->second == s) return;
  m.erase(it);
  m.emplace(s->ID(), s);
}

void Hub::onRegister(const SessionPtr& s) {
  bool had = false;
  {
    std::unique_lock lk(mu_);
    auto u = user_sessions_.find(s->UserID());
    // Read before the session goes in: only a user's first session announces a join, a second tab
    // or device does not.
    had = u != user_sessions_.end() && !u->second.empty();
    put(sessions_, s);
    put(user_sessions_[s->UserID()], s);
    // Keys subscribed to before registration are indexed here, because indexSubscription ignores a
    // session that is not in the map yet.
    for (auto& key : s->SubscriptionKeys()) put(subscribers_[key], s);
  }
  s->markRegistered();
  recheckVoiceUserAsync(s->UserID());
  if (!had) {
    std::string uid = s->UserID();
    // The join payload reads the user's card from the database, which would hold up every other
    // hand-over if done on the loop.
    spawn([this, uid] { broadcastPresence(uid, "join"); });
  }
}

void Hub::onUnregister(const SessionPtr& s) {
  bool was = false;
  size_t remaining = 0;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(s->ID());
    // The pointer is compared as well as the id: a newer session under the same id stays, and a
    // repeated unregister leaves was false and ends without a log line or a second leave.
    if (it != sessions_.end() && it->second == s) {
      sessions_.erase(it);
      unindexLocked(s);
      auto u = user_sessions_.find(s->UserID());
      if (u != user_sessions_.end()) {
        u->second.erase(s->ID());
        if (u->second.empty()) user_sessions_.erase(u);
      }
      // Done under the exclusive lock, so no fan-out walking the maps under the shared lock
      // overlaps with the closing.
      s->closeSend();
      was = true;
    }
    auto u = user_sessions_.find(s->UserID());
    // Counted after the removal. With two sessions open, closing the first leaves 1 and the user
    // stays online; closing the second leaves 0 and the leave steps below run.
    remaining = u == user_sessions_.end() ? 0 : u->second.size();
  }
  if (!was) return;
  log::info("WS session closed", {{"user", json::string(s->UserID())},
                                  {"session", json::string(s->ID())},
                                  {"user_offline", remaining == 0},
                                  {"evicted", s->evicted()}});
  if (remaining > 0) return;
  std::string uid = s->UserID();
  // Runs on the loop itself, as a leave payload needs no database read.
  broadcastPresence(uid, "leave");
  // The user's shared-note edit locks go with his last session; the events are sent
  // from a task of their own, never from this loop.
  if (auto released = chat::ReleaseNoteLocksForUser(uid); !released.empty()) {
    spawn([this, uid, released = std::move(released)] {
      for (const auto& channel_id : released)
        BroadcastChannelToViewersByID(*deps_.db, "NOTE_UNLOCK", channel_id,
                                      json::object{{"channel_id", channel_id}, {"user_id", uid}});
    });
  }
  // A stored "online" goes back to "offline" (dnd and idle stay), unless the user
  // came back meanwhile.
  spawn([this, uid] {
    // Asked when the task runs, which may be some time after the last session went.
    if (IsUserOnline(uid)) return;
    auto st = presence::MarkOffline(*deps_.db, uid);
    if (!st) log::warn("failed to mark user offline", {{"user", json::string(uid)}, {"error", json::string(st.error().message)}});
  });
}

// A join carries the user's card, other actions only the id. When the card cannot be read or does
// not exist, the join still goes out, without "user".
json::object PresencePayload(db::Db& db, std::string_view user_id, std::string_view action) {
  json::object p;
  p["action"] = action;
  if (action == "join") {
    auto card = presence::ReadUserCard(db, user_id);
    if (!card || !*card) {
      log::warn(fmt::format("Failed to get user for presence: {}", card ? std::string("record not found") : card.error().message));
    } else {
      const presence::UserCard& u = **card;
      p["user"] = json::object{{"avatar_border_color", u.avatar_border_color}, {"avatar_url", u.avatar_url},
                               {"id", u.id},           {"is_online", true},
                               {"nickname", u.nickname}, {"role", u.role},
                               {"status", u.status},   {"username", u.username}};
    }
  }
  p["user_id"] = user_id;
  return p;
}

void Hub::broadcastPresence(const std::string& user_id, std::string_view action) {
  WakeBatch wakes;
  auto f = NewEnvelope("PRESENCE_UPDATE", PresencePayload(*deps_.db, user_id, action));
  if (!f) {
    log::error(fmt::format("Failed to create PRESENCE_UPDATE envelope: {}", f.error().message));
    return;
  }
  std::vector<SessionPtr> dropped;
  {
    std::shared_lock lk(mu_);
    // The join was queued as a task, and the user may have left before it ran. The check and the
    // sends share one hold of the lock, so the user cannot be unregistered between them and a late
    // join cannot follow the leave.
    if (action == "join" && user_sessions_.find(user_id) == user_sessions_.end()) return;
    for (auto& [id, s] : sessions_)
      if (s->UserID() != user_id) collectDrop(*s, *f, dropped);
  }
  // Logged after the lock is released, so that writing log lines does not hold up registrations.
  for (auto& s : dropped) logDrop(*s, *f);
}

// Finds sessions whose last ping is older than the allowed silence: with a silence of 90 s, one
// that pinged 100 s ago is stale and one that pinged 80 s ago is not. They are only collected
// under the lock and cleaned up after it.
void Hub::cleanupStaleSessions() {
  auto cutoff = time::now() - deps_.timings.silence;
  std::vector<SessionPtr> stale;
  {
    std::shared_lock lk(mu_);
    for (auto& [id, s] : sessions_) {
      auto lp = s->LastPing();
      // A LastPing of zero means no ping time is set; it would lie before any cutoff, so it is
      // excluded from the silence test.
      if (lp.time_since_epoch().count() != 0 && lp < cutoff) stale.push_back(s);
      // A queue whose oldest broadcast waited past the limit while no broadcast came to
      // look (its send lock after the hub's, as in a fan-out; the close runs on a task of
      // its own).
      else s->resyncIfBehind(deps_.timings.behind_limit);
    }
  }
  for (auto& s : stale) {
    log::info(fmt::format("Cleaning up stale session {} (user {}, last ping {})", s->ID(), s->UserID(),
                          time::format_rfc3339_nano(s->LastPing())));
    spawn([s] { s->cleanup(); });
  }
}

// Returns copies of the shared pointers, so a caller can send without the registry lock, and a
// session unregistered meanwhile stays alive until the caller is done with it.
std::vector<SessionPtr> Hub::GetAllSessions() const {
  std::shared_lock lk(mu_);
  std::vector<SessionPtr> out;
  out.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<SessionPtr> Hub::GetUserSessions(std::string_view user_id) const {
  std::shared_lock lk(mu_);
  std::vector<SessionPtr> out;
  auto u = user_sessions_.find(std::string(user_id));
  if (u != user_sessions_.end())
    for (auto& [id, s] : u->second) out.push_back(s);
  return out;
}

// The asker, if given, gets the frame as a required send, and the user's other sessions get it as
// an ordinary one. It is left out of the loop so that it does not receive the frame twice.
void Hub::SendToUser(std::string_view user_id, const Frame& frame, Session* asker) {
  WakeBatch wakes;
  std::vector<SessionPtr> dropped;
  size_t n = 0;
  {
    std::shared_lock lk(mu_);
    auto u = user_sessions_.find(std::string(user_id));
    if (u != user_sessions_.end()) {
      n = u->second.size();
      for (auto& [id, s] : u->second)
        if (s.get() != asker) collectDrop(*s, frame, dropped);
    }
  }
  // Outside the lock: an eviction logs.
  if (asker) asker->sendRequired(frame);
  if (n == 0) {
    log::warn("SendToUser: no live session, message discarded",
              {{"user", json::string(user_id)}, {"bytes", static_cast<int64_t>(frame ? frame->size() : 0)}});
    return;
  }
  for (auto& s : dropped) logDrop(*s, frame);
}

// Lets build decide for each user what to send, calling it once per user however many sessions he
// has. Users whose results have the same op and share key also share one encoded frame. With users
// A and B under the key "k" and C without a key, build runs three times but only two frames are
// encoded.
void Hub::BroadcastEach(const hooks::EachBuild& build, const DropFn& drop) {
  WakeBatch wakes;
  struct Memo {
    std::string op;
    Frame frame;
  };
  std::unordered_map<std::string, Memo> memo;
  std::unordered_map<std::string, Memo> shared;  // op + "\n" + share key -> one encoded frame
  for (auto& s : GetAllSessions()) {
    auto it = memo.find(s->UserID());
    if (it == memo.end()) {
      Memo m;
      auto r = build(s->UserID());
      if (r.send) {
        // The line break keeps op and key apart: without it "AB" with "C" and "A" with "BC" would
        // make the same entry. An empty share key means the frame belongs to this user alone.
        std::string skey = r.share_key.empty() ? std::string() : r.op + "\n" + r.share_key;
        auto sh = skey.empty() ? shared.end() : shared.find(skey);
        if (sh != shared.end()) {
          m = sh->second;
        } else {
          auto f = NewEnvelope(r.op, r.payload);
          if (!f) {
            log::error("failed to create per-recipient broadcast envelope",
                       {{"op", json::string(r.op)}, {"error", json::string(f.error().message)}});
          } else {
            m.op = r.op;
            m.frame = *f;
          }
          // A failed encoding is stored too, with an empty frame, so users of the same key skip it
          // without trying and logging again.
          if (!skey.empty()) shared.emplace(std::move(skey), m);
        }
      }
      it = memo.emplace(s->UserID(), std::move(m)).first;
    }
    // Empty when build chose not to send or the encoding failed.
    if (!it->second.frame) continue;
    if (!s->TrySend(it->second.frame) && !s->IsClosed() && drop) drop(*s, it->second.op);
  }
}

// Adds or removes one key for a registered session. An unregistered one is ignored, which keeps
// each indexed session also present in sessions_; announceToEveryone relies on that when it
// compares the two sizes.
void Hub::indexSubscription(Session& s, const std::string& key, bool on) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(s.ID());
  if (it == sessions_.end() || it->second.get() != &s) return;
  if (on) {
    put(subscribers_[key], it->second);
    return;
  }
  auto k = subscribers_.find(key);
  if (k == subscribers_.end()) return;
  k->second.erase(s.ID());
  // Empty entries are removed, or the index would keep growing with keys nobody follows.
  if (k->second.empty()) subscribers_.erase(k);
}

// The caller must hold mu_ exclusively.
void Hub::unindexLocked(const SessionPtr& s) {
  for (auto& key : s->SubscriptionKeys()) {
    auto k = subscribers_.find(key);
    if (k == subscribers_.end()) continue;
    k->second.erase(s->ID());
    if (k->second.empty()) subscribers_.erase(k);
  }
}

std::vector<SessionPtr> Hub::Subscribers(std::string_view key) const {
  std::vector<SessionPtr> out;
  std::shared_lock lk(mu_);
  auto k = subscribers_.find(std::string(key));
  if (k == subscribers_.end()) return out;
  out.reserve(k->second.size());
  for (auto& [id, s] : k->second) out.push_back(s);
  return out;
}

void Hub::SendToUserExcept(std::string_view user_id, std::string_view skip_session, std::string_view op,
                           const json::value& payload) {
  WakeBatch wakes;
  auto f = NewEnvelope(op, payload);
  if (!f) {
    log::error(fmt::format("Failed to create {} envelope: {}", op, f.error().message));
    return;
  }
  for (auto& s : GetUserSessions(user_id))
    if (s->ID() != skip_session) s->TrySend(*f);
}

void Hub::SendToSubscribers(std::string_view key, const std::vector<std::string>& users, std::string_view op,
                            const json::value& payload) {
  WakeBatch wakes;
  auto f = NewEnvelope(op, payload);
  if (!f) {
    log::error(fmt::format("Failed to create {} envelope: {}", op, f.error().message));
    return;
  }
  // Both conditions must hold: subscribed to the key and owned by a listed user. The list is
  // searched from the start for each subscriber, so the cost is subscribers times users.
  for (auto& s : Subscribers(key))
    if (std::find(users.begin(), users.end(), s->UserID()) != users.end()) s->TrySend(*f);
}

void Hub::BroadcastToChannel(std::string_view channel_id, std::string_view op, const json::value& payload) {
  WakeBatch wakes;
  auto f = NewEnvelope(op, payload);
  if (!f) {
    log::error("failed to create channel broadcast envelope",
               {{"op", json::string(op)}, {"error", json::string(f.error().message)}});
    return;
  }
  // Fetched once for the whole fan-out, and without it nothing is sent.
  auto state = perm::CurrentVisibility();
  if (!state) {
    log::error("failed to fetch channel for broadcast",
               {{"channel_id", json::string(channel_id)}, {"op", json::string(op)},
                {"error", json::string(state.error().message)}});
    return;
  }
  // Deleted since the write this event tells of: its delete event went out instead.
  if (!(*state)->channel(channel_id)) {
    log::debug("[channel] event for a deleted channel not sent",
               {{"channel_id", json::string(channel_id)}, {"op", json::string(op)}});
    return;
  }
  std::unordered_map<std::string, bool> visible;
  for (auto& s : Subscribers(channel_id)) {
    auto it = visible.find(s->UserID());
    if (it == visible.end()) {
      auto r = (*state)->CanSeeChannel(s->UserID(), channel_id);
      // A group of the channel deleted meanwhile answers not-found: no sight, no record.
      if (!r && r.error().code != perm::kNotFoundCode)
        log::error("CanSeeChannel failed", {{"user_id", json::string(s->UserID())},
                                            {"channel_id", json::string(channel_id)},
                                            {"error", json::string(r.error().message)}});
      // An error counts as no sight, so a failed check withholds the event. The answer is kept per
      // user: three sessions of one user cost one check.
      it = visible.emplace(s->UserID(), r && *r).first;
    }
    if (it->second) TrySendLogged(*s, *f);
  }
}

// Subscribers of the channel get the full news, everyone else who may see it only the activity
// frame. Both frames are encoded before anything is sent, so if either fails nobody gets half of
// the announcement.
void Hub::AnnounceChannelNews(const hooks::ChannelNews& n) {
  WakeBatch wakes;
  auto news = NewEnvelope(n.news_op, n.news);
  if (!news) {
    log::error(fmt::format("Failed to create {} envelope: {}", n.news_op, news.error().message));
    return;
  }
  auto activity = NewEnvelope(n.activity_op, n.activity);
  if (!activity) {
    log::error(fmt::format("Failed to create {} envelope: {}", n.activity_op, activity.error().message));
    return;
  }
  if (!n.may_see) return announceToEveryone(n, *news, *activity);
  // Each session with whether it is subscribed to the channel, read in one pass
  // (nothing allocated per session: this runs for every message).
  std::vector<std::pair<SessionPtr, bool>> all;
  {
    // The pairs are copied out because may_see is the caller's code and is asked later without the
    // registry lock. subs points into the index and is valid only inside this block.
    std::shared_lock lk(mu_);
    all.reserve(sessions_.size());
    auto k = subscribers_.find(n.channel_id);
    const auto* subs = k == subscribers_.end() ? nullptr : &k->second;
    for (auto& [id, s] : sessions_) all.emplace_back(s, subs && subs->contains(id));
  }
  std::unordered_map<std::string, bool> sight;  // user id -> may see, asked once per user
  auto maySee = [&](const std::string& user_id) {
    auto it = sight.find(user_id);
    if (it == sight.end()) it = sight.emplace(user_id, n.may_see(user_id)).first;
    return it->second;
  };
  for (const auto& [r, subscribed] : all) {
    // With skip_session_always the named session gets neither frame. Otherwise it is passed over
    // only when subscribed, and an unsubscribed one still gets the activity.
    if (n.skip_session_always && r->ID() == n.skip_session) continue;
    if (!maySee(r->UserID())) continue;
    if (subscribed) {
      if (r->ID() == n.skip_session) continue;
      if (!r->TrySend(*news) && !r->IsClosed()) drop_log_->record(r->ID(), r->UserID(), n.news_op, r->IP());
    } else if (!r->TrySend(*activity) && !r->IsClosed()) {
      drop_log_->record(r->ID(), r->UserID(), n.activity_op, r->IP());
    }
  }
}

// Everyone may see the channel: the frames are queued under the registry's read lock
// straight from its maps (no copy of the session list, no look-up per session when
// every session is subscribed); refusals go to the drop log after the lock.
void Hub::announceToEveryone(const hooks::ChannelNews& n, const Frame& news, const Frame& activity) {
  std::vector<std::pair<SessionPtr, bool>> refused;  // session, whether it was the news
  {
    std::shared_lock lk(mu_);
    auto sk = sessions_.find(n.skip_session);
    // Looked up once so the loops compare pointers instead of id strings. If the session is not
    // registered, skip is null and matches nobody.
    const Session* skip = sk == sessions_.end() ? nullptr : sk->second.get();
    auto k = subscribers_.find(n.channel_id);
    const auto* subs = k == subscribers_.end() ? nullptr : &k->second;
    // The sender's own session is skipped when subscribed (it has its own answer).
    if (subs)
      for (auto& [id, s] : *subs)
        if (s.get() != skip && !s->TrySend(news) && !s->IsClosed()) refused.emplace_back(s, true);
    // Only registered sessions are indexed, so as many subscribers as sessions means all.
    if (!subs || subs->size() != sessions_.size())
      for (auto& [id, s] : sessions_) {
        if ((subs && subs->contains(id)) || (n.skip_session_always && s.get() == skip)) continue;
        if (!s->TrySend(activity) && !s->IsClosed()) refused.emplace_back(s, false);
      }
  }
  for (auto& [s, was_news] : refused) drop_log_->record(s->ID(), s->UserID(), was_news ? n.news_op : n.activity_op, s->IP());
}

void Hub::RevokeUserSessions(std::string_view user_id, int kind) {
  // Used for kinds the switch does not name.
  int code = 4401;
  const char* reason = "UNAUTHORIZED";
  switch (kind) {
    case hooks::RevocationSessionRevoked: code = 4419, reason = "SESSION_REVOKED"; break;
    case hooks::RevocationBanned: code = 4403, reason = "BANNED"; break;
    case hooks::RevocationAccountRemoved: code = 4410, reason = "ACCOUNT_REMOVED"; break;
    default: break;
  }
  for (auto& s : GetUserSessions(user_id)) {
    // Each session is marked revoked at once, in the caller's thread, while the close itself may
    // wait its turn in the pool. The reasons are string literals, so the pointer is still valid
    // when the task runs.
    s->revoke();
    spawn([s, code, reason] { s->closeWith(code, reason); });
  }
  side_.revokeUser(user_id, RevocationClose(kind));
}

void Hub::RecheckSideSockets() { side_.recheckAll(); }

std::vector<std::string> Hub::GetOnlineUserIDs() const {
  std::vector<std::string> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(user_sessions_.size() + 1);
    for (auto& [uid, m] : user_sessions_) out.push_back(uid);
  }
  std::function<std::optional<std::string>()> bot;
  {
    std::lock_guard lk(fn_mu_);
    // Copied under its mutex and called after it, so the function may take its time or set a new
    // one without blocking on fn_mu_.
    bot = bot_fn_;
  }
  if (bot)
    if (auto id = bot()) out.push_back(*id);
  return out;
}

bool Hub::IsUserOnline(std::string_view user_id) const {
  std::function<std::optional<std::string>()> bot;
  {
    std::lock_guard lk(fn_mu_);
    bot = bot_fn_;
  }
  // The bot has no session in the maps, so it is asked for before them.
  if (bot)
    if (auto id = bot(); id && *id == user_id) return true;
  std::shared_lock lk(mu_);
  return user_sessions_.count(std::string(user_id)) > 0;
}

// Counts users, not sessions, and leaves out the bot id: two users with three sessions give 2
// here, while GetOnlineUserIDs may return 3 ids.
size_t Hub::OnlineUserCount() const {
  std::shared_lock lk(mu_);
  return user_sessions_.size();
}

// Kept per user and not per session, and unregistering does not touch it: it lasts until
// ClearVoiceMuteState. A user without an entry reads as the default state.
void Hub::SetVoiceMuteState(std::string_view user_id, bool muted, bool deafened) {
  std::unique_lock lk(mu_);
  mute_[std::string(user_id)] = VoiceMuteState{muted, deafened};
}
VoiceMuteState Hub::GetVoiceMuteState(std::string_view user_id) const {
  std::shared_lock lk(mu_);
  auto it = mute_.find(std::string(user_id));
  return it == mute_.end() ? VoiceMuteState{} : it->second;
}
void Hub::ClearVoiceMuteState(std::string_view user_id) {
  std::unique_lock lk(mu_);
  mute_.erase(std::string(user_id));
}

void Hub::SetBotUserFn(std::function<std::optional<std::string>()> fn) {
  std::lock_guard lk(fn_mu_);
  bot_fn_ = std::move(fn);
}

void Hub::SetLeaveHooks(std::function<void(Session&)> voice_disconnect, std::function<void(std::string_view)> leave_all) {
  std::lock_guard lk(fn_mu_);
  voice_disconnect_ = std::move(voice_disconnect);
  leave_all_ = std::move(leave_all);
}

DropLog& Hub::dropLog() { return *drop_log_; }
CloseLog& Hub::closeLog() { return *close_log_; }
UnreadableLog& Hub::unreadableLog() { return *unreadable_log_; }

bool Hub::post(std::function<void()> fn) { return pool_->post(std::move(fn)); }

// False means the limit passed with tasks still open. A spawned task counts itself, so one that
// calls this waits out the full limit.
bool Hub::WaitBackground(std::chrono::milliseconds limit) {
  std::unique_lock lk(bg_mu_);
  return bg_cv_.wait_for(lk, limit, [&] { return bg_ == 0; });
}

void Hub::spawn(std::function<void()> fn) {
  {
    std::lock_guard lk(bg_mu_);
    // Counted before posting, so WaitBackground cannot see zero while the task is still on its way
    // into the queue.
    ++bg_;
  }
  auto done = [this] {
    std::lock_guard lk(bg_mu_);
    --bg_;
    // Notified with the lock held: the waiter cannot return, and the hub cannot go away, before
    // this call has finished with the condition variable.
    bg_cv_.notify_all();
  };
  bool ok = pool_->post([fn = std::move(fn), done] {
    fn();
    done();
  });
  // The pool refused the task, so fn never runs; the count has to be taken back here or every
  // later wait would run to its limit.
  if (!ok) done();
}

void Hub::after(std::chrono::milliseconds d, std::function<void()> fn) {
  if (sched_) sched_->after(d, std::move(fn));
}

// A user who reconnects within the grace keeps voice-room and app-room membership.
void Hub::graceLeave(const SessionPtr& s) {
  {
    std::lock_guard lk(fn_mu_);
    if (!voice_disconnect_ && !leave_all_) return;
  }
  // The timer only starts a pool task, so the leave hooks do not hold up the scheduler. Capturing
  // s keeps the closed session alive for the voice hook.
  sched_->after(deps_.timings.leave_grace, [this, s] {
    spawn([this, s] {
      // With a grace of 10 s, a user who drops at 0 and is back at 4 has a session here, and
      // nothing is left.
      if (!GetUserSessions(s->UserID()).empty()) return;
      std::function<void(Session&)> voice;
      std::function<void(std::string_view)> apps;
      {
        std::lock_guard lk(fn_mu_);
        voice = voice_disconnect_;
        apps = leave_all_;
      }
      if (voice) voice(*s);
      // Looked at again because the user may have come back while the voice hook ran; then the app
      // rooms are kept.
      if (!GetUserSessions(s->UserID()).empty()) return;
      if (apps) apps(s->UserID());
    });
  });
}

}  // namespace qirova::ws
