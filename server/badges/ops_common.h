#pragma once
// Refusals shared by the badge operations.
#include <string_view>

#include "badges/service.h"

namespace qirova::badges {

// Logs "[badges] <message>" with the store's error and the request id; 500 with the message.
Refusal storeFailure(const Actor& a, std::string_view message, const Error& e);

}  // namespace qirova::badges
