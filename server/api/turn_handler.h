#pragma once
// The built-in relay's routes: the ICE configuration, and status, switch, address
// detection and self-test for administrators. The control itself is admin/turn_control.h.
#include <string>
#include <vector>

#include "config/seal.h"
#include "db/sqlite.h"
#include "http/router.h"
#include "rtc/engine.h"
#include "turn/server.h"

namespace qirova::api {

struct TurnRouteDeps {
  db::Db* db = nullptr;
  config::SecretBox* box = nullptr;
  turn::TURNServer* relay = nullptr;        // null: no relay record
  bool env_override = false;                // TURN_URL is set
  std::vector<rtc::IceServer> ice_servers;  // STUN_SERVER and TURN_URL entries
  std::string stun_server;                  // STUN_SERVER, for the detection
};

// GET /ice-config (signed in) and /admin/turn/* (manage_system) on the signed-in group.
void register_turn_routes(http::Group& signed_in, const TurnRouteDeps& deps);

}  // namespace qirova::api
