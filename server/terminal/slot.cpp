/*
 * Counts the process's live terminal sessions in one atomic: take() adds before it compares, so
 * two callers cannot share the last slot, and release() subtracts once per slot.
 */
#include "terminal/session.h"

namespace qirova::terminal {

namespace {
std::atomic<int> g_sessions{0};
}

std::shared_ptr<SessionSlot> SessionSlot::take() {
  if (g_sessions.fetch_add(1) + 1 > kMaxSessions) {
    g_sessions.fetch_sub(1);
    return nullptr;
  }
  return std::shared_ptr<SessionSlot>(new SessionSlot());
}

void SessionSlot::release() {
  if (held_.exchange(false)) g_sessions.fetch_sub(1);
}

int SessionSlot::inUse() { return g_sessions.load(); }

}  // namespace qirova::terminal
