/*
 * Counts the requests inside slotted routes in one atomic that every thread shares. The middleware
 * takes a slot without waiting, and the hold gives it back after the rest of the chain has
 * returned.
 */
#include "http/outbound_slots.h"

#include <atomic>

namespace qirova::http {
namespace {

std::atomic<int> g_in_use{0};

// Gives the slot back on every way out, a throwing handler included.
struct SlotHold {
  ~SlotHold() { g_in_use.fetch_sub(1, std::memory_order_acq_rel); }
};

bool take_slot() {
  int n = g_in_use.load(std::memory_order_relaxed);
  // A failed exchange loads the current count into n, so the limit is tested again before each
  // retry.
  while (n < kOutboundSlots)
    if (g_in_use.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  return false;
}

}  // namespace

HandlerFn OutboundSlot() {
  return [](Ctx& ctx) {
    if (!take_slot()) {
      ctx.error(503, "SERVICE_BUSY", "Too many requests to outside services are in progress, please try again shortly");
      return ctx.abort();
    }
    SlotHold hold;
    ctx.next();
  };
}

int OutboundSlotsInUse() { return g_in_use.load(std::memory_order_acquire); }

}  // namespace qirova::http
