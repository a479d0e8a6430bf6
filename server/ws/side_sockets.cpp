/*
 * Lets other threads close, re-check or wake a side socket without touching its connection: they
 * leave a request in the socket's slots, and its handler sleeps in waitUntil and then takes what
 * is there. SideSockets finds the sockets of a user and counts the running handler threads for
 * shutdown. Its mu_ is held while a socket's own mutex is taken, so code holding a socket's mutex
 * must not call into the registry.
 */
#include "ws/side_sockets.h"

#include <fmt/format.h>

#include <thread>

#include "common/log.h"
#include "auth/middleware.h"
#include "hooks/hooks.h"

namespace qirova::ws {

void SideSocket::offerClose(SideClose c) {
  {
    std::lock_guard lk(mu_);
    if (!close_) close_ = std::move(c);
  }
  cv_.notify_all();
}

// Empties the slot, so a later offerClose can fill it again.
std::optional<SideClose> SideSocket::takeClose() {
  std::lock_guard lk(mu_);
  return std::exchange(close_, std::nullopt);
}

void SideSocket::offerRecheck() {
  {
    std::lock_guard lk(mu_);
    recheck_ = true;
  }
  cv_.notify_all();
}

bool SideSocket::takeRecheck() {
  std::lock_guard lk(mu_);
  return std::exchange(recheck_, false);
}

void SideSocket::wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

// Returns at once when something was offered before the call. Only woken_ is cleared here; a close
// or re-check stays set until taken, so a handler that does not take it would spin on the next
// wait.
void SideSocket::waitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, until, [&] { return close_ || recheck_ || woken_; });
  woken_ = false;
}

SideClose RevocationClose(int kind) {
  switch (kind) {
    case hooks::RevocationSessionRevoked: return {4419, "SESSION_REVOKED"};
    case hooks::RevocationBanned: return {4403, "BANNED"};
    case hooks::RevocationAccountRemoved: return {4410, "ACCOUNT_REMOVED"};
    default: return {4401, "UNAUTHORIZED"};
  }
}

// The account is checked before the access test, so a banned user gets 4403 and not 4430. A check
// that fails to give an answer closes the socket with 1011 instead of letting it stay.
std::optional<SideClose> SideAccessLost(db::Db& db, std::string_view user_id, const auth::IssuedAt& issued,
                                        const AccessTest& access) {
  if (auto st = auth::CheckAccountSession(db, user_id, issued); !st) {
    const std::string& code = st.error().code;
    if (code == auth::kErrTokenAccountGone) return SideClose{4410, "ACCOUNT_REMOVED"};
    if (code == auth::kErrTokenAccountBanned) return SideClose{4403, "BANNED"};
    if (code == auth::kErrTokenPredatesCredentials) return SideClose{4419, "SESSION_REVOKED"};
    log::warn(fmt::format("[side socket] access re-check could not read the account, closing: user={} err={}", user_id,
                          st.error().message));
    return SideClose{1011, "INTERNAL_ERROR"};
  }
  auto ok = access(user_id);
  if (!ok) {
    log::warn(fmt::format("[side socket] access re-check failed, closing: user={} err={}", user_id, ok.error().message));
    return SideClose{1011, "INTERNAL_ERROR"};
  }
  if (!*ok) return SideClose{4430, "ACCESS_REVOKED"};
  return std::nullopt;
}

std::optional<SideClose> Recheck(db::Db& db, SideSocket& s, const AccessTest& access) {
  auto lost = SideAccessLost(db, s.userID(), s.issued, access);
  // Looked up after the checks, so a logout that arrives while they run still counts: with 4430 as
  // the verdict and 4419 pending, the socket closes with 4419.
  if (auto pending = s.takeClose()) return pending;  // a forced logout outranks the verdict
  return lost;
}

std::optional<SideClose> StoppedBeforeStart(db::Db& db, SideSocket& s, const AccessTest& access) {
  if (s.revoked()) {
    if (auto pending = s.takeClose()) return pending;
    // Reached when the socket is revoked but its close request has already been taken.
    return SideClose{1011, "INTERNAL_ERROR"};
  }
  // Without a pending re-check the database is not read again.
  if (!s.takeRecheck()) return std::nullopt;
  auto lost = Recheck(db, s, access);
  if (lost) {
    s.revoke();
    log::info(fmt::format("[side socket] access lost before start ({}), closing: user={}", lost->text, s.userID()));
  }
  return lost;
}

SideSocketPtr SideSockets::add(std::string_view user_id) {
  auto s = std::make_shared<SideSocket>(std::string(user_id));
  std::lock_guard lk(mu_);
  by_user_[s->userID()].insert(s);
  return s;
}

// Removing a socket twice is harmless, which lets finish and SideRegistration's destructor both do
// it. A user's entry goes with its last socket.
void SideSockets::remove(const SideSocketPtr& s) {
  std::lock_guard lk(mu_);
  auto it = by_user_.find(s->userID());
  if (it == by_user_.end()) return;
  it->second.erase(s);
  if (it->second.empty()) by_user_.erase(it);
}

std::optional<SideClose> SideSockets::finish(const SideSocketPtr& s) {
  // Unregistered first, so revokeUser can no longer reach the socket; taking the close first could
  // miss one offered in between.
  remove(s);
  return s->takeClose();
}

void SideSockets::revokeUser(std::string_view user_id, const SideClose& c) {
  std::lock_guard lk(mu_);
  auto it = by_user_.find(std::string(user_id));
  if (it == by_user_.end()) return;
  for (const auto& s : it->second) {
    // The close goes in before the flag, so a handler that sees revoked() finds the reason already
    // waiting.
    s->offerClose(c);
    s->revoke();
  }
}

void SideSockets::recheckAll() {
  std::lock_guard lk(mu_);

  for (auto& [_, set] : by_user_)
    for (const auto& s : set) s->offerRecheck();
}

size_t SideSockets::count() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [_, set] : by_user_) n += set.size();
  return n;
}

size_t SideSockets::countFor(std::string_view user_id) const {
  std::lock_guard lk(mu_);
  auto it = by_user_.find(std::string(user_id));
  return it == by_user_.end() ? 0 : it->second.size();
}

void SideSockets::startHandler(std::function<void()> fn) {
  {
    std::lock_guard lk(run_mu_);
    // Counted before the thread exists, so stopAll cannot see zero while a handler is about to
    // start.
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(run_mu_);
    --running_;
    // Notified under the lock, so stopAll cannot return before this call is done with run_cv_.
    run_cv_.notify_all();
  }).detach();
}

void SideSockets::stopAll(std::chrono::milliseconds limit) {
  // Set before the wake-ups, so a woken handler that checks stopping() sees it.
  stopping_.store(true);
  {
    std::lock_guard lk(mu_);
    for (auto& [_, set] : by_user_)
      for (const auto& s : set) s->wake();
  }
  // mu_ is released by now, since handlers need it to unregister on their way out. After `limit`
  // this returns even if some are still running.
  std::unique_lock lk(run_mu_);
  run_cv_.wait_for(lk, limit, [&] { return running_ == 0; });
}

}  // namespace qirova::ws
