#pragma once
// One gateway connection's state: its bounded send queue (256 frames, and 64 more
// that only answers may take), its subscriptions, and the ways it ends. Every sending call is non-blocking and
// callable from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "ws/envelope.h"
#include "ws/monitor.h"

namespace qirova::net {
class WsConn;
}
namespace qirova::worker {
class DBWorker;
}
namespace qirova::cache {
class MessageCache;
}

namespace qirova::ws {

class Hub;
class Session;
using SessionPtr = std::shared_ptr<Session>;

struct SessionInit {
  std::string id{};       // random UUID; made here when empty
  std::string user_id;  // the token subject
  std::string ip{};       // client address as the router determined it
  std::shared_ptr<net::WsConn> conn{};  // null for sessions without a connection (tests)
  Hub* hub = nullptr;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr size_t kSendQueueFrames = 256;
  // Places beyond the 256 that only sendRequired may take: a session that fell behind
  // on broadcasts still gets the answers to what it asks.
  static constexpr size_t kAnswerReserveFrames = 64;
  // The close of a session whose deliveries run later than Timings::behind_limit: a
  // temporary condition ("try again later"), so a client reconnects and resyncs from READY.
  static constexpr int kResyncCode = 1013;
  static constexpr std::string_view kResyncReason = "RESYNC";

  static SessionPtr Create(SessionInit init);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& UserID() const { return user_id_; }
  const std::string& IP() const { return ip_; }
  Hub* hub() const { return hub_; }
  // The hub's writer queue and message cache (null when start-up has none).
  worker::DBWorker* DBWorker() const;
  cache::MessageCache* Cache() const;

  // Queues the frame; false when closed, revoked, its connection has ended or 256
  // frames are waiting (only the last counts as a drop). Inside a WakeBatch on this
  // thread the writer is woken when the batch ends.
  bool TrySend(const Frame& f);
  // For frames whose loss leaves the client out of step: the answers to the session's
  // own requests (HELLO, READY, ERROR, MSG_SYNC, MSG_ACK, DM_MSG_SYNC, DM_MSG_ACK,
  // VOICE_ERROR, the voice and app rooms' answers) and the voice offers its connection
  // waits on. They may take the answer reserve too; when that is full as well the
  // session is evicted instead of dropping; returns false then.
  bool sendRequired(const Frame& f);
  // `closed`, `revoked`, or the connection has ended (its clean-up is on the way):
  // nothing sent to it could reach the client any more.
  bool IsClosed() const;
  size_t QueueDepth() const;
  // Closes the session with kResyncCode (once, on a task of its own) when the oldest
  // broadcast in its queue has waited there for `limit` or longer. The hub's sweep calls
  // it; every broadcast queued or refused checks the same on its own.
  void resyncIfBehind(std::chrono::milliseconds limit);
  // How long the oldest broadcast in the queue has waited (zero when none is queued).
  std::chrono::milliseconds OldestBroadcastWait() const;

  // Subscription keys: a channel id, or "dm:" + conversation id.
  void Subscribe(const std::string& key);
  void Unsubscribe(const std::string& key);
  bool IsSubscribed(std::string_view key) const;
  std::vector<std::string> SubscriptionKeys() const;

  // Last sign of life: creation, every WebSocket pong, every "PING".
  time::TimePoint LastPing() const;
  void TouchPing();  // LastPing = now
  void SetLastPingForTest(time::TimePoint t);
  // Moves the connection's read deadline to now + the read-deadline timing.
  void ExtendReadDeadline();

  // The user's name, read once from the users table (empty on failure; retried).
  std::string username();
  // Who the traffic monitor names for this session's frames. The name is filled in
  // by refreshMonitorIdentity (which may read the database: never on an I/O thread).
  std::shared_ptr<const MonitorIdentity> monitorIdentity() const;
  void refreshMonitorIdentity();
  // The name as the handshake read it (no database read).
  void setMonitorName(const std::string& name);

  bool evicted() const { return evicted_.load(); }
  bool revoked() const { return revoked_.load(); }
  // Sets `revoked`: nothing more is queued and incoming frames are ignored.
  void revoke() { revoked_.store(true); }

  // Sets revoked, writes a close frame (code, reason; 1005 = empty payload) with the
  // write deadline, then runs cleanup. Callable from any thread but the hub loop.
  void closeWith(int code, std::string_view reason);
  // One-time clean-up: unregister (waits for the hub loop), close the connection,
  // start the leave grace. Never call it on the hub loop thread.
  void cleanup();
  // Closes the send queue (the hub only, under its lock); the writer then sends a
  // close message and stops.
  void closeSend();

  // The writer's side: moves waiting frames into `out` (appending), in order, up to
  // max_bytes of them (at least one); `more` (when given) tells whether frames are left.
  // Returns false when the queue is closed and empty (write a close message and stop).
  bool TakeQueued(std::vector<Frame>& out, size_t max_bytes = SIZE_MAX, bool* more = nullptr);
  size_t QueuedCount() const;
  // The writer took everything queued and waits for a wake-up (no write in flight).
  bool WriterIdle() const;

  // Fired by the hub when the session is registered; the handshake waits on it.
  void markRegistered();
  bool waitRegistered(std::chrono::milliseconds timeout);

  // Connection (may be null).
  const std::shared_ptr<net::WsConn>& conn() const { return conn_; }
  void markEvicted() { evicted_.store(true); }

  // Starts the connection's writer, reader and timers (the handshake's last step).
  // Each message read is parsed and dispatched on the hub's handler pool; the next
  // message is read once its handler has returned.
  void startIO();
  // One incoming message: ignored once revoked; parsed as one frame; recorded for
  // the traffic monitor (not PING); handled. `raw` holds the same bytes when the
  // caller has them shared already.
  void dispatch(std::string_view message, Frame raw = nullptr);

 private:
  explicit Session(SessionInit init);
  void wakeWriter();
  // Queues the frame while places are free (TrySend's rules otherwise): a broadcast may
  // use kSendQueueFrames places, an answer its reserve too.
  bool enqueue(const Frame& f, bool broadcast);

  std::string id_, user_id_, ip_;
  std::shared_ptr<net::WsConn> conn_;
  Hub* hub_ = nullptr;

  mutable std::shared_mutex mu_;  // subscriptions, cached username
  std::set<std::string, std::less<>> subs_;
  std::string cached_username_;
  mutable std::mutex ident_mu_;
  std::shared_ptr<const MonitorIdentity> ident_;  // under ident_mu_

  std::atomic<int64_t> last_ping_ns_{0};

  mutable std::mutex send_mu_;  // queue, closed
  std::vector<Frame> queue_;
  size_t queued_bytes_ = 0;  // of the frames in queue_
  bool closed_ = false;
  bool writer_waiting_ = false;
  // When each frame of queue_ was queued (a coarse monotonic clock, in ms), 0 for an
  // answer: how late the session's deliveries run is the wait of its oldest broadcast. A
  // reader that keeps up within the limit, however far behind a flood, keeps its session;
  // one that takes a little now and then but falls ever further behind does not.
  std::vector<int64_t> queued_at_;
  int64_t oldestBroadcastLocked() const;  // its stamp, 0 when none is queued
  bool behindLocked(int64_t now_ms, std::chrono::milliseconds limit) const;
  void resync();
  std::atomic<bool> resync_started_{false};

  // A message that is not a frame: to the hub's record of them, for all sessions together
  // (the first of a spell written, the rest counted), so no client can flush the log.
  void noteUnreadable(std::string_view error);

  std::atomic<bool> revoked_{false}, evicted_{false};
  // The transport reported the end of either side: frames are refused quietly from
  // then on (not drops: no client is there to miss them).
  std::atomic<bool> conn_ended_{false};
  std::atomic<bool> cleanup_started_{false}, evict_started_{false};

  std::mutex reg_mu_;
  std::condition_variable reg_cv_;
  bool registered_ = false;
};

// Within its scope, writers that frames queued on this thread would wake are woken
// together when the outermost scope ends: a fan-out to many sessions queues on every
// one first and starts their writes after its loop, so frames of one burst leave
// in one write per session and the loop never waits on an I/O thread.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  // Inside a batch: remembers the connection and returns true.
  static bool defer(const std::shared_ptr<net::WsConn>& c);
  // True on a thread inside a batch.
  static bool active();
};

// A frame whose payload its op cannot use: to its hub's UnreadableLog with the messages that
// are no frame (a client repeats either at will; the first of a spell is written, the rest
// counted by account and address).
void logUnusablePayload(const Session& s, std::string_view op, std::string_view error);

// A session the server closed (cause "read deadline", "write deadline", "send queue
// full", "deliveries too late"): to its hub's CloseLog, for all sessions together; the
// first of a spell names user, session, cause and queue depth, the later ones are counted
// per window by account and cause.
void logSessionClosed(std::string_view cause, const Session& s);

// TrySend; when refused and the session is not closed, logDrop.
bool TrySendLogged(Session& s, const Frame& f);
// A frame refused for a session that is still open: counted in its hub's drop log, which
// writes one record at a session's first drop and then one count per window while the
// drops go on (any client can cause drops at will; a record each would flood the log).
void logDrop(const Session& s, const Frame& f);
// TrySend; when refused and the session is not closed, appends it to `dropped`
// (for fan-outs under the hub lock, which log after releasing it).
void collectDrop(Session& s, const Frame& f, std::vector<SessionPtr>& dropped);

}  // namespace qirova::ws
