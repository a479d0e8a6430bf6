#include "common/lock_order.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"

namespace qirova::common {

std::string_view lock_rank_name(LockRank r) {
  static constexpr std::array<std::string_view, 14> kNames{
      "none",      "theme backgrounds", "row channel", "row channel group", "row user group",
      "row badge", "row forum post",    "row pack",    "row app",           "row user",
      "bans",      "grant subjects",    "account writes", "row message"};
  // RowMessage is the last rank: a new one gets its name here.
  static_assert(static_cast<size_t>(LockRank::RowMessage) + 1 == kNames.size());
  const auto i = static_cast<size_t>(r);
  return i < kNames.size() ? kNames[i] : "unknown";
}

namespace lock_order {
namespace {

Mode fromEnvironment() {
  const char* v = std::getenv("QIROVA_LOCK_ORDER");
  const std::string_view s = v ? v : "";
  if (s == "abort") return Mode::Abort;
  if (s == "log") return Mode::Log;
  if (s == "off") return Mode::Off;
#if !defined(NDEBUG) || defined(QIROVA_CHECK_LOCK_ORDER)
  return Mode::Abort;
#else
  return Mode::Off;
#endif
}

// Pairs of ranks (held, taken) already logged: each is logged once.
constexpr size_t kRanks = 16;
static_assert(static_cast<size_t>(LockRank::RowMessage) < kRanks);
std::array<std::atomic<bool>, kRanks * kRanks> g_logged{};

// The ranks this thread holds, in the order taken; a handful at most.
struct Held {
  std::array<LockRank, 16> ranks{};
  size_t n = 0;
};
thread_local Held t_held;
void push(LockRank r) {
  if (t_held.n < t_held.ranks.size()) t_held.ranks[t_held.n++] = r;
}

}  // namespace

namespace detail {
// Constant-initialised (nothing runs before main): the environment is read at the first lock.
std::atomic<uint8_t> g_state{0};

uint8_t read_state() {
  uint8_t unread = 0;
  const auto read = static_cast<uint8_t>(static_cast<uint8_t>(fromEnvironment()) + 1);
  // A set_mode() that came first wins.
  return g_state.compare_exchange_strong(unread, read, std::memory_order_relaxed) ? read : unread;
}
}  // namespace detail

Mode mode() {
  const uint8_t v = detail::g_state.load(std::memory_order_relaxed);
  return static_cast<Mode>((v ? v : detail::read_state()) - 1);
}

void set_mode(Mode m) { detail::g_state.store(static_cast<uint8_t>(static_cast<uint8_t>(m) + 1)); }

LockRank highest_held() { return t_held.n ? t_held.ranks[t_held.n - 1] : LockRank::None; }

bool acquiring(LockRank r) {
  if (r == LockRank::None) return true;
  if (t_held.n && r <= highest_held()) return false;
  push(r);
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
  const LockRank above = highest_held();
  const auto held = lock_rank_name(above), taking = lock_rank_name(r);
  if (mode() != Mode::Log) {
    std::fprintf(stderr, "lock order: taking \"%.*s\" while holding \"%.*s\" (common/lock_order.h)\n",
                 int(taking.size()), taking.data(), int(held.size()), held.data());
    std::abort();
  }
  // Kept as held, so its release finds it.
  push(r);
  const size_t pair = (static_cast<size_t>(above) % kRanks) * kRanks + static_cast<size_t>(r) % kRanks;
  if (g_logged[pair].exchange(true)) return;
  log::error("[lock order] a lock taken out of order",
             {{"taking", boost::json::string(taking)}, {"holding", boost::json::string(held)}});
}

}  // namespace lock_order
}  // namespace qirova::common
