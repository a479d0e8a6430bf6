#pragma once
// Side sockets: long-lived WebSocket connections beside the gateway (the traffic
// monitor, the web terminal). Each is registered under its user so that a forced
// logout closes it with the gateway's code and a poke makes it re-check its access;
// each also re-checks on its own every Timings::side_recheck. Offers to a socket
// never wait: one pending close request (the first wins) and one pending re-check.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/jwt.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::ws {

struct SideClose {
  int code = 0;
  std::string text;
};

// From user id: allowed, or an error.
using AccessTest = std::function<Result<bool>(std::string_view user_id)>;

class SideSocket {
 public:
  explicit SideSocket(std::string user_id) : user_id_(std::move(user_id)) {}
  const std::string& userID() const { return user_id_; }
  auth::IssuedAt issued;  // set by the handler right after registration

  bool revoked() const { return revoked_.load(); }
  void revoke() { revoked_.store(true); }

  // Without waiting; a second close request while one is pending is dropped.
  void offerClose(SideClose c);
  std::optional<SideClose> takeClose();
  void offerRecheck();
  bool takeRecheck();
  // Work for the handler that is not a close or re-check (its connection ended, ...).
  void wake();

  // The handler's wait: until something was offered, wake() ran, or `until`.
  void waitUntil(std::chrono::steady_clock::time_point until);

 private:
  std::string user_id_;
  std::atomic<bool> revoked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SideClose> close_;
  bool recheck_ = false;
  bool woken_ = false;
};
using SideSocketPtr = std::shared_ptr<SideSocket>;

// The close code and text of a forced-logout kind (hooks::SessionRevocation).
SideClose RevocationClose(int kind);

// The re-check of a side socket's user: account row, ban, credential change, then
// the access test. nullopt: still allowed.
std::optional<SideClose> SideAccessLost(db::Db& db, std::string_view user_id, const auth::IssuedAt& issued,
                                        const AccessTest& access);
// The same, with a pending close request taking precedence.
std::optional<SideClose> Recheck(db::Db& db, SideSocket& s, const AccessTest& access);
// Right after the upgrade: the close a socket must get before it starts (a forced
// logout during admission, or a pending re-check that now fails); nullopt: start.
std::optional<SideClose> StoppedBeforeStart(db::Db& db, SideSocket& s, const AccessTest& access);

class SideSockets {
 public:
  SideSocketPtr add(std::string_view user_id);
  void remove(const SideSocketPtr& s);
  // remove, then the pending close request (if any).
  std::optional<SideClose> finish(const SideSocketPtr& s);
  void revokeUser(std::string_view user_id, const SideClose& c);
  void recheckAll();
  size_t count() const;
  size_t countFor(std::string_view user_id) const;

  // Handler threads: counted so that shutdown can wake them and wait (bounded).
  void startHandler(std::function<void()> fn);
  // Sets stopping, wakes every socket, waits up to `limit` for the handlers.
  void stopAll(std::chrono::milliseconds limit);
  bool stopping() const { return stopping_.load(); }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::set<SideSocketPtr>> by_user_;
  std::atomic<bool> stopping_{false};
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  size_t running_ = 0;
};

}  // namespace qirova::ws
