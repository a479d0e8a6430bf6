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
// Builds without NDEBUG, and the sanitizer build, check it: each thread keeps the ranks it
// holds, and taking a lock whose rank is not above all of them aborts with both ranks
// named. Release builds make no check.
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

// Whether the ranked mutexes check the order: builds without NDEBUG, and the sanitizer
// build (QIROVA_SANITIZE), so `make asan` checks it over the whole suite.
#if !defined(NDEBUG) || defined(QIROVA_CHECK_LOCK_ORDER)
inline constexpr bool kCheckLockOrder = true;
#else
inline constexpr bool kCheckLockOrder = false;
#endif

// A mutex with a rank (set once, before its first use); with std::shared_mutex a shared
// hold counts as a hold of its rank.
template <class Mutex>
class Ranked {
 public:
  Ranked() = default;
  explicit Ranked(LockRank r) { set_rank(r); }
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;

  void set_rank(LockRank r) { rank_ = r; }
  void lock() {
    enter();
    mu_.lock();
  }
  bool try_lock() {
    enter();
    return kept(mu_.try_lock());
  }
  void unlock() {
    mu_.unlock();
    leave();
  }
  void lock_shared()
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    enter();
    mu_.lock_shared();
  }
  bool try_lock_shared()
    requires requires(Mutex& m) { m.try_lock_shared(); }
  {
    enter();
    return kept(mu_.try_lock_shared());
  }
  void unlock_shared()
    requires requires(Mutex& m) { m.unlock_shared(); }
  {
    mu_.unlock_shared();
    leave();
  }

 private:
  void enter() {
    if constexpr (kCheckLockOrder) lock_order::enter(rank_);
  }
  void leave() {
    if constexpr (kCheckLockOrder) lock_order::released(rank_);
  }
  bool kept(bool taken) {
    if (!taken) leave();
    return taken;
  }

  Mutex mu_;
  LockRank rank_ = LockRank::None;
};

using RankedMutex = Ranked<std::mutex>;
using RankedSharedMutex = Ranked<std::shared_mutex>;

}  // namespace qirova::common
