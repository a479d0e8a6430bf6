#pragma once
// The built-in relay's control surface: its settings, the on/off switch, status, address
// detection, self-test, the ICE configuration route, and the reload after settings change.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/seal.h"
#include "db/sqlite.h"
#include "http/router.h"
#include "rtc/engine.h"
#include "turn/server.h"

namespace qirova::api {

struct TURNSettings {
  uint16_t port = 3478;
  std::string public_ip;
  std::string hostname;
  std::string secret;  // opened when stored sealed
};

// One read of the four rows; a failed read reads as missing rows.
TURNSettings loadTURNSettings(db::Db& db, config::SecretBox* box);
// A missing row is off; another database error is returned.
Result<bool> readTURNEnabled(db::Db& db);
Status saveTURNEnabled(db::Db& db, bool on);

// Serialises the switch, every reload and the stop at shutdown; taken before the relay's lock.
std::mutex& TURNMu();

// Start-up's step: makes the shared secret when there is no row (stored sealed).
void EnsureTURNSharedSecret(db::Db& db, config::SecretBox* box);
// Start-up's step: starts the relay when the switch is on (unless TURN_URL is set).
void StartConfiguredTURN(db::Db& db, config::SecretBox* box, turn::TURNServer& relay, bool env_override);

// Applies changed turn_* settings: stop, or restart with the stored values.
class TURNReloader {
 public:
  TURNReloader(db::Db& db, config::SecretBox* box, turn::TURNServer* relay, bool env_override)
      : db_(db), box_(box), relay_(relay), env_override_(env_override) {}
  Status ReloadTURN();
  // Shutdown: stops the relay under TURNMu; later reloads do nothing.
  void ShutDown();

 private:
  db::Db& db_;
  config::SecretBox* box_;
  turn::TURNServer* relay_;
  bool env_override_;
  bool shut_down_ = false;  // under TURNMu
};

// The process's reloader (set by start-up; unset: the calls below do nothing).
void SetTURNReloader(std::shared_ptr<TURNReloader> r);
// For the settings update after a turn_* key was saved; the error is for logging only.
Status ReloadTURN();
// For start-up and the settings update after turn_public_ip / turn_hostname changed.
void RegisterConfiguredSelfAddrs(db::Db& db, config::SecretBox* box);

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
