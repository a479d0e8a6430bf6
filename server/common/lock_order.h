#pragma once
// The one order of the locks that a thread may hold several of at once. A thread that
// holds a lock takes only locks of a higher rank, so no two threads can wait for each
// other; locks of one rank (two rows of a kind, two accounts) are never held together.
//
//   ThemeBackgrounds  db::lockThemeBackgrounds (the theme references)
//   Row (RowKind order, common/row_lock.h): Channel, ChannelGroup, UserGroup, Badge,
//                     ForumPost, Pack, App, User
//   Bans              admin's ban lock (every ban and unban)
//   GrantSubjects     users::LockGrantSubjects
//   AccountWrites     common::AccountWriteLock (shared or alone)
//   Row Message       chat::MessageLock: an account's write to a message takes it under
//                     the account's hold, and a forum post's delete passes its thread's
//                     message locks while it holds its author's
//
// The check is compiled into every build and switched at start by QIROVA_LOCK_ORDER:
// "abort" (the test suite sets it: a lock taken out of order ends the process, naming
// both ranks), "log" (the lock is still taken; one ERROR record for each pair of ranks),
// "off". Unset, builds without NDEBUG and the sanitizer build abort; release builds make
// no check, at the cost of one relaxed load of a flag per lock and unlock.
#include <atomic>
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
  Bans,
  GrantSubjects,
  AccountWrites,
  RowMessage,  // RowKind::Message, after the account's hold
};

std::string_view lock_rank_name(LockRank r);

namespace lock_order {
enum class Mode : uint8_t { Off, Log, Abort };
// The mode QIROVA_LOCK_ORDER names, read at the first lock (or the first call).
Mode mode();
// Tests only: another mode from here on (set while no ranked lock is held).
void set_mode(Mode m);
// Whether the ranked mutexes keep their thread's ranks (mode() is not Off).
inline bool checking();

// A thread's held ranks. acquiring() answers false (and changes nothing) when `r` is not
// above every rank the thread holds; released() forgets one hold of `r`.
bool acquiring(LockRank r);
void released(LockRank r);
// The highest rank this thread holds (None for none).
LockRank highest_held();
// acquiring(), or on a lock out of order abort or log with the ranks named, by the mode
// (what the ranked mutexes call). A lock logged out of order is still taken and kept.
void enter(LockRank r);

namespace detail {
extern std::atomic<uint8_t> g_state;  // 0: not read yet; otherwise the mode plus one
uint8_t read_state();
}  // namespace detail
inline bool checking() {
  const uint8_t v = detail::g_state.load(std::memory_order_relaxed);
  return (v ? v : detail::read_state()) != static_cast<uint8_t>(Mode::Off) + 1;
}
}  // namespace lock_order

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
    if (lock_order::checking()) lock_order::enter(rank_);
  }
  void leave() {
    if (lock_order::checking()) lock_order::released(rank_);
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
