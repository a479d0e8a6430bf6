#include "ws/session.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <time.h>

#include "auth/account_gate.h"
#include "common/crypto.h"
#include "db/sqlite.h"
#include "db/writing_as.h"
#include "net/ws.h"
#include "ws/frame_read.h"
#include "ws/droplog.h"
#include "ws/session_log.h"
#include "ws/hub.h"
#include "ws/ops.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {
int64_t now_ns() { return time::now().time_since_epoch().count(); }
// Milliseconds of the monotonic clock at its coarse resolution (a few ms): read for every
// broadcast queued, so it must cost next to nothing. Never 0 (0 marks an answer).
int64_t coarse_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}
}  // namespace

void logSessionClosed(std::string_view cause, const Session& s) {
  if (s.hub()) s.hub()->closeLog().record(cause, s.ID(), s.UserID(), s.QueueDepth(), s.IP());
}

size_t Session::QueueDepth() const {
  std::lock_guard lk(send_mu_);
  return queue_.size();
}

SessionPtr Session::Create(SessionInit init) { return SessionPtr(new Session(std::move(init))); }

Session::Session(SessionInit init)
    : id_(init.id.empty() ? crypto::uuid_v4() : std::move(init.id)),
      user_id_(std::move(init.user_id)),
      ip_(std::move(init.ip)),
      conn_(std::move(init.conn)),
      hub_(init.hub) {
  last_ping_ns_.store(now_ns());
  ident_ = std::make_shared<const MonitorIdentity>(MonitorIdentity{id_, user_id_, ""});
}

std::shared_ptr<const MonitorIdentity> Session::monitorIdentity() const {
  std::lock_guard lk(ident_mu_);
  return ident_;
}

void Session::setMonitorName(const std::string& name) {
  if (name.empty()) return;
  {
    std::unique_lock lk(mu_);
    if (cached_username_.empty()) cached_username_ = name;
  }
  auto next = std::make_shared<const MonitorIdentity>(MonitorIdentity{id_, user_id_, name});
  std::lock_guard lk(ident_mu_);
  ident_ = std::move(next);
}

void Session::refreshMonitorIdentity() {
  if (!monitorIdentity()->uname.empty()) return;
  setMonitorName(username());
}

Session::~Session() = default;

worker::DBWorker* Session::DBWorker() const { return hub_ ? hub_->DBWorker() : nullptr; }
cache::MessageCache* Session::Cache() const { return hub_ ? hub_->Cache() : nullptr; }

bool Session::TrySend(const Frame& f) { return enqueue(f, /*broadcast=*/true); }

bool Session::enqueue(const Frame& f, bool broadcast) {
  if (!f) return false;
  const size_t limit = broadcast ? kSendQueueFrames : kSendQueueFrames + kAnswerReserveFrames;
  bool wake = false, urgent = false, behind = false;
  const int64_t now = broadcast ? coarse_ms() : 0;
  {
    std::unique_lock lk(send_mu_);
    if (closed_ || revoked_.load() || conn_ended_.load(std::memory_order_relaxed)) return false;
    // A broadcast (queued or refused) looks at how late the queue's deliveries run.
    if (broadcast && hub_) behind = behindLocked(now, hub_->timings().behind_limit);
    if (queue_.size() >= limit) {
      if (hub_) hub_->countDrop();
      lk.unlock();
      if (behind) resync();
      return false;
    }
    queue_.push_back(f);
    queued_at_.push_back(now);
    queued_bytes_ += f->size();
    if (writer_waiting_) {
      writer_waiting_ = false;
      wake = true;
    }
    // Half full: whatever the writer is waiting for (a window, a pace), it writes now.
    if (queue_.size() == kSendQueueFrames / 2) urgent = true;
  }
  if (behind) resync();
  if (!conn_) return true;
  // An answer to this client (outside any fan-out) waits neither for a fan-out's
  // window nor for the pace between writes: the writer goes now, or right after the
  // write in flight, and takes the frames waiting there along. A fan-out's wake-up
  // waits for the end of its batch.
  if (urgent || !WakeBatch::active()) conn_->wake_writer();
  else if (wake) (void)WakeBatch::defer(conn_);
  return true;
}

namespace {
struct PendingWakes {
  int depth = 0;
  std::vector<std::shared_ptr<net::WsConn>> conns;
};
thread_local PendingWakes t_wakes;
}  // namespace

WakeBatch::WakeBatch() { ++t_wakes.depth; }

WakeBatch::~WakeBatch() {
  if (--t_wakes.depth > 0 || t_wakes.conns.empty()) return;
  std::vector<std::shared_ptr<net::WsConn>> conns;
  conns.swap(t_wakes.conns);
  net::WakeWriters(conns);
}

bool WakeBatch::active() { return t_wakes.depth > 0; }

bool WakeBatch::defer(const std::shared_ptr<net::WsConn>& c) {
  if (t_wakes.depth == 0) return false;
  t_wakes.conns.push_back(c);
  return true;
}

bool Session::sendRequired(const Frame& f) {
  if (enqueue(f, /*broadcast=*/false)) return true;
  if (IsClosed() || !hub_ || !conn_) return false;
  // Even the answers' reserve is full: the client would be out of step, so the session ends.
  if (!evict_started_.exchange(true)) {
    evicted_.store(true);
    logSessionClosed("send queue full", *this);
    auto self = shared_from_this();
    hub_->spawn([self] { self->cleanup(); });
  }
  return false;
}

int64_t Session::oldestBroadcastLocked() const {
  // Answers (0) are few; the first stamped frame is the oldest broadcast.
  for (int64_t at : queued_at_)
    if (at) return at;
  return 0;
}

bool Session::behindLocked(int64_t now_ms, std::chrono::milliseconds limit) const {
  const int64_t oldest = oldestBroadcastLocked();
  return oldest && now_ms - oldest >= limit.count();
}

std::chrono::milliseconds Session::OldestBroadcastWait() const {
  const int64_t now = coarse_ms();
  std::lock_guard lk(send_mu_);
  const int64_t oldest = oldestBroadcastLocked();
  return std::chrono::milliseconds(oldest ? std::max<int64_t>(0, now - oldest) : 0);
}

void Session::resyncIfBehind(std::chrono::milliseconds limit) {
  bool behind;
  {
    const int64_t now = coarse_ms();
    std::lock_guard lk(send_mu_);
    behind = behindLocked(now, limit);
  }
  if (behind) resync();
}

// What its client gets comes later than the limit, and it misses what its full queue refused
// meanwhile: it is closed with a code a client reconnects on, and starts again from READY.
// A session without a connection (tests) has no client to resync.
void Session::resync() {
  if (!hub_ || !conn_ || IsClosed() || resync_started_.exchange(true)) return;
  // On a task of its own: a fan-out may be refused under the hub's lock, where nothing logs.
  auto self = shared_from_this();
  hub_->spawn([self] {
    logSessionClosed("deliveries too late", *self);
    self->closeWith(kResyncCode, kResyncReason);
  });
}

bool Session::IsClosed() const {
  std::lock_guard lk(send_mu_);
  return closed_ || revoked_.load() || conn_ended_.load();
}

void Session::Subscribe(const std::string& key) {
  {
    std::unique_lock lk(mu_);
    subs_.insert(key);
  }
  if (hub_) hub_->indexSubscription(*this, key, true);
}
void Session::Unsubscribe(const std::string& key) {
  {
    std::unique_lock lk(mu_);
    subs_.erase(key);
  }
  if (hub_) hub_->indexSubscription(*this, key, false);
}
bool Session::IsSubscribed(std::string_view key) const {
  std::shared_lock lk(mu_);
  return subs_.find(key) != subs_.end();
}
std::vector<std::string> Session::SubscriptionKeys() const {
  std::shared_lock lk(mu_);
  return {subs_.begin(), subs_.end()};
}

time::TimePoint Session::LastPing() const {
  return time::TimePoint(std::chrono::nanoseconds(last_ping_ns_.load()));
}
void Session::TouchPing() { last_ping_ns_.store(now_ns()); }
void Session::SetLastPingForTest(time::TimePoint t) { last_ping_ns_.store(t.time_since_epoch().count()); }
void Session::ExtendReadDeadline() {
  if (conn_) conn_->extend_read_deadline();
}

std::string Session::username() {
  {
    std::shared_lock lk(mu_);
    if (!cached_username_.empty()) return cached_username_;
  }
  if (!hub_) return {};
  auto name = auth::AccountUsername(hub_->db(), user_id_);
  if (!name || !*name) return {};
  std::unique_lock lk(mu_);
  cached_username_ = **name;
  return cached_username_;
}

void Session::closeWith(int code, std::string_view reason) {
  revoked_.store(true);
  if (conn_) conn_->close_with(static_cast<uint16_t>(code), std::string(reason));
  cleanup();
}

void Session::cleanup() {
  if (cleanup_started_.exchange(true)) return;
  auto self = shared_from_this();
  // Here rather than in the transport's events: whichever side ends first runs the
  // clean-up, and the other may no longer find the session.
  if (const char* cause = conn_ ? conn_->end_cause() : nullptr) logSessionClosed(cause, *this);
  if (hub_) hub_->Unregister(self);
  if (conn_) conn_->close();
  if (hub_) hub_->graceLeave(self);
}

void Session::closeSend() {
  bool wake = false;
  {
    std::lock_guard lk(send_mu_);
    if (closed_) return;
    closed_ = true;
    if (writer_waiting_) {
      writer_waiting_ = false;
      wake = true;
    }
  }
  if (wake && conn_) conn_->wake_writer();
}

bool Session::TakeQueued(std::vector<Frame>& out, size_t max_bytes, bool* more) {
  size_t before = out.size();
  bool left = false;
  {
    std::lock_guard lk(send_mu_);
    if (queue_.empty()) {
      if (more) *more = false;
      if (closed_) return false;
      writer_waiting_ = true;
      return true;
    }
    if (queued_bytes_ <= max_bytes) {
      // The usual case. The writer's vector (emptied after each write) and the queue
      // trade buffers: nothing is allocated or moved frame by frame.
      if (out.empty()) out.swap(queue_);
      else out.insert(out.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      queued_at_.clear();
      queued_bytes_ = 0;
    } else {
      // A client behind: the oldest frames up to the bound; the rest stay queued, where
      // they count against the queue's limit.
      size_t n = 0, bytes = 0;
      while (n < queue_.size() && (n == 0 || bytes + queue_[n]->size() <= max_bytes)) bytes += queue_[n++]->size();
      out.insert(out.end(), std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      queued_at_.erase(queued_at_.begin(), queued_at_.begin() + static_cast<ptrdiff_t>(n));
      queued_bytes_ -= bytes;
      left = !queue_.empty();
    }
  }
  if (more) *more = left;
  // Every frame the writer takes is written: one monitor entry each, PONG aside.
  if (hub_) hub_->monitor().RecordWritten(monitorIdentity(), std::span<const Frame>(out).subspan(before));
  return true;
}

bool Session::WriterIdle() const {
  std::lock_guard lk(send_mu_);
  return writer_waiting_ && queue_.empty();
}

size_t Session::QueuedCount() const {
  std::lock_guard lk(send_mu_);
  return queue_.size();
}

void Session::markRegistered() {
  {
    std::lock_guard lk(reg_mu_);
    registered_ = true;
  }
  reg_cv_.notify_all();
}

bool Session::waitRegistered(std::chrono::milliseconds timeout) {
  std::unique_lock lk(reg_mu_);
  return reg_cv_.wait_for(lk, timeout, [&] { return registered_; });
}

void Session::wakeWriter() {
  if (conn_) conn_->wake_writer();
}

void Session::dispatch(std::string_view message, Frame raw) {
  if (revoked_.load()) return;
  FrameRead read = ReadFrame(message);
  if (read.kind != FrameRead::Ok) {
    noteUnreadable(read.error);
    // JSON past the frame rules (too deep, not UTF-8): the op answers as it does for
    // any payload it cannot use. Text that is not JSON at all is only dropped.
    if (read.kind == FrameRead::Refused) AnswerUnusable(*this, read.op, read.env.d);
    return;
  }
  if (hub_ && read.env.op != "PING") {
    refreshMonitorIdentity();
    hub_->monitor().Record(true, monitorIdentity(), raw ? std::move(raw) : std::make_shared<const std::string>(message));
  }
  db::WritingAs as(user_id_);  // the op's writes are this account's own (db/writing_as.h)
  handleMessage(*this, read.env.op, read.env.d);
}

void logUnusablePayload(const Session& s, std::string_view op, std::string_view error) {
  if (s.hub()) s.hub()->unreadableLog().recordPayload(op, error, s.ID(), s.UserID(), s.IP());
  else log::warn(fmt::format("Failed to parse {} payload: {}", op, error));
}

void Session::noteUnreadable(std::string_view error) {
  if (hub_) hub_->unreadableLog().record(error, id_, user_id_, ip_);
}

void Session::startIO() {
  if (!conn_) return;
  std::weak_ptr<Session> weak = weak_from_this();
  net::WsConn::Events ev;
  ev.on_message = [weak](std::string&& msg) {
    auto s = weak.lock();
    if (!s) return;
    Hub* hub = s->hub_;
    auto raw = std::make_shared<const std::string>(std::move(msg));
    auto posted = hub && hub->post([s, raw] {
      try {
        s->dispatch(*raw, raw);
      } catch (const std::exception& e) {
        log::error("gateway handler failed", {{"error", json::string(e.what())}, {"session", json::string(s->ID())}});
      }
      s->conn_->resume_read();
    });
    if (!posted) s->conn_->close();
  };
  ev.on_pong = [weak] {
    if (auto s = weak.lock()) s->TouchPing();
  };
  ev.on_read_end = [weak](const net::WsEnd& end) {
    auto s = weak.lock();
    if (!s) return;
    s->conn_ended_.store(true);
    // A close from the client is logged unless it is "going away" or abnormal.
    if (end.close_frame && end.code != 1001 && end.code != 1006)
      log::info(fmt::format("WebSocket error: websocket: close {} {}", end.code, end.reason),
                {{"user", json::string(s->UserID())}, {"session", json::string(s->ID())}});
    if (s->hub_) s->hub_->spawn([s] { s->cleanup(); });
  };
  ev.pull = [weak](std::vector<net::WsFrame>& out, size_t max_bytes, bool& more) {
    auto s = weak.lock();
    if (!s) return false;
    return s->TakeQueued(out, max_bytes, &more);
  };
  ev.on_write_end = [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->conn_ended_.store(true);
    if (s->hub_) s->hub_->spawn([s] { s->cleanup(); });
  };
  conn_->start(std::move(ev));
}

bool TrySendLogged(Session& s, const Frame& f) {
  bool ok = s.TrySend(f);
  if (!ok && !s.IsClosed()) logDrop(s, f);
  return ok;
}

void logDrop(const Session& s, const Frame& f) {
  if (s.hub()) s.hub()->dropLog().record(s.ID(), s.UserID(), f ? FrameOp(*f) : std::string_view(), s.IP());
}

void collectDrop(Session& s, const Frame& f, std::vector<SessionPtr>& dropped) {
  if (!s.TrySend(f) && !s.IsClosed()) dropped.push_back(s.shared_from_this());
}

}  // namespace qirova::ws
