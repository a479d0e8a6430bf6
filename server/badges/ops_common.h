#pragma once
// Refusals shared by the badge operations.
#include <mutex>
#include <string_view>

#include "badges/service.h"
#include "common/lock_order.h"

namespace qirova::badges {

// Logs "[badges] <message>" with the store's error and the request id; 500 with the message.
Refusal storeFailure(const Actor& a, std::string_view message, const Error& e);

// The badge's row lock: held by every write of the badge or its holders from the write
// through the queueing of its events, so no event about the badge follows BADGE_DELETE.
common::RankedMutex& BadgeLock(std::string_view id);

}  // namespace qirova::badges
