#include "common/row_lock.h"

#include <array>
#include <functional>

namespace qirova::common {
namespace {

constexpr size_t kStripes = 64;
constexpr size_t kKinds = static_cast<size_t>(RowKind::Message) + 1;

static_assert(static_cast<size_t>(LockRank::RowChannel) + kKinds - 2 == static_cast<size_t>(LockRank::RowUser),
              "the row ranks follow RowKind up to the account's row");

// The message's rank comes after the account's hold (common/lock_order.h).
LockRank rankOf(size_t kind) {
  if (kind == static_cast<size_t>(RowKind::Message)) return LockRank::RowMessage;
  return LockRank(static_cast<size_t>(LockRank::RowChannel) + kind);
}

struct RowStripes {
  RowStripes() {
    for (size_t k = 0; k < kKinds; ++k)
      for (auto& m : locks[k]) m.set_rank(rankOf(k));
  }
  std::array<std::array<RankedMutex, kStripes>, kKinds> locks;
};

RankedMutex& stripe(RowKind kind, size_t hash) {
  static RowStripes s;
  return s.locks[static_cast<size_t>(kind)][hash % kStripes];
}

// One stripe per cache line: sends of accounts on neighbouring stripes take their
// shared locks without contending for the line.
struct alignas(64) AccountStripe {
  AccountStripe() { mu.set_rank(LockRank::AccountWrites); }
  RankedSharedMutex mu;
};

}  // namespace

RankedSharedMutex& AccountWriteLock(std::string_view user_id) {
  static std::array<AccountStripe, kStripes> locks;
  return locks[std::hash<std::string_view>{}(user_id) % kStripes].mu;
}

RankedMutex& RowLock(RowKind kind, std::string_view id) {
  return stripe(kind, std::hash<std::string_view>{}(id));
}

RankedMutex& RowLock(RowKind kind, int64_t id) { return stripe(kind, static_cast<uint64_t>(id)); }

}  // namespace qirova::common
