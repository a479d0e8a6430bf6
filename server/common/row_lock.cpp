#include "common/row_lock.h"

#include <array>
#include <functional>

namespace qirova::common {
namespace {

constexpr size_t kStripes = 64;
constexpr size_t kKinds = static_cast<size_t>(RowKind::Message) + 1;

std::mutex& stripe(RowKind kind, size_t hash) {
  static std::array<std::array<std::mutex, kStripes>, kKinds> locks;
  return locks[static_cast<size_t>(kind)][hash % kStripes];
}

// One stripe per cache line: sends of accounts on neighbouring stripes take their
// shared locks without contending for the line.
struct alignas(64) AccountStripe {
  std::shared_mutex mu;
};

}  // namespace

std::shared_mutex& AccountWriteLock(std::string_view user_id) {
  static std::array<AccountStripe, kStripes> locks;
  return locks[std::hash<std::string_view>{}(user_id) % kStripes].mu;
}

std::mutex& RowLock(RowKind kind, std::string_view id) {
  return stripe(kind, std::hash<std::string_view>{}(id));
}

std::mutex& RowLock(RowKind kind, int64_t id) { return stripe(kind, static_cast<uint64_t>(id)); }

}  // namespace qirova::common
