#pragma once
// The ICE server list handed to browsers: the STUN server, the built-in relay with fresh
// credentials naming the user, then the configured outside TURN servers.
#include <boost/json/array.hpp>

#include <string_view>
#include <vector>

#include "rtc/engine.h"
#include "turn/server.h"

namespace qirova::turn {

// `relay` may be null (no relay record). Built anew for every request.
boost::json::array IceConfig(const TURNServer* relay, const std::vector<rtc::IceServer>& configured,
                             std::string_view user_id);

}  // namespace qirova::turn
