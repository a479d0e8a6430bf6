#pragma once
// The gateway's "ERROR" event: {code, message[, details]}, a required send.
#include <boost/json/object.hpp>
#include <string_view>

#include "ws/session.h"

namespace qirova::ws {

// Returns whether it was queued (a full queue evicts the session).
bool SendError(Session& s, std::string_view code, std::string_view message);
bool SendError(Session& s, std::string_view code, std::string_view message, const boost::json::object& details);

}  // namespace qirova::ws
