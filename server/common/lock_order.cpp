#include "common/lock_order.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace qirova::common {

std::string_view lock_rank_name(LockRank r) {
  static constexpr std::array<std::string_view, 14> kNames{
      "none",       "theme backgrounds", "row channel", "row channel group", "row user group",
      "row badge",  "row forum post",    "row pack",    "row app",           "row user",
      "row message", "grant subjects",   "account writes"};
  const auto i = static_cast<size_t>(r);
  return i < kNames.size() ? kNames[i] : "unknown";
}

namespace lock_order {
namespace {
// The ranks this thread holds, in the order taken; a handful at most.
struct Held {
  std::array<LockRank, 16> ranks{};
  size_t n = 0;
};
thread_local Held t_held;
}  // namespace

LockRank highest_held() { return t_held.n ? t_held.ranks[t_held.n - 1] : LockRank::None; }

bool acquiring(LockRank r) {
  if (r == LockRank::None) return true;
  if (t_held.n && r <= highest_held()) return false;
  if (t_held.n < t_held.ranks.size()) t_held.ranks[t_held.n++] = r;
  return true;
}

void released(LockRank r) {
  if (r == LockRank::None) return;
  // Usually the last one taken; a lock given up early (a theme lock released before the
  // row lock it came before) is found further down.
  for (size_t i = t_held.n; i-- > 0;)
    if (t_held.ranks[i] == r) {
      for (size_t j = i + 1; j < t_held.n; ++j) t_held.ranks[j - 1] = t_held.ranks[j];
      --t_held.n;
      return;
    }
}

void enter(LockRank r) {
  if (acquiring(r)) return;
  const auto held = lock_rank_name(highest_held()), taking = lock_rank_name(r);
  std::fprintf(stderr, "lock order: taking \"%.*s\" while holding \"%.*s\" (common/lock_order.h)\n", int(taking.size()),
               taking.data(), int(held.size()), held.data());
  std::abort();
}

}  // namespace lock_order
}  // namespace qirova::common
