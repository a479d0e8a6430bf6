#pragma once
// The shared-note edit locks: a short-lived, in-memory claim that one user is
// editing a note channel now. It only informs other editors; saving never consults
// it. One map under one mutex; every operation runs entirely under it, so a lock is
// never held by two users. A restart drops every lock.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qirova::chat {

struct NoteLockTimings {
  // A lock not refreshed for this long is expired (removed when an operation meets it).
  std::chrono::seconds lifetime{300};
};

struct NoteLock {
  std::string user_id;
  std::chrono::steady_clock::time_point locked_at{};
};

class NoteLockStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit NoteLockStore(NoteLockTimings t = {}, Clock clock = {});

  struct Acquired {
    NoteLock lock;  // the caller's lock, or the other user's live lock
    bool acquired = false;
  };
  // Takes or refreshes the caller's lock; another user's live lock wins, an expired one is taken over.
  Acquired Acquire(std::string_view channel_id, std::string_view user_id);
  // Removes the channel's lock (live or expired) when the user holds it.
  bool Release(std::string_view channel_id, std::string_view user_id);
  // The live lock of the channel; an expired one met here is removed.
  std::optional<NoteLock> Get(std::string_view channel_id);
  // Removes every lock of the user, live or expired; their channel ids, in no order.
  std::vector<std::string> ReleaseForUser(std::string_view user_id);
  // Removes the channel's lock whoever holds it (the channel is gone).
  void Drop(std::string_view channel_id);

 private:
  bool live(const NoteLock& l, std::chrono::steady_clock::time_point now) const;

  NoteLockTimings timings_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, NoteLock> locks_;
};

// The process's store (the note routes and the gateway's last-session seam share it).
NoteLockStore& NoteLocks();

// A user's last gateway session closed: drops his locks and answers their channel ids.
std::vector<std::string> ReleaseNoteLocksForUser(std::string_view user_id);

}  // namespace qirova::chat
