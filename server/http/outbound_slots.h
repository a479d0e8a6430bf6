#pragma once
// Routes that wait on an outside host (model providers, the release server, the usage
// service, a mail relay, a public STUN server) hold one of a few process-wide slots while
// they run. A slow or silent host can then hold at most that many request workers; the rest
// of the pool stays free for everyone else.
#include "http/context.h"

namespace qirova::http {

// Slots shared by every such route.
inline constexpr int kOutboundSlots = 4;

// Middleware: takes a slot for the rest of the chain, or answers 503 "SERVICE_BUSY" when
// every slot is taken. Put it after the permission check, so a refused caller holds none.
HandlerFn OutboundSlot();

// Slots taken now (tests).
int OutboundSlotsInUse();

}  // namespace qirova::http
