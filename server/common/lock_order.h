#pragma once
// The one order of the locks that a thread may hold several of at once. A thread that
// holds a lock takes only locks of a higher rank, so no two threads can wait for each
// other; locks of one rank (two rows of a kind, two accounts) are never held together.
//
//   ThemeBackgrounds  db::lockThemeBackgrounds (the theme references)
//   Row (RowKind order, common/row_lock.h): Channel, ChannelGroup, UserGroup, Badge,
//                     ForumPost, Pack, App, User, Message (chat::MessageLock)
//   GrantSubjects     users::LockGrantSubjects
//   AccountWrites     common::AccountWriteLock (shared or alone)
//
// Builds without NDEBUG check it: each thread keeps the ranks it holds, and taking a
// lock whose rank is not above all of them aborts with both ranks named. NDEBUG builds
// pay nothing: the ranked mutexes are the plain ones.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace qirova::common {

enum class LockRank : uint8_t {
  None = 0,  // not ranked: never checked
  ThemeBackgrounds,
  RowChannel,  // RowKind::Channel; the kinds follow in their enum's order
  RowChannelGroup,
  RowUserGroup,
  RowBadge,
  RowForumPost,
  RowPack,
  RowApp,
  RowUser,
  RowMessage,
  GrantSubjects,
  AccountWrites,
};

std::string_view lock_rank_name(LockRank r);

namespace lock_order {
// A thread's held ranks. acquiring() answers false (and changes nothing) when `r` is not
// above every rank the thread holds; released() forgets one hold of `r`.
bool acquiring(LockRank r);
void released(LockRank r);
// The highest rank this thread holds (None for none).
LockRank highest_held();
// acquiring() or abort with the ranks named (what the ranked mutexes call).
void enter(LockRank r);
}  // namespace lock_order

// A mutex with a rank (set once, before its first use).
class RankedMutex {
 public:
  RankedMutex() = default;
  explicit RankedMutex(LockRank r) { set_rank(r); }
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;
#ifdef NDEBUG
  void set_rank(LockRank) {}
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
#else
  void set_rank(LockRank r) { rank_ = r; }
  void lock() {
    lock_order::enter(rank_);
    mu_.lock();
  }
  bool try_lock() {
    lock_order::enter(rank_);
    if (mu_.try_lock()) return true;
    lock_order::released(rank_);
    return false;
  }
  void unlock() {
    mu_.unlock();
    lock_order::released(rank_);
  }
#endif

 private:
  std::mutex mu_;
#ifndef NDEBUG
  LockRank rank_ = LockRank::None;
#endif
};

// The same for a shared mutex; a shared hold counts as a hold of its rank.
class RankedSharedMutex {
 public:
  RankedSharedMutex() = default;
  RankedSharedMutex(const RankedSharedMutex&) = delete;
  RankedSharedMutex& operator=(const RankedSharedMutex&) = delete;
#ifdef NDEBUG
  void set_rank(LockRank) {}
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
#else
  void set_rank(LockRank r) { rank_ = r; }
  void lock() {
    lock_order::enter(rank_);
    mu_.lock();
  }
  bool try_lock() {
    lock_order::enter(rank_);
    if (mu_.try_lock()) return true;
    lock_order::released(rank_);
    return false;
  }
  void unlock() {
    mu_.unlock();
    lock_order::released(rank_);
  }
  void lock_shared() {
    lock_order::enter(rank_);
    mu_.lock_shared();
  }
  bool try_lock_shared() {
    lock_order::enter(rank_);
    if (mu_.try_lock_shared()) return true;
    lock_order::released(rank_);
    return false;
  }
  void unlock_shared() {
    mu_.unlock_shared();
    lock_order::released(rank_);
  }
#endif

 private:
  std::shared_mutex mu_;
#ifndef NDEBUG
  LockRank rank_ = LockRank::None;
#endif
};

}  // namespace qirova::common
