#pragma once
// The process-wide registry of live gateway sessions. One loop thread owns every
// change to the registry (register, unregister, the stale sweep); around it the hub
// offers the fan-outs, the forced logout, the online queries and the voice mute
// states. Gateway operation handlers run on the hub's handler pool, each session's
// handlers one at a time in arrival order.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/pool.h"
#include "hooks/hooks.h"
#include "ws/envelope.h"
#include "ws/monitor.h"
#include "ws/session.h"
#include "ws/side_sockets.h"
#include "ws/timings.h"
#include "common/threads.h"

namespace qirova {
class Scheduler;
}
namespace qirova::db {
class Db;
}
namespace qirova::net {
class WsTransport;
}
namespace qirova::io {
class Manager;
}  // namespace qirova::io
namespace qirova::voice {
class Manager;
}

namespace qirova::ws {

class DropLog;
class CloseLog;
class UnreadableLog;

struct VoiceMuteState {
  bool IsMuted = false;
  bool IsDeafened = false;
};

struct HubDeps {
  db::Db* db = nullptr;                     // required
  worker::DBWorker* writer = nullptr;       // the single DB writer (may be null until it exists)
  cache::MessageCache* cache = nullptr;     // the message cache (may be null until it exists)
  std::string upload_dir = "data/uploads";  // message deletion removes files here
  Timings timings;
  size_t handler_threads = 16;  // operation handlers may block (SQLite, the writer)
  size_t io_threads = 0;        // WebSocket I/O (0: sized to the CPUs, see WsTransport::create)
};

class Hub {
 public:
  explicit Hub(HubDeps deps);
  ~Hub();  // stops the loop, closes the remaining connections, joins every thread
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the loop on its own thread (start-up logs "WebSocket hub started").
  void Start();
  // Stops the loop and the I/O; bounded. Sessions are dropped without clean-up.
  void Stop();
  bool stopping() const;

  // Hand-overs to the loop; each waits until the loop takes the session. Never call
  // them on the loop thread.
  void Register(const SessionPtr& s);
  void Unregister(const SessionPtr& s);

  std::vector<SessionPtr> GetAllSessions() const;
  std::vector<SessionPtr> GetUserSessions(std::string_view user_id) const;

  // Fan-out. None waits for a client; full queues drop. With `asker` (one of the user's
  // sessions), the frame answers that session's request: it is required there
  // (Session::sendRequired) and an ordinary frame on the user's other sessions.
  void SendToUser(std::string_view user_id, const Frame& frame, Session* asker = nullptr);
  using DropFn = std::function<void(Session& s, std::string_view op)>;
  void BroadcastEach(const hooks::EachBuild& build, const DropFn& drop = {});
  void BroadcastToChannel(std::string_view channel_id, std::string_view op, const boost::json::value& payload);
  // A new message's MSG_NEW / CHAN_ACTIVITY pair (see hooks::ChannelNews).
  void AnnounceChannelNews(const hooks::ChannelNews& n);
  // One frame to every session of the user but `skip_session`.
  void SendToUserExcept(std::string_view user_id, std::string_view skip_session, std::string_view op,
                        const boost::json::value& payload);
  // One frame to the sessions subscribed under the key whose user is listed.
  void SendToSubscribers(std::string_view key, const std::vector<std::string>& users, std::string_view op,
                         const boost::json::value& payload);
  // The registered sessions subscribed under the key (a channel id or "dm:" + id).
  std::vector<SessionPtr> Subscribers(std::string_view key) const;

  // Closes all of the user's sessions with the kind's close code and reason.
  void RevokeUserSessions(std::string_view user_id, int kind);
  // Asks every side socket to re-check its access now.
  void RecheckSideSockets();
  // Requests one sweep of every voice room for members who lost access (coalesced: at most
  // one sweep runs; requests during it cause exactly one more pass; failures retried).
  void RecheckVoiceAccess();
  // The single-user check that follows a session's registration.
  void recheckVoiceUserAsync(const std::string& user_id);
  void retryVoiceRecheck();
  // Test hook: waits (bounded) until no sweep or single-user check runs; true when idle.
  bool waitVoiceRechecks(std::chrono::milliseconds timeout);

  // Users with at least one session, then the assistant's id while it runs.
  std::vector<std::string> GetOnlineUserIDs() const;
  bool IsUserOnline(std::string_view user_id) const;
  size_t OnlineUserCount() const;  // the assistant is not counted

  // The voice manager (null while voice is unavailable). Set once at start-up.
  void SetVoiceManager(voice::Manager* m) { voice_.store(m); }
  // The app manager (app rooms); unset: app operations answer "IO not available".
  void SetIOManager(io::Manager* m) { io_.store(m); }
  io::Manager* IOManager() const { return io_.load(); }
  voice::Manager* VoiceManager() const { return voice_.load(); }

  void SetVoiceMuteState(std::string_view user_id, bool muted, bool deafened);
  VoiceMuteState GetVoiceMuteState(std::string_view user_id) const;
  void ClearVoiceMuteState(std::string_view user_id);

  // The assistant's bot user id while an AI service runs (nullopt otherwise).
  void SetBotUserFn(std::function<std::optional<std::string>()> fn);

  // The traffic monitor's ring and the side-socket registry.
  Monitor& monitor() { return *monitor_; }
  SideSockets& sideSockets() { return side_; }

  // The drop log every dropping send reports to (logDrop): one record per window for all sessions.
  DropLog& dropLog();
  // The records of sessions the server closed and of messages that are not a frame, for all
  // sessions together.
  CloseLog& closeLog();
  UnreadableLog& unreadableLog();
  // Frames refused by full session queues since start (every sender, logged or not).
  int64_t DroppedFrames() const { return dropped_.load(std::memory_order_relaxed); }
  void countDrop() { dropped_.fetch_add(1, std::memory_order_relaxed); }

  db::Db& db() const { return *deps_.db; }
  worker::DBWorker* DBWorker() const { return deps_.writer; }
  cache::MessageCache* Cache() const { return deps_.cache; }
  const std::string& UploadDir() const { return deps_.upload_dir; }
  const Timings& timings() const { return deps_.timings; }
  const std::shared_ptr<net::WsTransport>& transport() const { return transport_; }

  // Runs fn on the handler pool (blocking work; never on an I/O thread). Waits for
  // room; false only when the hub is stopping.
  bool post(std::function<void()> fn);
  // Starts fn on a detached-but-counted background task (clean-ups started from the
  // loop, presence "join", grace timers). Stop() waits for them.
  void spawn(std::function<void()> fn);
  // Waits up to `limit` for every background task started so far to end; false on timeout.
  bool WaitBackground(std::chrono::milliseconds limit);
  // Runs fn on the hub's timer thread after `d` (dropped when the hub stops first).
  void after(std::chrono::milliseconds d, std::function<void()> fn);

  // Seams for subsystems that do not exist yet, called 5 s after a user's last session
  // ends (voice disconnect, then app rooms' LeaveAll).
  void SetLeaveHooks(std::function<void(Session&)> voice_disconnect, std::function<void(std::string_view)> leave_all);

  // The stale-session sweep (and the resync of sessions that stayed behind), also
  // callable directly by tests.
  void cleanupStaleSessions();

 private:
  struct Item {
    SessionPtr s;
    bool reg = false;
    bool taken = false;
  };
  void run();
  void onRegister(const SessionPtr& s);
  void onUnregister(const SessionPtr& s);
  void broadcastPresence(const std::string& user_id, std::string_view action);
  void announceToEveryone(const hooks::ChannelNews& n, const Frame& news, const Frame& activity);
  void handOver(const SessionPtr& s, bool reg);
  void graceLeave(const SessionPtr& s);
  friend class Session;
  // Keeps the per-key subscriber lists in step with Session::Subscribe/Unsubscribe;
  // only registered sessions are listed.
  void indexSubscription(Session& s, const std::string& key, bool on);
  void unindexLocked(const SessionPtr& s);

  HubDeps deps_;
  mutable std::shared_mutex mu_;
  // Maps by session id name it by a view of the id the session itself holds (the
  // mapped session keeps it alive): one copy of each id in all, not one per map.
  using BySessionID = std::unordered_map<std::string_view, SessionPtr>;
  BySessionID sessions_;
  std::unordered_map<std::string, BySessionID> user_sessions_;
  std::unordered_map<std::string, VoiceMuteState> mute_;
  // subscription key -> session id -> session
  std::unordered_map<std::string, BySessionID> subscribers_;
  static void put(BySessionID& m, const SessionPtr& s);

  std::mutex q_mu_;
  std::condition_variable q_cv_, taken_cv_;
  std::deque<std::shared_ptr<Item>> q_;
  bool stopping_ = false;
  std::thread loop_;

  mutable std::mutex fn_mu_;
  std::function<std::optional<std::string>()> bot_fn_;
  std::function<void(Session&)> voice_disconnect_;
  std::function<void(std::string_view)> leave_all_;

  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  size_t bg_ = 0;

  std::unique_ptr<Monitor> monitor_ = std::make_unique<Monitor>();
  SideSockets side_;
  std::unique_ptr<qirova::Scheduler> sched_;
  std::atomic<voice::Manager*> voice_{nullptr};
  std::atomic<io::Manager*> io_{nullptr};
  struct VoiceRecheck {
    std::mutex mu;
    std::condition_variable idle;
    bool running = false;
    bool pending = false;
    bool timer_armed = false;
    int retries = 0;
    int tasks = 0;  // sweeps and single-user checks now running
  };
  VoiceRecheck vr_;
  void voiceRecheckSweep();
  void noteVoiceRecheckResult(bool failed);
  void scheduleVoiceRetryLocked();
  bool recheckVoiceRooms();
  std::unique_ptr<DropLog> drop_log_;
  std::unique_ptr<CloseLog> close_log_;
  std::unique_ptr<UnreadableLog> unreadable_log_;
  std::atomic<int64_t> dropped_{0};
  std::unique_ptr<WorkerPool> pool_;
  std::shared_ptr<net::WsTransport> transport_;
};

// The body of "PRESENCE_UPDATE": user_id, action, and for "join" the user's public
// profile with is_online true (left out when the row cannot be read).
boost::json::object PresencePayload(db::Db& db, std::string_view user_id, std::string_view action);

}  // namespace qirova::ws
