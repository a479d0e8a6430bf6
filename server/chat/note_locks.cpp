/*
 * Keeps edit claims in one map from channel id to holder and start time, where Acquire both takes
 * and renews a claim. Expiry is lazy: no timer sweeps the map, so a stale entry stays until
 * Acquire replaces it, Get meets it or a removal takes it. The clock is read with the mutex
 * already held, so each decision compares against a time taken after the last change.
 */
#include "chat/note_locks.h"

namespace qirova::chat {

NoteLockStore::NoteLockStore(NoteLockTimings t, Clock clock) : timings_(t), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock becomes the steady one, which
  // wall-clock changes do not move.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool NoteLockStore::live(const NoteLock& l, std::chrono::steady_clock::time_point now) const {
  // Strictly less: with 300 s, an age of 299 s is live and exactly 300 s is expired.
  return now - l.locked_at < timings_.lifetime;
}

NoteLockStore::Acquired NoteLockStore::Acquire(std::string_view channel_id, std::string_view user_id) {
  std::lock_guard lk(mu_);
  auto now = clock_();
  auto it = locks_.find(std::string(channel_id));
  if (it != locks_.end()) {
    // Tested before expiry, so a holder who returns late renews his claim if nobody has taken it
    // over.
    if (it->second.user_id == user_id) {
      it->second.locked_at = now;
      return {it->second, true};
    }
    if (live(it->second, now)) return {it->second, false};
    it->second = NoteLock{std::string(user_id), now};
    return {it->second, true};
  }
  NoteLock l{std::string(user_id), now};
  locks_.emplace(std::string(channel_id), l);
  return {std::move(l), true};
}

bool NoteLockStore::Release(std::string_view channel_id, std::string_view user_id) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(std::string(channel_id));
  if (it == locks_.end() || it->second.user_id != user_id) return false;
  locks_.erase(it);
  return true;
}

std::optional<NoteLock> NoteLockStore::Get(std::string_view channel_id) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(std::string(channel_id));
  if (it == locks_.end()) return std::nullopt;
  if (!live(it->second, clock_())) {
    locks_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> NoteLockStore::ReleaseForUser(std::string_view user_id) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (it->second.user_id == user_id) {
      // The id is copied out first, because the erase destroys the key.
      out.push_back(it->first);
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void NoteLockStore::Drop(std::string_view channel_id) {
  std::lock_guard lk(mu_);
  locks_.erase(std::string(channel_id));
}

NoteLockStore& NoteLocks() {
  static NoteLockStore store;
  return store;
}

std::vector<std::string> ReleaseNoteLocksForUser(std::string_view user_id) { return NoteLocks().ReleaseForUser(user_id); }

}  // namespace qirova::chat
